// welcome.json: the KeyPackage's init key opens the Welcome, the GroupInfo
// signature verifies under the signer's key, and the confirmation tag matches
// the key schedule of the joiner secret without PSKs.
#include "mls/key_schedule.h"
#include "mls/messages.h"
#include "mls/welcome.h"
#include "runner.h"

namespace pt::mls_vectors::welcome {
namespace {

using nlohmann::json;

// Decodes an MlsMessage from a hex field and returns its body only if it holds type T; any other
// message type is a miss.
template <class T>
Result<T> message_body(const json& c, const char* name) {
  PT_ASSIGN_OR_RETURN(mls::MlsMessage message,
                      mls::decode_all<mls::MlsMessage>(hex_field(c, name)));
  const T* body = message.message.get_if<T>();
  if (!body) return Error::other(std::string(name) + " holds another message");
  return *body;
}

Status check_case(const json& c) {
  PT_ASSIGN_OR_RETURN(const auto key_package, message_body<mls::KeyPackage>(c, "key_package"));
  PT_ASSIGN_OR_RETURN(const auto welcome, message_body<mls::Welcome>(c, "welcome"));
  // The lookup offers the init private key only when the Welcome asks for this key package's
  // reference. A Welcome that lacks an entry for this package therefore cannot be opened.
  PT_ASSIGN_OR_RETURN(const Bytes ref, mls::key_package_ref(key_package));
  const mls::Secret init_priv(hex_field(c, "init_priv"));
  const auto lookup = [&](ByteView wanted) -> std::optional<mls::Secret> {
    if (to_bytes(wanted) != ref) return std::nullopt;
    return init_priv;
  };
  PT_ASSIGN_OR_RETURN(const mls::OpenedWelcome opened, mls::open_welcome(welcome, lookup));
  const mls::GroupInfo& info = opened.group_info;
  // The GroupInfo signature is checked with the signer's public key from the vector, before any
  // secret is derived from it.
  PT_TRY(mls::verify_group_info(info, hex_field(c, "signer_pub")));

  PT_ASSIGN_OR_RETURN(const Bytes context, mls::encode(info.group_context));
  // The epoch secrets come from the joiner secret with an empty PSK input, and the context is the
  // GroupInfo's own encoded GroupContext.
  PT_ASSIGN_OR_RETURN(const mls::EpochSecrets epoch,
                      mls::derive_epoch_secrets_from_joiner(opened.joiner_secret, {}, context));
  // The confirmation tag must verify under the derived confirmation key over the confirmed
  // transcript hash carried in the GroupInfo.
  return expect(mls::verify_confirmation_tag(epoch.confirmation_key,
                                             info.group_context.confirmed_transcript_hash,
                                             info.confirmation_tag),
                "confirmation tag differs");
}

PT_MLS_VECTOR_FILE("welcome.json", run_suite_cases, check_case);

}  // namespace
}  // namespace pt::mls_vectors::welcome
