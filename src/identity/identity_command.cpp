#include "identity/identity_command.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <optional>
#include <utility>

#include "common/crypto.h"
#include "identity/group_action.h"
#include "identity/identity_dir.h"
#include "mls/codec.h"
#include "mls/provider.h"
#include "thread/governed.h"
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

Result<Bytes32> random_bytes32() {
  Bytes32 out{};
  if (!crypto::random_fill(out)) return Error::other("OS randomness unavailable");
  return out;
}

// A fresh hidden sibling of `dir` to build the new identity in: the same
// parent, "." and the last component, ".init-" and 16 random hexadecimal
// digits, so that no other init (running, or killed and left behind) uses it.
Result<std::string> init_sibling(const std::string& dir) {
  std::string_view trimmed = dir;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.remove_suffix(1);
  const std::size_t slash = trimmed.rfind('/');
  const std::size_t start = slash == std::string_view::npos ? 0 : slash + 1;
  std::array<std::uint8_t, 8> suffix{};
  if (!crypto::random_fill(suffix)) return Error::other("OS randomness unavailable");
  std::string sibling(trimmed.substr(0, start));
  sibling += '.';
  sibling += trimmed.substr(start);
  sibling += ".init-";
  sibling += hex_encode(suffix);
  return sibling;
}

// Removes what a failed init made in its sibling; nothing else is in it.
void remove_init_sibling(const std::string& sibling) {
  for (const char* name : {"identity.pending", IDENTITY_FILE, WRAPPING_KEY_FILE}) {
    ::unlink(dir_entry(sibling, name).c_str());
  }
  ::rmdir(sibling.c_str());
}

// The wrapping key and the first identity file, made in `sibling`, synced,
// and the sibling renamed to `dir` unless something took that name meanwhile.
Result<nlohmann::json> build_identity_dir(const std::string& sibling, const std::string& dir) {
  SecretKey key;
  if (!crypto::random_fill(key.span())) return Error::other("OS randomness unavailable");
  PT_ASSIGN_OR_RETURN(File key_file, create_wrapping_key(sibling, key.bytes()));
  auto signer = mls::SignatureKeyPair::generate();
  if (!signer) return signer.error().context("identity generation: ");
  Agent agent;
  agent.provider = std::make_unique<mls::Provider>();
  agent.signer = std::move(signer).take();
  agent.signer.store(agent.storage());
  agent.credential = basic_credential(agent.signer);
  PT_TRY(save_identity(sibling, key.bytes(), build_identity_state(agent, std::nullopt)));
  PT_TRY(fsync_dir(sibling));
  if (::renameat2(AT_FDCWD, sibling.c_str(), AT_FDCWD, dir.c_str(), RENAME_NOREPLACE) != 0) {
    return Error::last_os();
  }
  return identity_answer(agent);
}

// All or nothing: the directory is built whole under a sibling name, synced,
// and renamed into place without replacing anything, so that an init stopped
// at any point leaves either no DIR or a complete identity (and at most a
// stale sibling, which no later init uses).
Result<nlohmann::json> init(const std::string& dir) {
  struct stat existing {};
  if (::lstat(dir.c_str(), &existing) == 0) return Error::os(EEXIST);
  PT_ASSIGN_OR_RETURN(std::string sibling, init_sibling(dir));
  if (::mkdir(sibling.c_str(), 0700) != 0) return Error::last_os();
  auto answer = build_identity_dir(sibling, dir);
  if (!answer) {
    remove_init_sibling(sibling);
    return answer;
  }
  PT_TRY(fsync_parent(dir));
  return answer;
}

Result<nlohmann::json> key_package(const std::string& dir, OpenedIdentity& opened) {
  LocalIdentity& identity = opened.identity;
  if (!identity.pending_package) {
    auto built =
        mls::build_key_package(*identity.agent.provider, identity.agent.signer,
                               identity.agent.credential);
    if (!built) return key_package_error(built.error());
    auto encoded = mls::encode(*built);
    if (!encoded) return key_package_encoding_error(encoded.error());
    PT_TRY(save_identity(dir, opened.key.bytes(), build_identity_state(identity.agent, *encoded)));
    identity.pending_package = std::move(encoded).take();
  }
  nlohmann::json answer = nlohmann::json::object();
  answer["encoding"] = "mls-tls-hex";
  answer["identity"] = hex_encode(identity.agent.signer.public_key);
  answer["key_package"] = hex_encode(*identity.pending_package);
  return answer;
}

}  // namespace

Error key_package_error(const Error& error) { return error.context("key package: "); }

Error key_package_encoding_error(const Error& error) {
  return error.context("key package encoding: ");
}

Result<nlohmann::json> identity_command(std::string_view action, const std::string& dir) {
  const std::optional<IdentityAction> word = identity_action(action);
  if (!word) return Error::other("expected init, show, key-package or create-group");
  if (*word == IdentityAction::init) return init(dir);

  PT_ASSIGN_OR_RETURN(OpenedIdentity opened, open_identity(dir));
  PT_TRY(snapshot::clear_pending(dir_entry(dir, IDENTITY_FILE)));
  switch (*word) {
    case IdentityAction::show: return identity_answer(opened.identity.agent);
    case IdentityAction::key_package: return key_package(dir, opened);
    default: {
      PT_ASSIGN_OR_RETURN(Bytes32 thread, random_bytes32());
      return create_thread(std::move(opened.identity.agent), dir, opened.key.bytes(), thread);
    }
  }
}

}  // namespace pt
