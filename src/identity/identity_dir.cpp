#include "identity/identity_dir.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "common/crypto.h"
#include "common/error.h"
#include "common/json_record.h"
#include "common/secret.h"
#include "membership/strict.h"
#include "mls/provider.h"
#include "thread/snapshot.h"

namespace pt {
namespace {

constexpr auto IDENTITY = json::record<IdentityState>(
    "IdentityState", json::field("version", &IdentityState::version),
    json::field("public", &IdentityState::public_key), json::field("values", &IdentityState::values),
    json::optional_field("pending_package", &IdentityState::pending_package));

std::string system_text() { return Error::last_os().text(); }

// lstat of `path` and the test (mode & 0xF03F) == `wanted`.
TextStatus check_mode(const std::string& path, mode_t wanted, const char* refusal) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return system_text();
  if ((info.st_mode & 0xF03F) != wanted) return std::string(refusal);
  return {};
}

}  // namespace

std::string dir_entry(const std::string& dir, const std::string& name) {
  return dir + "/" + name;
}

TextStatus check_identity_dir(const std::string& dir) {
  return check_mode(dir, S_IFDIR, "identity directory must be a real owner-only directory");
}

TextStatus check_owner_only_file(const std::string& path) {
  return check_mode(path, S_IFREG, "identity files must be regular owner-only files");
}

bool is_present(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

TextResult<SecretKey> load_wrapping_key(const std::string& dir) {
  const std::string path = dir_entry(dir, WRAPPING_KEY_FILE);
  PT_TRY(check_owner_only_file(path));
  // Opened as checked: a link or a FIFO swapped in after the check is refused.
  auto file = open_file(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (!file) return file.error().text();
  struct stat info {};
  if (::fstat(file->get(), &info) != 0) return Error::last_os().text();
  if (!S_ISREG(info.st_mode)) return std::string("identity files must be regular owner-only files");
  auto bytes = read_bounded(file->get(), WRAPPING_KEY_LEN + 1);
  if (!bytes) return bytes.error().text();
  file->reset();
  SecretKey key;
  const bool whole = bytes->size() == WRAPPING_KEY_LEN;
  if (whole) std::copy(bytes->begin(), bytes->end(), key.bytes().begin());
  crypto::wipe(*bytes);
  if (!whole) return std::string("invalid local wrapping key length");
  return key;
}

TextResult<File> create_wrapping_key(const std::string& dir, const Bytes32& key) {
  auto file = open_file(dir_entry(dir, WRAPPING_KEY_FILE), O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (!file) return file.error().text();
  if (auto written = write_all(file->get(), key); !written) return written.error().text();
  if (auto synced = fsync_file(file->get()); !synced) return synced.error().text();
  return std::move(file).take();
}

void IdentityState::serialize(std::string& out) const { IDENTITY.write(out, *this); }

Result<IdentityState> IdentityState::deserialize(json::Reader& reader) {
  return IDENTITY.read(reader);
}

IdentityState build_identity_state(const Agent& agent, std::optional<Bytes> pending_package) {
  IdentityState state;
  state.public_key = agent.signer.public_key;
  state.values = agent.storage().pairs();
  state.pending_package = std::move(pending_package);
  return state;
}

TextStatus save_identity(const std::string& dir, const Bytes32& key, const IdentityState& state) {
  // The text holds the private signing key: wiped, and sized for the largest
  // state accepted so that it does not move while it is written.
  SecretText text(MAX_IDENTITY_STATE + 1);
  state.serialize(text.str());
  if (text.str().size() > MAX_IDENTITY_STATE) return std::string("identity storage capacity");
  auto saved = snapshot::save(dir_entry(dir, IDENTITY_FILE), key, text.bytes());
  if (!saved) return saved.error().text();
  return {};
}

TextResult<LocalIdentity> load_identity(const std::string& dir, const Bytes32& key) {
  const std::string path = dir_entry(dir, IDENTITY_FILE);
  PT_TRY(check_owner_only_file(path));
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return system_text();
  if (static_cast<std::uint64_t>(info.st_size) > MAX_IDENTITY_FILE) {
    return std::string("identity storage capacity");
  }
  auto plaintext = snapshot::load(path, key);
  if (!plaintext) return plaintext.error().text();
  auto state = json::parse_all(as_text(*plaintext), IdentityState::deserialize);
  if (!state) return error_text(state.error());

  if (state->version != IDENTITY_STATE_VERSION || state->public_key.size() != 32 ||
      state->values.size() > MAX_IDENTITY_ENTRIES ||
      (state->pending_package && state->pending_package->size() > MAX_PENDING_PACKAGE)) {
    return std::string("invalid identity shape");
  }
  Bytes32 public_key{};
  std::copy(state->public_key.begin(), state->public_key.end(), public_key.begin());
  if (!is_strict_key(public_key)) return std::string("invalid signing identity");

  auto map = state->values.take_map();
  if (!map) return std::string("duplicate identity storage entry");

  LocalIdentity identity;
  identity.agent.provider = std::make_unique<mls::Provider>();
  identity.agent.storage().replace(std::move(*map));
  auto signer = mls::SignatureKeyPair::read(identity.agent.storage(), state->public_key,
                                            mls::SIGNATURE_SCHEME_ED25519);
  if (!signer) return std::string("missing signing key");
  if (signer->public_key != state->public_key) return std::string("signing identity mismatch");
  identity.agent.signer = std::move(*signer);
  identity.agent.credential = basic_credential(identity.agent.signer);
  identity.pending_package = std::move(state->pending_package);
  return identity;
}

}  // namespace pt
