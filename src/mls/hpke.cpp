/*
 * Implements HPKE in base mode over X25519 and HKDF. Every extract and expand is labeled with
 * "HPKE-v1", a suite id and a label. The KEM part derives a shared secret from the Diffie-Hellman
 * output and the pair enc || recipient public key. `key_schedule` turns that secret into an AEAD
 * key, a base nonce and an exporter secret, which a `Context` holds together with a message
 * counter. Sender and receiver setups must use the same `info`, and a `Context`'s seals or opens
 * must run in the same order on both sides, because each successful call advances the counter that
 * picks the nonce.
 */
#include "mls/hpke.h"

#include <limits>

#include "common/crypto.h"

namespace pt::mls::hpke {
namespace {

// suite_id of the KEM: "KEM" || kem_id; of HPKE: "HPKE" || kem_id || kdf_id || aead_id.
const Bytes KEM_SUITE = {'K', 'E', 'M', 0x00, 0x20};
const Bytes HPKE_SUITE = {'H', 'P', 'K', 'E', 0x00, 0x20, 0x00, 0x01, 0x00, 0x01};
constexpr std::uint8_t MODE_BASE = 0x00;

// The label is appended raw, with no length prefix.
Bytes versioned(const Bytes& suite, std::string_view label) {
  Bytes out = to_bytes("HPKE-v1");
  append(out, suite);
  out.insert(out.end(), label.begin(), label.end());
  return out;
}

Secret labeled_extract(const Bytes& suite, ByteView salt, std::string_view label, ByteView ikm) {
  Bytes input = versioned(suite, label);
  append(input, ikm);
  Secret labeled_ikm(std::move(input));
  return hkdf_extract(salt, labeled_ikm);
}

// The prefix is the output length as two big-endian bytes; for example, 32 gives 0x00 0x20.
Result<Secret> labeled_expand(const Bytes& suite, ByteView prk, std::string_view label,
                              ByteView info, std::uint16_t length) {
  Bytes labeled_info;
  labeled_info.push_back(static_cast<std::uint8_t>(length >> 8));
  labeled_info.push_back(static_cast<std::uint8_t>(length));
  append(labeled_info, versioned(suite, label));
  append(labeled_info, info);
  return hkdf_expand(prk, labeled_info, length);
}

Result<Secret> extract_and_expand(ByteView dh, ByteView kem_context) {
  Secret eae_prk = labeled_extract(KEM_SUITE, {}, "eae_prk", dh);
  return labeled_expand(KEM_SUITE, eae_prk, "shared_secret", kem_context, HASH_SIZE);
}

// In base mode the PSK id hash is taken over empty input. The context is the mode byte ||
// psk_id_hash || info_hash. The shared secret serves as the salt of the final extract, whose input
// is empty.
Result<KeySchedule> key_schedule(Secret shared_secret, ByteView info) {
  Secret psk_id_hash = labeled_extract(HPKE_SUITE, {}, "psk_id_hash", {});
  Secret info_hash = labeled_extract(HPKE_SUITE, {}, "info_hash", info);
  Bytes context;
  context.push_back(MODE_BASE);
  append(context, psk_id_hash);
  append(context, info_hash);
  Secret secret = labeled_extract(HPKE_SUITE, shared_secret, "secret", {});
  KeySchedule out;
  PT_ASSIGN_OR_RETURN(out.key, labeled_expand(HPKE_SUITE, secret, "key", context, AEAD_KEY_SIZE));
  PT_ASSIGN_OR_RETURN(out.base_nonce,
                      labeled_expand(HPKE_SUITE, secret, "base_nonce", context, AEAD_NONCE_SIZE));
  PT_ASSIGN_OR_RETURN(out.exporter_secret,
                      labeled_expand(HPKE_SUITE, secret, "exp", context, HASH_SIZE));
  out.shared_secret = std::move(shared_secret);
  return out;
}

}  // namespace

// The same ikm always yields the same pair; the expanded bytes are used directly as the X25519
// private key.
Result<KeyPair> derive_key_pair(ByteView ikm) {
  Secret dkp_prk = labeled_extract(KEM_SUITE, {}, "dkp_prk", ikm);
  KeyPair out;
  PT_ASSIGN_OR_RETURN(out.private_key, labeled_expand(KEM_SUITE, dkp_prk, "sk", {}, KEM_KEY_SIZE));
  PT_ASSIGN_OR_RETURN(out.public_key, x25519_public(out.private_key));
  return out;
}

Result<KeyPair> generate_key_pair() {
  KeyPair out;
  out.private_key = Secret(KEM_KEY_SIZE);
  PT_TRY(crypto::random_fill({out.private_key.data(), out.private_key.size()}));
  PT_ASSIGN_OR_RETURN(out.public_key, x25519_public(out.private_key));
  return out;
}

Result<Bytes> Context::next_nonce() {
  // The maximum is refused so that the counter never wraps and no nonce is reused.
  if (sequence_ == std::numeric_limits<std::uint64_t>::max()) {
    return Error::other("message limit reached");
  }
  Bytes nonce(schedule_.base_nonce.view().begin(), schedule_.base_nonce.view().end());
  std::uint64_t seq = sequence_;
  // XORs the sequence, big-endian, into the last 8 nonce bytes. For example, sequence 1 flips the
  // lowest bit of the final byte.
  for (std::size_t i = 0; i < 8; ++i) {
    nonce[AEAD_NONCE_SIZE - 1 - i] ^= static_cast<std::uint8_t>(seq);
    seq >>= 8;
  }
  return nonce;
}

Result<Bytes> Context::seal(ByteView aad, ByteView plaintext) {
  PT_ASSIGN_OR_RETURN(Bytes nonce, next_nonce());
  PT_ASSIGN_OR_RETURN(Bytes ct, aead_seal(schedule_.key, nonce, aad, plaintext));
  // The counter advances only after a successful seal, and likewise only after a successful open.
  ++sequence_;
  return ct;
}

Result<Secret> Context::open(ByteView aad, ByteView ciphertext) {
  PT_ASSIGN_OR_RETURN(Bytes nonce, next_nonce());
  PT_ASSIGN_OR_RETURN(Secret pt, aead_open(schedule_.key, nonce, aad, ciphertext));
  ++sequence_;
  return pt;
}

Result<SenderSetup> setup_base_s(ByteView public_key_r, ByteView info) {
  // Draws a fresh ephemeral key pair on every call; the other overload takes the ephemeral pair as
  // given.
  PT_ASSIGN_OR_RETURN(KeyPair ephemeral, generate_key_pair());
  return setup_base_s(public_key_r, info, ephemeral);
}

Result<SenderSetup> setup_base_s(ByteView public_key_r, ByteView info,
                                 const KeyPair& ephemeral) {
  PT_ASSIGN_OR_RETURN(Secret dh, x25519(ephemeral.private_key, public_key_r));
  Bytes kem_context = ephemeral.public_key;
  append(kem_context, public_key_r);
  PT_ASSIGN_OR_RETURN(Secret shared_secret, extract_and_expand(dh, kem_context));
  PT_ASSIGN_OR_RETURN(KeySchedule schedule, key_schedule(std::move(shared_secret), info));
  return SenderSetup{ephemeral.public_key, Context(std::move(schedule))};
}

Result<Context> setup_base_r(ByteView enc, ByteView private_key_r, ByteView info) {
  PT_ASSIGN_OR_RETURN(Secret dh, x25519(private_key_r, enc));
  // The receiver recomputes its own public key so that its kem_context matches the sender's enc ||
  // pkR.
  PT_ASSIGN_OR_RETURN(Bytes public_key_r, x25519_public(private_key_r));
  Bytes kem_context(enc.begin(), enc.end());
  append(kem_context, public_key_r);
  PT_ASSIGN_OR_RETURN(Secret shared_secret, extract_and_expand(dh, kem_context));
  PT_ASSIGN_OR_RETURN(KeySchedule schedule, key_schedule(std::move(shared_secret), info));
  return Context(std::move(schedule));
}

Result<Sealed> seal_base(ByteView public_key_r, ByteView info, ByteView aad, ByteView plaintext) {
  // A fresh context, so the single message uses sequence 0, the base nonce itself.
  PT_ASSIGN_OR_RETURN(SenderSetup setup, setup_base_s(public_key_r, info));
  PT_ASSIGN_OR_RETURN(Bytes ct, setup.context.seal(aad, plaintext));
  return Sealed{std::move(setup.enc), std::move(ct)};
}

Result<Secret> open_base(ByteView enc, ByteView private_key_r, ByteView info, ByteView aad,
                         ByteView ciphertext) {
  PT_ASSIGN_OR_RETURN(Context context, setup_base_r(enc, private_key_r, info));
  return context.open(aad, ciphertext);
}

}  // namespace pt::mls::hpke
