// messages.json: every structure decodes with nothing left over and encodes
// back to the same bytes.
#include <string>

#include "mls/messages.h"
#include "mls/tree.h"
#include "runner.h"

namespace pt::mls_vectors::messages {
namespace {

using nlohmann::json;

// decode_all must consume every byte, and re-encoding must reproduce them exactly. Each error is
// prefixed with the member name.
template <class T>
Status round_trip(const json& c, const char* name) {
  const Bytes bytes = hex_field(c, name);
  auto decoded = mls::decode_all<T>(bytes);
  if (!decoded) return decoded.error().context(std::string(name) + ": ");
  auto encoded = mls::encode(*decoded);
  if (!encoded) return encoded.error().context(std::string(name) + ": ");
  return expect(*encoded == bytes, std::string(name) + " re-encodes differently");
}

template <class T>
Status message_round_trip(const json& c, const char* name, mls::WireFormat format) {
  PT_TRY(round_trip<T>(c, name));
  // round_trip only returns a status, so the bytes are decoded again. The unchecked dereference
  // relies on these same bytes having just decoded successfully.
  auto decoded = mls::decode_all<T>(hex_field(c, name));
  return expect(decoded->wire_format() == format, std::string(name) + " has another wire format");
}

// Each structure is checked in order, and the first failure ends the case.
Status check_case(const json& c) {
  using mls::WireFormat;
  PT_TRY(message_round_trip<mls::MlsMessage>(c, "mls_welcome", WireFormat::Welcome));
  PT_TRY(message_round_trip<mls::MlsMessage>(c, "mls_group_info", WireFormat::GroupInfo));
  PT_TRY(message_round_trip<mls::MlsMessage>(c, "mls_key_package", WireFormat::KeyPackage));
  PT_TRY(round_trip<mls::RatchetTree>(c, "ratchet_tree"));
  PT_TRY(round_trip<mls::GroupSecrets>(c, "group_secrets"));
  PT_TRY(round_trip<mls::Add>(c, "add_proposal"));
  PT_TRY(round_trip<mls::Update>(c, "update_proposal"));
  PT_TRY(round_trip<mls::Remove>(c, "remove_proposal"));
  PT_TRY(round_trip<mls::PreSharedKey>(c, "pre_shared_key_proposal"));
  PT_TRY(round_trip<mls::ReInit>(c, "re_init_proposal"));
  PT_TRY(round_trip<mls::ExternalInit>(c, "external_init_proposal"));
  PT_TRY(round_trip<mls::GroupContextExtensions>(c, "group_context_extensions_proposal"));
  PT_TRY(round_trip<mls::Commit>(c, "commit"));
  PT_TRY(message_round_trip<mls::MlsMessage>(c, "public_message_application",
                                             WireFormat::PublicMessage));
  PT_TRY(
      message_round_trip<mls::MlsMessage>(c, "public_message_proposal", WireFormat::PublicMessage));
  PT_TRY(
      message_round_trip<mls::MlsMessage>(c, "public_message_commit", WireFormat::PublicMessage));
  return message_round_trip<mls::MlsMessage>(c, "private_message", WireFormat::PrivateMessage);
}

PT_MLS_VECTOR_FILE("messages.json", run_all_cases, check_case);

}  // namespace
}  // namespace pt::mls_vectors::messages
