/*
 * Derives one epoch's secrets as a chain of HKDF steps: the previous init secret and the commit
 * secret give the joiner secret, which with the PSK secret gives the welcome and epoch secrets,
 * and every other secret is a DeriveSecret of the epoch secret under its own label.
 * derive_epoch_secrets runs the whole chain, while a joining member enters at
 * derive_epoch_secrets_from_joiner, so both produce the same EpochSecrets. The two transcript
 * hashes alternate: confirmed takes the previous interim hash, and interim takes confirmed plus
 * the confirmation tag.
 */
#include "mls/key_schedule.h"

namespace pt::mls {

Result<Secret> derive_joiner_secret(ByteView init_secret, ByteView commit_secret,
                                    ByteView group_context) {
  Secret prk = hkdf_extract(init_secret, commit_secret);
  return expand_with_label(prk, "joiner", group_context, HASH_SIZE);
}

namespace {

// Extract(joiner_secret, psk_secret), with the all-zero psk_secret for none.
Secret member_prk(ByteView joiner_secret, ByteView psk_secret) {
  // Static, so the Nh zero bytes are built once; an empty psk_secret maps to them, letting callers
  // with no PSKs pass an empty view.
  static const Bytes ZERO(HASH_SIZE, 0);
  return hkdf_extract(joiner_secret, psk_secret.empty() ? ByteView(ZERO) : psk_secret);
}

}  // namespace

Result<Secret> derive_welcome_secret(ByteView joiner_secret, ByteView psk_secret) {
  return derive_secret(member_prk(joiner_secret, psk_secret), "welcome");
}

Result<EpochSecrets> derive_epoch_secrets_from_joiner(ByteView joiner_secret,
                                                      ByteView psk_secret,
                                                      ByteView group_context) {
  EpochSecrets s;
  // Copied in so the result holds the whole chain, not only the secrets derived here.
  s.joiner_secret = Secret(joiner_secret);
  // One PRK feeds both the welcome secret, which has no context, and the epoch secret, which binds
  // group_context.
  Secret prk = member_prk(joiner_secret, psk_secret);
  PT_ASSIGN_OR_RETURN(s.welcome_secret, derive_secret(prk, "welcome"));
  PT_ASSIGN_OR_RETURN(s.epoch_secret, expand_with_label(prk, "epoch", group_context, HASH_SIZE));
  struct Derived {
    Secret EpochSecrets::*field;
    std::string_view label;
  };
  // Each row pairs a field with its label, and the loop fills every field from epoch_secret, so a
  // new secret needs one field and one row; init_secret is the input of the next epoch's chain.
  static const Derived DERIVED[] = {
      {&EpochSecrets::sender_data_secret, "sender data"},
      {&EpochSecrets::encryption_secret, "encryption"},
      {&EpochSecrets::exporter_secret, "exporter"},
      {&EpochSecrets::external_secret, "external"},
      {&EpochSecrets::confirmation_key, "confirm"},
      {&EpochSecrets::membership_key, "membership"},
      {&EpochSecrets::resumption_psk, "resumption"},
      {&EpochSecrets::epoch_authenticator, "authentication"},
      {&EpochSecrets::init_secret, "init"},
  };
  for (const Derived& d : DERIVED) {
    // The first failed derivation returns its error, so the caller never receives a partly filled
    // EpochSecrets.
    PT_ASSIGN_OR_RETURN(s.*d.field, derive_secret(s.epoch_secret, d.label));
  }
  return s;
}

Result<EpochSecrets> derive_epoch_secrets(ByteView init_secret, ByteView commit_secret,
                                          ByteView psk_secret, ByteView group_context) {
  PT_ASSIGN_OR_RETURN(Secret joiner, derive_joiner_secret(init_secret, commit_secret,
                                                          group_context));
  return derive_epoch_secrets_from_joiner(joiner, psk_secret, group_context);
}

Result<KeyAndNonce> welcome_key_and_nonce(ByteView welcome_secret) {
  KeyAndNonce out;
  // Both expansions use an empty context and differ only in label and output length.
  PT_ASSIGN_OR_RETURN(out.key, expand_with_label(welcome_secret, "key", {}, AEAD_KEY_SIZE));
  PT_ASSIGN_OR_RETURN(out.nonce, expand_with_label(welcome_secret, "nonce", {}, AEAD_NONCE_SIZE));
  return out;
}

Result<Secret> mls_exporter(ByteView exporter_secret, std::string_view label, ByteView context,
                            std::uint16_t length) {
  PT_ASSIGN_OR_RETURN(Secret derived, derive_secret(exporter_secret, label));
  // The context is hashed first, so a context of any length enters the expansion as Nh bytes.
  return expand_with_label(derived, "exported", hash(context), length);
}

Bytes confirmation_tag(ByteView confirmation_key, ByteView confirmed_transcript_hash) {
  return mac(confirmation_key, confirmed_transcript_hash);
}

bool verify_confirmation_tag(ByteView confirmation_key, ByteView confirmed_transcript_hash,
                             ByteView tag) {
  // Recomputes the tag from the key and hash, then compares it without an early exit on the first
  // differing byte.
  return equal_constant_time(confirmation_tag(confirmation_key, confirmed_transcript_hash), tag);
}

Bytes confirmed_transcript_hash(ByteView interim_before, ByteView confirmed_input) {
  // A plain concatenation: interim_before has no length prefix, and confirmed_input arrives
  // already encoded.
  Bytes input(interim_before.begin(), interim_before.end());
  append(input, confirmed_input);
  return hash(input);
}

Result<Bytes> confirmed_transcript_input(const AuthenticatedContent& content) {
  Writer w;
  write(w, content.wire_format);
  write(w, content.content);
  // The confirmation tag is left out because it is computed from the hash this input feeds.
  w.opaque(content.auth.signature);
  if (!w.status()) return w.status().error();
  return w.take();
}

Result<Bytes> interim_transcript_hash(ByteView confirmed, ByteView confirmation_tag) {
  Writer w;
  // confirmed goes in raw, while the tag gets a length prefix.
  w.fixed(confirmed);
  w.opaque(confirmation_tag);
  if (!w.status()) return w.status().error();
  return hash(w.bytes());
}

}  // namespace pt::mls
