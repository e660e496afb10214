#include "common/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include "common/openssl_handles.h"
#include "common/secret.h"

namespace pt::crypto {

Bytes32 sha256(ByteView data) {
  Bytes32 out{};
  SHA256(data.data(), data.size(), out.data());
  return out;
}

Status random_fill(std::span<std::uint8_t> out) {
  if (out.empty()) return {};
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    return Error::other("random source");
  }
  return {};
}

Result<Bytes32> ed25519_public(const Bytes32& seed) {
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  if (!key) return Error::other("ed25519 key");
  Bytes32 pub{};
  std::size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &len) != 1 || len != pub.size()) {
    return Error::other("ed25519 key");
  }
  return pub;
}

Result<Bytes> ed25519_sign(const Bytes32& seed, ByteView message) {
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  MdCtx ctx(EVP_MD_CTX_new());
  if (!key || !ctx) return Error::other("ed25519 sign");
  if (EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    return Error::other("ed25519 sign");
  }
  Bytes sig(64);
  std::size_t len = sig.size();
  if (EVP_DigestSign(ctx.get(), sig.data(), &len, message.data(), message.size()) != 1 ||
      len != 64) {
    return Error::other("ed25519 sign");
  }
  return sig;
}

bool ed25519_verify(const Bytes32& public_key, ByteView message, ByteView signature) {
  if (signature.size() != 64) return false;
  Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(),
                                       public_key.size()));
  MdCtx ctx(EVP_MD_CTX_new());
  if (!key || !ctx) return false;
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(),
                          message.size()) == 1;
}

void wipe(std::span<std::uint8_t> secret) { cleanse(secret.data(), secret.size()); }

}  // namespace pt::crypto
