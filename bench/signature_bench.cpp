// The strict signature check and its parts: the key test, the plain Ed25519
// verification by each library at hand, and the whole strict verification;
// then the common layer's Ed25519 and SHA-256 calls by message size, beside
// the libraries' own calls on the same bytes.
#include <cstdint>

#include <benchmark/benchmark.h>

#include <sodium.h>

#include <openssl/evp.h>

#include "common/crypto.h"
#include "membership/strict.h"

namespace pt {
namespace {

// One signed message: the public key derived from the seed, the message bytes and the detached
// signature over them.
struct Signed {
  Bytes32 key{};
  Bytes message;
  Bytes signature;
};

// A message of `size` bytes signed with `seed`'s key.
Signed signed_message(const Bytes32& seed, std::size_t size) {
  // The `.take()` calls unwrap the common layer's results for the public key and the signature.
  Signed out;
  out.key = crypto::ed25519_public(seed).take();
  out.message = Bytes(size, 0x5a);
  out.signature = crypto::ed25519_sign(seed, out.message).take();
  return out;
}

// Built on the first call and kept as a function-local static, so every benchmark below that uses
// it measures the same key, the same 140-byte message and the same signature, and none of them
// pays for the signing.
const Signed& sample() {
  static const Signed s = [] {
    Bytes32 seed{};
    seed.fill(7);
    return signed_message(seed, 140);
  }();
  return s;
}

// Only the key test on the sample's public key; compare it with BM_VerifyStrict to see what the
// test adds to a plain verification.
void BM_IsStrictKey(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(is_strict_key(sample().key));
}
BENCHMARK(BM_IsStrictKey);

// The common layer's plain verification. DoNotOptimize keeps the discarded result, so the call
// cannot be dropped from the loop.
void BM_PlainVerify(benchmark::State& state) {
  const Signed& s = sample();
  for (auto _ : state) {
    benchmark::DoNotOptimize(crypto::ed25519_verify(s.key, s.message, s.signature));
  }
}
BENCHMARK(BM_PlainVerify);

// The key object is made once outside the loop, so each iteration pays only for a context, its
// init and the verification. BM_OpenSslEd25519Verify makes the key in every iteration instead.
void BM_OpenSslVerifyKeptKey(benchmark::State& state) {
  const Signed& s = sample();
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, s.key.data(), 32);
  for (auto _ : state) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key);
    // An Ed25519 signature is always 64 bytes, so the length is given as a constant.
    benchmark::DoNotOptimize(EVP_DigestVerify(ctx, s.signature.data(), 64, s.message.data(),
                                              s.message.size()));
    EVP_MD_CTX_free(ctx);
  }
  EVP_PKEY_free(key);
}
BENCHMARK(BM_OpenSslVerifyKeptKey);

void BM_SodiumVerify(benchmark::State& state) {
  const Signed& s = sample();
  // sodium_init returns -1 on failure, and 0 or 1 when the library is ready (1 if it was already
  // initialised).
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
  // The key is checked once before the timed loop, so every timed call finds it already recorded.
  StrictKeys known;
  known.check(s.key);
  for (auto _ : state) {
    benchmark::DoNotOptimize(verify_strict(s.key, s.message, s.signature, known));
  }
}
BENCHMARK(BM_VerifyStrictKnownKey);

// By message size: small messages (events, commits) up to the largest
// Welcome a group sends. Each call starts from the seed, as the callers do.
void MessageSizes(benchmark::internal::Benchmark* b) {
  // The sizes run from 140 bytes, the same length as sample(), up to 131072 bytes (128 KiB).
  for (std::int64_t size : {140, 4096, 16384, 32768, 65536, 131072}) b->Arg(size);
}

// All nines, a seed different from sample()'s, for the size-based benchmarks.
Bytes32 bench_seed() {
  Bytes32 seed{};
  seed.fill(9);
  return seed;
}

void BM_Ed25519Sign(benchmark::State& state) {
  const Bytes32 seed = bench_seed();
  const Bytes message(static_cast<std::size_t>(state.range(0)), 0x5a);
  for (auto _ : state) {
    // A failed signature marks the run skipped and leaves the loop, so no time is reported for it.
    auto sig = crypto::ed25519_sign(seed, message);
    if (!sig.ok()) {
      state.SkipWithError("sign failed");
      return;
    }
    benchmark::DoNotOptimize(sig->data());
  }
}
BENCHMARK(BM_Ed25519Sign)->Apply(MessageSizes);

void BM_OpenSslEd25519SignFromSeed(benchmark::State& state) {
  const Bytes32 seed = bench_seed();
  const Bytes message(static_cast<std::size_t>(state.range(0)), 0x5a);
  std::uint8_t sig[64];
  for (auto _ : state) {
    // The raw 32-byte seed serves as the OpenSSL private key and is rebuilt in every iteration, to
    // match the common layer's start from the seed.
    EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), 32);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // The length goes in as the buffer's capacity (64) and comes back as the length written.
    std::size_t len = sizeof sig;
    const bool signed_ok = key && ctx &&
                           EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
                           EVP_DigestSign(ctx, sig, &len, message.data(), message.size()) == 1;
    // The context and the key are freed before the result is tested, so an early return after a
    // failure leaks neither.
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
    if (!signed_ok) {
      state.SkipWithError("sign failed");
      return;
    }
    benchmark::DoNotOptimize(sig);
  }
}
BENCHMARK(BM_OpenSslEd25519SignFromSeed)->Apply(MessageSizes);

void BM_SodiumEd25519SignFromSeed(benchmark::State& state) {
  if (sodium_init() < 0) state.SkipWithError("sodium_init");
  const Bytes32 seed = bench_seed();
  const Bytes message(static_cast<std::size_t>(state.range(0)), 0x5a);
  std::uint8_t sig[64];
  for (auto _ : state) {
    std::uint8_t pk[crypto_sign_PUBLICKEYBYTES];
    std::uint8_t sk[crypto_sign_SECRETKEYBYTES];
    // libsodium expands the seed into a 64-byte secret key (the seed followed by the public key)
    // in every iteration. The next call signs with it, and then it is wiped.
    crypto_sign_seed_keypair(pk, sk, seed.data());
    crypto_sign_detached(sig, nullptr, message.data(), message.size(), sk);
    sodium_memzero(sk, sizeof sk);
    benchmark::DoNotOptimize(sig);
  }
}
BENCHMARK(BM_SodiumEd25519SignFromSeed)->Apply(MessageSizes);

void BM_Ed25519Verify(benchmark::State& state) {
  // The message is signed once, outside the timed loop, so only the verification is timed. The
  // structured binding takes the key, message and signature from the returned Signed.
  const auto [key, message, sig] =
      signed_message(bench_seed(), static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    if (!crypto::ed25519_verify(key, message, sig)) {
      state.SkipWithError("verify failed");
      return;
    }
  }
}
BENCHMARK(BM_Ed25519Verify)->Apply(MessageSizes);

void BM_OpenSslEd25519Verify(benchmark::State& state) {
  const auto [key, message, sig] =
      signed_message(bench_seed(), static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    // The key and the context are made and freed in every iteration, unlike in
    // BM_OpenSslVerifyKeptKey.
    EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), 32);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    const bool good = pkey && ctx &&
                      EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) == 1 &&
                      EVP_DigestVerify(ctx, sig.data(), sig.size(), message.data(),
                                       message.size()) == 1;
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(pkey);
    if (!good) {
      state.SkipWithError("verify failed");
      return;
    }
  }
}
BENCHMARK(BM_OpenSslEd25519Verify)->Apply(MessageSizes);

void BM_SodiumEd25519Verify(benchmark::State& state) {
  if (sodium_init() < 0) state.SkipWithError("sodium_init");
  const auto [key, message, sig] =
      signed_message(bench_seed(), static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    // A nonzero result means the signature did not verify.
    if (crypto_sign_verify_detached(sig.data(), message.data(), message.size(), key.data()) != 0) {
      state.SkipWithError("verify failed");
      return;
    }
  }
}
BENCHMARK(BM_SodiumEd25519Verify)->Apply(MessageSizes);

// Two seeds in turn, so that each call derives (the last derivation is kept).
void BM_Ed25519PublicDerived(benchmark::State& state) {
  Bytes32 seeds[2];
  seeds[0].fill(1);
  seeds[1].fill(2);
  std::size_t i = 0;
  for (auto _ : state) {
    // `i ^= 1` alternates the index 1, 0, 1, 0, so the first call derives from seeds[1] and no two
    // calls in a row use the same seed.
    auto pub = crypto::ed25519_public(seeds[i ^= 1]);
    if (!pub.ok()) {
      state.SkipWithError("derive failed");
      return;
    }
    benchmark::DoNotOptimize(pub->data());
  }
}
BENCHMARK(BM_Ed25519PublicDerived);

// Node and reference hashes (32 to 200 bytes) and a whole state file.
void BM_Sha256(benchmark::State& state) {
  const Bytes data(static_cast<std::size_t>(state.range(0)), 0x33);
  for (auto _ : state) {
    Bytes32 digest = crypto::sha256(data);
    benchmark::DoNotOptimize(digest.data());
  }
  // The bytes processed give the reported throughput. For example, 1000 iterations over 200 bytes
  // record 200000 bytes.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_Sha256)->Arg(32)->Arg(200)->Arg(204800);

}  // namespace
}  // namespace pt
