// The strict signature check and its parts: the key test, the plain Ed25519
// verification by each library at hand, and the whole strict verification.
#include <benchmark/benchmark.h>

#include <sodium.h>

#include <openssl/evp.h>

#include "common/crypto.h"
#include "membership/strict.h"

namespace pt {
namespace {

struct Signed {
  Bytes32 key{};
  Bytes message;
  Bytes signature;
};

const Signed& sample() {
  static const Signed s = [] {
    Signed out;
    Bytes32 seed{};
    seed.fill(7);
    out.key = crypto::ed25519_public(seed).take();
    out.message = Bytes(140, 0x5a);
    out.signature = crypto::ed25519_sign(seed, out.message).take();
    return out;
  }();
  return s;
}

void BM_IsStrictKey(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(is_strict_key(sample().key));
}
BENCHMARK(BM_IsStrictKey);

void BM_PlainVerify(benchmark::State& state) {
  const Signed& s = sample();
  for (auto _ : state) {
    benchmark::DoNotOptimize(crypto::ed25519_verify(s.key, s.message, s.signature));
  }
}
BENCHMARK(BM_PlainVerify);

void BM_OpenSslVerifyKeptKey(benchmark::State& state) {
  const Signed& s = sample();
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, s.key.data(), 32);
  for (auto _ : state) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key);
    benchmark::DoNotOptimize(EVP_DigestVerify(ctx, s.signature.data(), 64, s.message.data(),
                                              s.message.size()));
    EVP_MD_CTX_free(ctx);
  }
  EVP_PKEY_free(key);
}
BENCHMARK(BM_OpenSslVerifyKeptKey);

void BM_SodiumVerify(benchmark::State& state) {
  const Signed& s = sample();
  if (sodium_init() < 0) state.SkipWithError("sodium_init");
  for (auto _ : state) {
    benchmark::DoNotOptimize(crypto_sign_verify_detached(s.signature.data(), s.message.data(),
                                                         s.message.size(), s.key.data()));
  }
}
BENCHMARK(BM_SodiumVerify);

void BM_VerifyStrict(benchmark::State& state) {
  const Signed& s = sample();
  for (auto _ : state) benchmark::DoNotOptimize(verify_strict(s.key, s.message, s.signature));
}
BENCHMARK(BM_VerifyStrict);

// As within one restore, where the signer's key has been found strict before.
void BM_VerifyStrictKnownKey(benchmark::State& state) {
  const Signed& s = sample();
  StrictKeys known;
  known.check(s.key);
  for (auto _ : state) {
    benchmark::DoNotOptimize(verify_strict(s.key, s.message, s.signature, known));
  }
}
BENCHMARK(BM_VerifyStrictKnownKey);

}  // namespace
}  // namespace pt
