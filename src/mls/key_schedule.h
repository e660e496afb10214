// The key schedule of RFC 9420 section 8 for one epoch, the secrets it
// derives, the exporter, the confirmation tag, the Welcome key and nonce, and
// the two transcript hashes. The GroupContext enters in its encoded form
// (GroupContext in messages_welcome.h).
#pragma once

#include <cstdint>
#include <string_view>

#include "common/bytes.h"
#include "common/result.h"
#include "mls/crypto.h"
#include "mls/messages_framing.h"

namespace pt::mls {

struct EpochSecrets {
  Secret joiner_secret;
  Secret welcome_secret;
  Secret epoch_secret;
  Secret sender_data_secret;
  Secret encryption_secret;
  Secret exporter_secret;
  Secret external_secret;
  Secret confirmation_key;
  Secret membership_key;
  Secret resumption_psk;
  Secret epoch_authenticator;
  Secret init_secret;  // for the next epoch
};

// joiner_secret = ExpandWithLabel(Extract(init_secret, commit_secret),
// "joiner", GroupContext, Nh).
Result<Secret> derive_joiner_secret(ByteView init_secret, ByteView commit_secret,
                                    ByteView group_context);

// Every secret of the epoch from the previous epoch's init secret. An empty
// psk_secret stands for the all-zero one (no pre-shared keys).
Result<EpochSecrets> derive_epoch_secrets(ByteView init_secret, ByteView commit_secret,
                                          ByteView psk_secret, ByteView group_context);
// The same from the joiner secret, as a new member gets it in a Welcome.
Result<EpochSecrets> derive_epoch_secrets_from_joiner(ByteView joiner_secret,
                                                      ByteView psk_secret,
                                                      ByteView group_context);

// welcome_secret = DeriveSecret(Extract(joiner_secret, psk_secret), "welcome").
Result<Secret> derive_welcome_secret(ByteView joiner_secret, ByteView psk_secret);

// The AEAD key and nonce that encrypt the GroupInfo of a Welcome.
struct KeyAndNonce {
  Secret key;
  Secret nonce;
};
Result<KeyAndNonce> welcome_key_and_nonce(ByteView welcome_secret);

// MLS-Exporter(label, context, length) =
// ExpandWithLabel(DeriveSecret(exporter_secret, label), "exported", Hash(context), length).
Result<Secret> mls_exporter(ByteView exporter_secret, std::string_view label, ByteView context,
                            std::uint16_t length);

// MAC(confirmation_key, confirmed_transcript_hash), and its constant-time check.
Bytes confirmation_tag(ByteView confirmation_key, ByteView confirmed_transcript_hash);
bool verify_confirmation_tag(ByteView confirmation_key, ByteView confirmed_transcript_hash,
                             ByteView tag);

// confirmed = Hash(interim_before || ConfirmedTranscriptHashInput), the input
// given encoded (wire_format, FramedContent, signature<V>).
Bytes confirmed_transcript_hash(ByteView interim_before, ByteView confirmed_input);
// The encoded ConfirmedTranscriptHashInput of a commit's content: its wire
// format, framed content and signature.
Result<Bytes> confirmed_transcript_input(const AuthenticatedContent& content);
// interim = Hash(confirmed || InterimTranscriptHashInput{confirmation_tag<V>}).
Result<Bytes> interim_transcript_hash(ByteView confirmed, ByteView confirmation_tag);

}  // namespace pt::mls
