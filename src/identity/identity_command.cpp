#include "identity/identity_command.h"

#include <sys/stat.h>

#include <memory>
#include <optional>
#include <utility>

#include "common/crypto.h"
#include "identity/group_action.h"
#include "identity/identity_dir.h"
#include "mls/codec.h"
#include "mls/provider.h"
#include "thread/snapshot.h"

namespace pt {
namespace {

enum class IdentityAction { init, show, key_package, create_group };

std::optional<IdentityAction> identity_action(std::string_view word) {
  if (word == "init") return IdentityAction::init;
  if (word == "show") return IdentityAction::show;
  if (word == "key-package") return IdentityAction::key_package;
  if (word == "create-group") return IdentityAction::create_group;
  return std::nullopt;
}

nlohmann::json identity_answer(const Agent& agent) {
  nlohmann::json answer = nlohmann::json::object();
  answer["identity"] = hex_encode(agent.signer.public_key);
  answer["profile"] = IDENTITY_PROFILE;
  return answer;
}

TextResult<Bytes32> random_bytes32() {
  Bytes32 out{};
  if (!crypto::random_fill(out)) return std::string("OS randomness unavailable");
  return out;
}

TextResult<nlohmann::json> init(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0) return Error::last_os().text();
  PT_ASSIGN_OR_RETURN(Bytes32 key, random_bytes32());
  auto key_file = create_wrapping_key(dir, key);
  if (!key_file) {
    key.fill(0);
    return std::move(key_file).error();
  }
  auto signer = mls::SignatureKeyPair::generate();
  if (!signer) {
    key.fill(0);
    return "identity generation: " + signer.error().text();
  }
  Agent agent;
  agent.provider = std::make_unique<mls::Provider>();
  agent.signer = std::move(signer).take();
  agent.signer.store(agent.storage());
  agent.credential = basic_credential(agent.signer);
  auto saved = save_identity(dir, key, build_identity_state(agent, std::nullopt));
  key.fill(0);
  PT_TRY(std::move(saved));
  return identity_answer(agent);
}

TextResult<nlohmann::json> key_package(const std::string& dir, OpenedIdentity& opened) {
  LocalIdentity& identity = opened.identity;
  if (!identity.pending_package) {
    auto built =
        mls::build_key_package(*identity.agent.provider, identity.agent.signer,
                               identity.agent.credential);
    if (!built) return key_package_error(built.error());
    auto encoded = mls::encode(*built);
    if (!encoded) return key_package_encoding_error(encoded.error());
    PT_TRY(save_identity(dir, opened.key, build_identity_state(identity.agent, *encoded)));
    identity.pending_package = std::move(encoded).take();
  }
  nlohmann::json answer = nlohmann::json::object();
  answer["encoding"] = "mls-tls-hex";
  answer["identity"] = hex_encode(identity.agent.signer.public_key);
  answer["key_package"] = hex_encode(*identity.pending_package);
  return answer;
}

}  // namespace

std::string key_package_error(const Error& error) { return "key package: " + error.text(); }

std::string key_package_encoding_error(const Error& error) {
  return "key package encoding: " + error.text();
}

TextResult<nlohmann::json> identity_command(std::string_view action, const std::string& dir) {
  const std::optional<IdentityAction> word = identity_action(action);
  if (!word) return std::string("expected init, show, key-package or create-group");
  if (*word == IdentityAction::init) return init(dir);

  PT_ASSIGN_OR_RETURN(OpenedIdentity opened, open_identity(dir));
  if (auto cleared = snapshot::clear_pending(dir_entry(dir, IDENTITY_FILE)); !cleared) {
    return cleared.error().text();
  }
  switch (*word) {
    case IdentityAction::show: return identity_answer(opened.identity.agent);
    case IdentityAction::key_package: return key_package(dir, opened);
    default: {
      PT_ASSIGN_OR_RETURN(Bytes32 thread, random_bytes32());
      return create_thread(std::move(opened.identity.agent), dir, opened.key, thread);
    }
  }
}

}  // namespace pt
