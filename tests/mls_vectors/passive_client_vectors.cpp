// passive-client-welcome.json, passive-client-handling-commit.json and
// passive-client-random.json: a client joins from the Welcome with the given
// KeyPackage keys, then follows every epoch (proposals, then the commit that
// names them) and gets the expected epoch authenticators. Cases that need a
// pre-shared key are counted as skipped: the system uses none.
#include <cstdio>
#include <exception>
#include <string>

#include "mls/group.h"
#include "runner.h"

namespace pt::mls_vectors::passive_client {
namespace {

using nlohmann::json;

constexpr std::string_view PSK_TEXT = "pre-shared keys";

Result<mls::MlsMessage> message_field(const json& c, const char* name) {
  return mls::decode_all<mls::MlsMessage>(hex_field(c, name));
}

Status process_into(mls::Provider& provider, mls::Group& group, const json& c, const char* name,
                    bool commit) {
  PT_ASSIGN_OR_RETURN(mls::MlsMessage message, message_field(c, name));
  PT_ASSIGN_OR_RETURN(mls::ProtocolMessage pm, mls::ProtocolMessage::from(std::move(message)));
  auto processed = group.process_message(provider, pm);
  if (!processed) return processed.error().context(std::string(name) + ": ");
  if (!commit) {
    return expect(processed->kind == mls::ProcessedMessage::Kind::proposal, "not a proposal");
  }
  PT_TRY(expect(processed->kind == mls::ProcessedMessage::Kind::staged_commit, "not a commit"));
  return group.merge_staged_commit(provider, *processed->staged_commit);
}

Status check_case(const json& c) {
  mls::Provider provider;
  PT_ASSIGN_OR_RETURN(mls::MlsMessage kp_message, message_field(c, "key_package"));
  const auto* kp = std::get_if<mls::KeyPackage>(&kp_message.message.value());
  PT_TRY(expect(kp != nullptr, "key_package is no KeyPackage"));
  // The given private keys belong to the KeyPackage's public keys.
  PT_ASSIGN_OR_RETURN(Bytes init_public, mls::x25519_public(hex_field(c, "init_priv")));
  PT_TRY(expect(init_public == kp->init_key, "init_priv does not match"));
  PT_ASSIGN_OR_RETURN(Bytes leaf_public, mls::x25519_public(hex_field(c, "encryption_priv")));
  PT_TRY(expect(leaf_public == kp->leaf_node.encryption_key, "encryption_priv does not match"));
  const Bytes probe = to_bytes("probe");
  PT_ASSIGN_OR_RETURN(Bytes signature,
                      mls::sign_with_label(hex_field(c, "signature_priv"), "probe", probe));
  PT_TRY(expect(mls::verify_with_label(kp->leaf_node.signature_key, "probe", probe, signature),
                "signature_priv does not match"));
  PT_TRY(mls::store_key_package_private(
      provider.storage(), *kp,
      {mls::Secret(hex_field(c, "init_priv")), mls::Secret(hex_field(c, "encryption_priv"))}));

  PT_ASSIGN_OR_RETURN(mls::MlsMessage welcome_message, message_field(c, "welcome"));
  const auto* welcome = std::get_if<mls::Welcome>(&welcome_message.message.value());
  PT_TRY(expect(welcome != nullptr, "welcome is no Welcome"));
  mls::GroupConfig config;
  config.encrypt_handshake = false;  // the vectors' handshake messages are public
  auto group = [&]() -> Result<mls::Group> {
    if (c.at("ratchet_tree").is_null()) return mls::Group::join(provider, config, *welcome);
    PT_ASSIGN_OR_RETURN(mls::RatchetTree tree,
                        mls::decode_all<mls::RatchetTree>(hex_field(c, "ratchet_tree")));
    return mls::Group::join(provider, config, *welcome, tree);
  }();
  if (!group) return group.error().context("join: ");
  PT_TRY(expect_field(group->epoch_authenticator(), c, "initial_epoch_authenticator"));

  const json& epochs = c.at("epochs");
  for (std::size_t i = 0; i < epochs.size(); ++i) {
    const json& e = epochs[i];
    const json& proposals = e.at("proposals");
    for (const json& p : proposals) {
      PT_TRY(process_into(provider, *group, json{{"proposal", p}}, "proposal", false));
    }
    PT_TRY(process_into(provider, *group, e, "commit", true));
    auto same = expect_field(group->epoch_authenticator(), e, "epoch_authenticator");
    if (!same) return same.error().context("epoch " + std::to_string(i) + ": ");
  }
  return {};
}

// Like run_suite_cases, with the cases that need a pre-shared key counted as
// skipped (for suite 1 every case of passive-client-handling-commit.json).
Tally run_without_psks(std::string_view file, const json& vectors, const CaseCheck& check) {
  Tally t;
  for (std::size_t i = 0; i < vectors.size(); ++i) {
    const json& c = vectors[i];
    if (c.value("cipher_suite", 0) != 1) continue;
    std::string miss;
    try {
      Status s = check(c);
      if (s) {
        ++t.passed;
        ++t.total;
        continue;
      }
      miss = s.error().text();
    } catch (const std::exception& e) {
      miss = std::string("malformed vector: ") + e.what();
    }
    // Skipped only when the case brings pre-shared keys and failed for that.
    const bool has_psks = c.contains("external_psks") && !c["external_psks"].empty();
    if (has_psks && miss.find(PSK_TEXT) != std::string::npos) {
      ++t.skipped;
      continue;
    }
    ++t.total;
    std::printf("  %.*s case %zu: %s\n", static_cast<int>(file.size()), file.data(), i,
                miss.c_str());
  }
  return t;
}

PT_MLS_VECTOR_FILE("passive-client-welcome.json", run_without_psks, check_case);
PT_MLS_VECTOR_FILE("passive-client-handling-commit.json", run_without_psks, check_case);
PT_MLS_VECTOR_FILE("passive-client-random.json", run_without_psks, check_case);

}  // namespace
}  // namespace pt::mls_vectors::passive_client
