/*
 * Wraps OpenSSL and libsodium into the byte-string primitives of cipher suite 0x0001 and builds
 * the protocol's labelled constructions on top of them. hmac_into is the one HMAC routine under
 * mac, hkdf_extract and hkdf_expand. expand_with_label and the derive helpers feed hkdf_expand a
 * KDFLabel struct encoded with Writer. Signing, HPKE and reference hashes share two_vectors to
 * encode their two-vector inputs. Key material and intermediate values are held in Secret or wiped
 * explicitly before each function returns.
 */
#include "mls/crypto.h"

#include <algorithm>
#include <array>
#include <string>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sodium.h>

#include "common/crypto.h"
#include "common/openssl_handles.h"
#include "mls/hpke.h"

namespace pt::mls {
namespace {

// HMAC-SHA256 into `out` (32 bytes): H((K ^ opad) || H((K ^ ipad) || data)),
// K being the key padded to a block, or its digest when it is longer.
// Built on the SHA-256 fetched once for the process, since the one-shot
// HMAC() looks up its algorithms on every call, which costs more than the
// short inputs of the key schedule. `out` is left as it is should a step
// fail.
void hmac_into(ByteView key, ByteView data, std::uint8_t* out) {
  // A key longer than one block is replaced by its 32-byte digest, and any key is zero-padded to
  // 64 bytes. Example: a 100-byte key becomes 32 digest bytes followed by 32 zeros.
  constexpr std::size_t BLOCK = 64;
  std::array<std::uint8_t, BLOCK> pad{};
  if (key.size() > BLOCK) {
    Bytes32 digest = crypto::sha256(key);
    std::copy(digest.begin(), digest.end(), pad.begin());
    crypto::wipe(digest);
  } else {
    std::copy(key.begin(), key.end(), pad.begin());
  }
  // The XOR turns the padded key into K ^ ipad in place, so no second copy of the key is made.
  for (std::uint8_t& b : pad) b ^= 0x36;
  std::array<std::uint8_t, HASH_SIZE> inner{};
  std::array<std::uint8_t, HASH_SIZE> outer{};
  unsigned int len = 0;
  MdCtx ctx(EVP_MD_CTX_new());
  bool ok = ctx && EVP_DigestInit_ex2(ctx.get(), sha256_algorithm(), nullptr) == 1 &&
            EVP_DigestUpdate(ctx.get(), pad.data(), pad.size()) == 1 &&
            EVP_DigestUpdate(ctx.get(), data.data(), data.size()) == 1 &&
            EVP_DigestFinal_ex(ctx.get(), inner.data(), &len) == 1;
  // XORing with 0x36 ^ 0x5c removes the inner pad and applies the outer one in one pass, turning
  // the same buffer into K ^ opad.
  for (std::uint8_t& b : pad) b ^= 0x36 ^ 0x5c;
  // The leading `ok &&` skips the outer hash once the inner one has failed. The same context is
  // reinitialised for the second digest.
  ok = ok && EVP_DigestInit_ex2(ctx.get(), sha256_algorithm(), nullptr) == 1 &&
       EVP_DigestUpdate(ctx.get(), pad.data(), pad.size()) == 1 &&
       EVP_DigestUpdate(ctx.get(), inner.data(), inner.size()) == 1 &&
       EVP_DigestFinal_ex(ctx.get(), outer.data(), &len) == 1;
  if (ok) std::copy(outer.begin(), outer.end(), out);
  crypto::wipe(pad);
  crypto::wipe(inner);
  crypto::wipe(outer);
}

// The label with the protocol's version prefix.
Bytes mls_label(std::string_view label) {
  std::string text = "MLS 1.0 ";
  text += label;
  return to_bytes(text);
}

// The two-vector structs SignContent, EncryptContext and RefHashInput.
Result<Bytes> two_vectors(ByteView first, ByteView second) {
  // Each part gets its own varint prefix, so a 3-byte label and 5-byte content encode as 1+3+1+5 =
  // 10 bytes. The only failure is a part longer than MAX_VECTOR_LENGTH.
  Writer w;
  w.opaque(first);
  w.opaque(second);
  if (!w.status()) return w.status().error();
  return w.take();
}

}  // namespace

// The old bytes are wiped before being replaced, so overwriting a Secret leaves no copy of its old
// value in freed memory. The self-check keeps a self-assignment from wiping its own content.
Secret& Secret::operator=(const Secret& other) {
  if (this != &other) {
    wipe();
    bytes_ = other.bytes_;
  }
  return *this;
}

// The same rule holds for moves: the target's old bytes are wiped before it takes over the other
// buffer.
Secret& Secret::operator=(Secret&& other) noexcept {
  if (this != &other) {
    wipe();
    bytes_ = std::move(other.bytes_);
  }
  return *this;
}

bool Secret::operator==(const Secret& other) const {
  return equal_constant_time(bytes_, other.bytes_);
}

// opaque() runs before wipe(), so a truncated input returns an error and leaves the previous value
// intact.
Status Secret::tls_read(Reader& r) {
  PT_ASSIGN_OR_RETURN(ByteView content, r.opaque());
  wipe();
  bytes_.assign(content.begin(), content.end());
  return {};
}

void Secret::wipe() {
  crypto::wipe(bytes_);
  bytes_.clear();
}

// The lengths are compared openly; only the content comparison runs in constant time. Two empty
// strings are equal without calling CRYPTO_memcmp.
bool equal_constant_time(ByteView a, ByteView b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

Bytes hash(ByteView data) {
  Bytes32 h = crypto::sha256(data);
  return Bytes(h.begin(), h.end());
}

Bytes mac(ByteView key, ByteView data) {
  Bytes out(HASH_SIZE);
  hmac_into(key, data, out.data());
  return out;
}

// HKDF-Extract is HMAC keyed with the salt over the input keying material. An empty salt pads to
// the same all-zero block as RFC 5869's default salt of HashLen zeros.
Secret hkdf_extract(ByteView salt, ByteView ikm) {
  Secret out(HASH_SIZE);
  hmac_into(salt, ikm, out.data());
  return out;
}

// The 255-block cap keeps the one-byte counter i from wrapping, since i never passes 255.
Result<Secret> hkdf_expand(ByteView prk, ByteView info, std::size_t length) {
  if (length > 255 * HASH_SIZE) return Error::other("hkdf length");
  Secret out(length);
  Secret block(HASH_SIZE);
  Secret input;  // T(i-1) || info || i
  std::size_t done = 0;
  // Each block is HMAC(prk, T(i-1) || info || i), with T(0) empty. Example: a length of 40 copies
  // all 32 bytes of block 1, then 8 bytes of block 2, and stops.
  for (std::uint8_t i = 1; done < length; ++i) {
    Bytes buf;
    buf.reserve((i > 1 ? HASH_SIZE : 0) + info.size() + 1);
    if (i > 1) append(buf, block);
    append(buf, info);
    buf.push_back(i);
    // Holding the input in a Secret means the previous round's copy of T(i-1) is wiped when it is
    // replaced.
    input = Secret(std::move(buf));
    hmac_into(prk, input, block.data());
    const std::size_t take = std::min(HASH_SIZE, length - done);
    std::copy_n(block.data(), take, out.data() + done);
    done += take;
  }
  return out;
}

Result<Secret> expand_with_label(ByteView secret, std::string_view label, ByteView context,
                                 std::uint16_t length) {
  // The KDFLabel is the u16 length, then the prefixed label and the context as opaque vectors. The
  // same length goes to hkdf_expand, so the encoded and produced lengths always agree.
  Writer w;
  w.u16(length);
  w.opaque(mls_label(label));
  w.opaque(context);
  if (!w.status()) return w.status().error();
  return hkdf_expand(secret, w.bytes(), length);
}

Result<Secret> derive_secret(ByteView secret, std::string_view label) {
  return expand_with_label(secret, label, {}, HASH_SIZE);
}

// The context is the generation as four big-endian bytes: generation 1 gives 00 00 00 01.
Result<Secret> derive_tree_secret(ByteView secret, std::string_view label,
                                  std::uint32_t generation, std::uint16_t length) {
  Bytes context;
  put_u32_be(context, generation);
  return expand_with_label(secret, label, context, length);
}

// No "MLS 1.0 " prefix is added here, since the reference labels in crypto.h already carry it.
Result<Bytes> ref_hash(std::string_view label, ByteView value) {
  PT_ASSIGN_OR_RETURN(Bytes input, two_vectors(as_bytes(label), value));
  return hash(input);
}

// The size check makes the copy fill the 32-byte seed exactly. The seed copy is wiped after
// signing.
Result<Bytes> sign_with_label(ByteView private_key, std::string_view label, ByteView content) {
  if (private_key.size() != SIGNATURE_KEY_SIZE) return Error::other("invalid signature key");
  PT_ASSIGN_OR_RETURN(Bytes sign_content, two_vectors(mls_label(label), content));
  Bytes32 seed{};
  std::copy(private_key.begin(), private_key.end(), seed.begin());
  auto sig = crypto::ed25519_sign(seed, sign_content);
  crypto::wipe(seed);
  return sig;
}

// A wrong key size or an encoding failure is reported as a failed verification rather than as an
// error.
bool verify_with_label(ByteView public_key, std::string_view label, ByteView content,
                       ByteView signature) {
  if (public_key.size() != SIGNATURE_KEY_SIZE) return false;
  auto sign_content = two_vectors(mls_label(label), content);
  if (!sign_content) return false;
  Bytes32 key{};
  std::copy(public_key.begin(), public_key.end(), key.begin());
  return crypto::ed25519_verify(key, *sign_content, signature);
}

Result<HpkeCiphertext> encrypt_with_label(ByteView public_key, std::string_view label,
                                          ByteView context, ByteView plaintext) {
  PT_ASSIGN_OR_RETURN(Bytes info, two_vectors(mls_label(label), context));
  // HPKE's own aad is empty; the label and context are bound through info instead.
  PT_ASSIGN_OR_RETURN(hpke::Sealed sealed, hpke::seal_base(public_key, info, {}, plaintext));
  return HpkeCiphertext{std::move(sealed.enc), std::move(sealed.ciphertext)};
}

Result<Secret> decrypt_with_label(ByteView private_key, std::string_view label,
                                  ByteView context, ByteView kem_output, ByteView ciphertext) {
  PT_ASSIGN_OR_RETURN(Bytes info, two_vectors(mls_label(label), context));
  return hpke::open_base(kem_output, private_key, info, {}, ciphertext);
}

// The caps keep the static_cast<int> calls below within range, since MAX_VECTOR_LENGTH is below
// 2^31. The output holds the ciphertext followed by the 16-byte tag.
Result<Bytes> aead_seal(ByteView key, ByteView nonce, ByteView aad, ByteView plaintext) {
  if (key.size() != AEAD_KEY_SIZE || nonce.size() != AEAD_NONCE_SIZE) {
    return Error::other("invalid aead key");
  }
  if (plaintext.size() > MAX_VECTOR_LENGTH || aad.size() > MAX_VECTOR_LENGTH) {
    return Error::other("aead input too long");
  }
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return Error::other("aead");
  Bytes out(plaintext.size() + AEAD_TAG_SIZE);
  int len = 0;
  int total = 0;
  if (EVP_EncryptInit_ex(ctx.get(), aes_128_gcm_algorithm(), nullptr, key.data(),
                         nonce.data()) != 1 ||
      (!aad.empty() &&
       EVP_EncryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) !=
           1)) {
    return Error::other("aead");
  }
  // An empty plaintext skips the update, so total stays 0 and the tag is written at offset 0.
  if (!plaintext.empty()) {
    if (EVP_EncryptUpdate(ctx.get(), out.data(), &len, plaintext.data(),
                          static_cast<int>(plaintext.size())) != 1) {
      return Error::other("aead");
    }
    total = len;
  }
  // GCM's final step emits no further ciphertext, so the tag's offset is plaintext.size().
  if (EVP_EncryptFinal_ex(ctx.get(), out.data() + total, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, AEAD_TAG_SIZE,
                          out.data() + plaintext.size()) != 1) {
    return Error::other("aead");
  }
  return out;
}

Result<Secret> aead_open(ByteView key, ByteView nonce, ByteView aad, ByteView ciphertext) {
  if (key.size() != AEAD_KEY_SIZE || nonce.size() != AEAD_NONCE_SIZE) {
    return Error::other("invalid aead key");
  }
  // Short input, oversized input and every failed OpenSSL step all give the same "decryption
  // failed".
  if (ciphertext.size() < AEAD_TAG_SIZE) return Error::other("decryption failed");
  if (ciphertext.size() > MAX_VECTOR_LENGTH || aad.size() > MAX_VECTOR_LENGTH) {
    return Error::other("decryption failed");
  }
  const std::size_t body = ciphertext.size() - AEAD_TAG_SIZE;
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return Error::other("aead");
  // The output is a Secret, so bytes decrypted before a failed tag check are wiped when `out` is
  // destroyed on the error path.
  Secret out(body);
  std::uint8_t tag[AEAD_TAG_SIZE];
  // The tag is copied into a local buffer because EVP_CIPHER_CTX_ctrl takes a non-const pointer.
  std::copy_n(ciphertext.data() + body, AEAD_TAG_SIZE, tag);
  int len = 0;
  // The expected tag is set before EVP_DecryptFinal_ex, which is where GCM compares it; a mismatch
  // fails there.
  if (EVP_DecryptInit_ex(ctx.get(), aes_128_gcm_algorithm(), nullptr, key.data(),
                         nonce.data()) != 1 ||
      (!aad.empty() &&
       EVP_DecryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) !=
           1) ||
      (body > 0 && EVP_DecryptUpdate(ctx.get(), out.data(), &len, ciphertext.data(),
                                     static_cast<int>(body)) != 1) ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, AEAD_TAG_SIZE, tag) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), out.data() + body, &len) != 1) {
    return Error::other("decryption failed");
  }
  return out;
}

// X25519 is libsodium's: its scalar multiplications are faster here than
// the EVP ones, and an EVP key made from a private key has its public key
// computed at once, which a shared secret does not need. Both clamp the
// scalar and ignore the top bit of the u-coordinate as RFC 7748 asks, so the
// bytes are the same; libsodium refuses the points whose product is the
// all-zero value, and so does the check after it. Starting libsodium only
// picks its fastest routines, so its result is not needed here.
Result<Bytes> x25519_public(ByteView private_key) {
  if (private_key.size() != KEM_KEY_SIZE) return Error::other("invalid hpke key");
  crypto::start_sodium();
  Bytes pub(KEM_KEY_SIZE);
  if (crypto_scalarmult_curve25519_base(pub.data(), private_key.data()) != 0) {
    return Error::other("invalid hpke key");
  }
  return pub;
}

Result<Secret> x25519(ByteView private_key, ByteView public_key) {
  if (private_key.size() != KEM_KEY_SIZE || public_key.size() != KEM_KEY_SIZE) {
    return Error::other("invalid hpke key");
  }
  crypto::start_sodium();
  // The shared value is held in a Secret, so a refused result is wiped when it is dropped.
  Secret shared(KEM_KEY_SIZE);
  // A low-order point gives the all-zero value, which is refused.
  static const std::uint8_t ZERO[KEM_KEY_SIZE] = {};
  if (crypto_scalarmult_curve25519(shared.data(), private_key.data(), public_key.data()) != 0 ||
      CRYPTO_memcmp(shared.data(), ZERO, KEM_KEY_SIZE) == 0) {
    return Error::other("invalid hpke key");
  }
  return shared;
}

}  // namespace pt::mls
