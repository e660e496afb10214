#include "common/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <optional>
#include <string_view>

#include "common/openssl_handles.h"
#include "common/secret.h"

namespace pt {

// Each algorithm is fetched on its first use and kept for the process.
// Should the fetch fail, the library's own object stands in, looked up again
// at each start as before.
namespace {
template <class T>
const T* fetched_or(T* fetched, const T* fallback) {
  return fetched != nullptr ? fetched : fallback;
}
}  // namespace

const EVP_MD* sha256_algorithm() {
  static const EVP_MD* const md =
      fetched_or(EVP_MD_fetch(nullptr, "SHA256", nullptr), EVP_sha256());
  return md;
}

const EVP_CIPHER* aes_128_gcm_algorithm() {
  static const EVP_CIPHER* const cipher =
      fetched_or(EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr), EVP_aes_128_gcm());
  return cipher;
}

const EVP_CIPHER* chacha20_poly1305_algorithm() {
  static const EVP_CIPHER* const cipher =
      fetched_or(EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr),
                 EVP_chacha20_poly1305());
  return cipher;
}

namespace crypto {

Bytes32 sha256(ByteView data) {
  Bytes32 out{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, sha256_algorithm(), nullptr);
  return out;
}

Status random_fill(std::span<std::uint8_t> out) {
  if (out.empty()) return {};
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    return Error::other("random source");
  }
  return {};
}

namespace {

// The last seed whose public key was derived, known by a digest, and that
// key. A group action checks its signing key pair twice (the identity's,
// then the Thread's), and a service or a delivery pass runs one action after
// another with the same key: each check after the first compares the seed's
// digest instead of deriving its key again. The seed itself is not kept.
class LastDerivation {
 public:
  std::optional<Bytes32> find(const Bytes32& seed) {
    const Bytes32 digest = seed_digest(seed);
    std::lock_guard lock(mutex_);
    if (!held_ || CRYPTO_memcmp(digest_.data(), digest.data(), digest.size()) != 0) return std::nullopt;
    return public_key_;
  }

  void keep(const Bytes32& seed, const Bytes32& public_key) {
    const Bytes32 digest = seed_digest(seed);
    std::lock_guard lock(mutex_);
    digest_ = digest;
    public_key_ = public_key;
    held_ = true;
  }

 private:
  static Bytes32 seed_digest(const Bytes32& seed) {
    static constexpr std::string_view LABEL = "ed25519 seed digest";
    std::array<std::uint8_t, LABEL.size() + 32> input{};
    std::copy(LABEL.begin(), LABEL.end(), input.begin());
    std::copy(seed.begin(), seed.end(), input.begin() + LABEL.size());
    const Bytes32 out = sha256(input);
    cleanse(input.data(), input.size());
    return out;
  }

  std::mutex mutex_;
  bool held_ = false;
  Bytes32 digest_{};
  Bytes32 public_key_{};
};

LastDerivation& last_derivation() {
  static LastDerivation last;
  return last;
}

// The seed's public key by OpenSSL.
Result<Bytes32> openssl_public(const Bytes32& seed) {
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  if (!key) return Error::other("ed25519 key");
  Bytes32 pub{};
  std::size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &len) != 1 || len != pub.size()) {
    return Error::other("ed25519 key");
  }
  return pub;
}

Result<Bytes> openssl_sign(const Bytes32& seed, ByteView message) {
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

// libsodium's secret key for a seed: the seed, then its public key. Wiped
// when it dies.
class SodiumSecretKey {
 public:
  SodiumSecretKey() = default;
  SodiumSecretKey(const SodiumSecretKey&) = delete;
  SodiumSecretKey& operator=(const SodiumSecretKey&) = delete;
  ~SodiumSecretKey() { cleanse(bytes_.data(), bytes_.size()); }

  // Derives the key of `seed`, and its public half into `public_key`.
  bool derive(const Bytes32& seed, Bytes32& public_key) {
    return crypto_sign_seed_keypair(public_key.data(), bytes_.data(), seed.data()) == 0;
  }
  const std::uint8_t* data() const { return bytes_.data(); }

 private:
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> bytes_{};
};

}  // namespace

Result<Bytes32> ed25519_public(const Bytes32& seed) {
  if (std::optional<Bytes32> known = last_derivation().find(seed)) return *known;
  Bytes32 pub{};
  if (start_sodium()) {
    SodiumSecretKey secret;
    if (!secret.derive(seed, pub)) return Error::other("ed25519 key");
  } else {
    PT_ASSIGN_OR_RETURN(pub, openssl_public(seed));
  }
  last_derivation().keep(seed, pub);
  return pub;
}

Result<Bytes> ed25519_sign(const Bytes32& seed, ByteView message) {
  if (message.size() >= ED25519_SODIUM_SIGN_BELOW || !start_sodium()) {
    return openssl_sign(seed, message);
  }
  SodiumSecretKey secret;
  Bytes32 pub{};
  Bytes sig(crypto_sign_BYTES);
  if (!secret.derive(seed, pub) ||
      crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), secret.data()) !=
          0) {
    return Error::other("ed25519 sign");
  }
  return sig;
}

bool ed25519_verify(const Bytes32& public_key, ByteView message, ByteView signature) {
  if (signature.size() != 64) return false;
  // Both libraries test the same equation, [S]B = R + [h]A compared as
  // encodings of R, over the same bytes; libsodium refuses more besides (a
  // key or R of small order, a key not canonically encoded, S not below L),
  // never a signature that OpenSSL refuses. A signature libsodium accepts is
  // therefore accepted; only one it refuses needs OpenSSL's verdict, so that
  // the answers stay OpenSSL's. Past the size where libsodium's slower
  // SHA-512 costs more than it saves (near 80 KiB here), OpenSSL alone.
  if (message.size() < ED25519_SODIUM_VERIFY_BELOW && start_sodium() &&
      crypto_sign_verify_detached(signature.data(), message.data(), message.size(),
                                  public_key.data()) == 0) {
    return true;
  }
  Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(),
                                       public_key.size()));
  MdCtx ctx(EVP_MD_CTX_new());
  if (!key || !ctx) return false;
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(),
                          message.size()) == 1;
}

bool start_sodium() {
  static const bool started = sodium_init() >= 0;
  return started;
}

void wipe(std::span<std::uint8_t> secret) { cleanse(secret.data(), secret.size()); }

}  // namespace crypto
}  // namespace pt
