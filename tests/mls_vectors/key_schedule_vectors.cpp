// key-schedule.json: the GroupContext of each epoch, every epoch secret, the
// external key pair and the exporter.
#include "mls/hpke.h"
#include "mls/key_schedule.h"
#include "mls/messages_welcome.h"
#include "runner.h"

namespace pt::mls_vectors::key_schedule {
namespace {

using nlohmann::json;

// `init_secret` is both input and output. It brings the previous epoch's init secret and, only
// after every check passes, is replaced by this epoch's, so epochs must be checked in order.
Status check_epoch(const json& e, const Bytes& group_id, std::uint64_t epoch,
                   mls::Secret& init_secret) {
  mls::GroupContext context;
  context.group_id = group_id;
  context.epoch = epoch;
  context.tree_hash = hex_field(e, "tree_hash");
  context.confirmed_transcript_hash = hex_field(e, "confirmed_transcript_hash");
  // The encoded context is both compared with the vector and passed as the context input to
  // derive_epoch_secrets.
  PT_ASSIGN_OR_RETURN(Bytes encoded, mls::encode(context));
  PT_TRY(expect_field(encoded, e, "group_context"));

  PT_ASSIGN_OR_RETURN(mls::EpochSecrets s,
                      mls::derive_epoch_secrets(init_secret, hex_field(e, "commit_secret"),
                                                hex_field(e, "psk_secret"), encoded));
  // Pairs each of the eleven derived secrets with its vector member; the loop stops at the first
  // mismatch.
  const std::pair<const mls::Secret*, const char*> fields[] = {
      {&s.joiner_secret, "joiner_secret"},
      {&s.welcome_secret, "welcome_secret"},
      {&s.init_secret, "init_secret"},
      {&s.sender_data_secret, "sender_data_secret"},
      {&s.encryption_secret, "encryption_secret"},
      {&s.exporter_secret, "exporter_secret"},
      {&s.epoch_authenticator, "epoch_authenticator"},
      {&s.external_secret, "external_secret"},
      {&s.confirmation_key, "confirmation_key"},
      {&s.membership_key, "membership_key"},
      {&s.resumption_psk, "resumption_psk"},
  };
  for (const auto& [secret, name] : fields) PT_TRY(expect_field(*secret, e, name));

  PT_ASSIGN_OR_RETURN(mls::hpke::KeyPair external, mls::hpke::derive_key_pair(s.external_secret));
  PT_TRY(expect_field(external.public_key, e, "external_pub"));

  const json& x = e.at("exporter");
  // The label looks hexadecimal but is used as the text it is.
  const std::string label = x.at("label").get<std::string>();
  PT_ASSIGN_OR_RETURN(mls::Secret exported,
                      mls::mls_exporter(s.exporter_secret, label, hex_field(x, "context"),
                                        x.at("length").get<std::uint16_t>()));
  PT_TRY(expect_field(exported, x, "secret"));

  // Runs after all checks, so a failing epoch leaves the caller's init secret unchanged; s is not
  // used after the move.
  init_secret = std::move(s.init_secret);
  return {};
}

Status check_case(const json& c) {
  const Bytes group_id = hex_field(c, "group_id");
  // The loop index doubles as the GroupContext epoch, so epoch 0 starts from initial_init_secret.
  mls::Secret init_secret(hex_field(c, "initial_init_secret"));
  const json& epochs = c.at("epochs");
  for (std::size_t i = 0; i < epochs.size(); ++i) {
    Status s = check_epoch(epochs[i], group_id, i, init_secret);
    // Failures are prefixed with the epoch index, for example "epoch 2: ".
    if (!s) return s.error().context("epoch " + std::to_string(i) + ": ");
  }
  return {};
}

PT_MLS_VECTOR_FILE("key-schedule.json", run_suite_cases, check_case);

}  // namespace
}  // namespace pt::mls_vectors::key_schedule
