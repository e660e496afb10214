/*
 * Keeps one member's identity directory on disk: mode checks that refuse links and any group or
 * other permission bits, the raw wrapping key, and the sealed identity file. save_identity turns
 * an Agent's state, built by build_identity_state, into JSON and hands it to snapshot::save sealed
 * under the wrapping key. load_identity goes the other way: it bounds the file size before
 * unsealing, then checks the parsed shape, the key's strictness and duplicate storage pairs, and
 * rebuilds an Agent whose signer is read back from its own storage. Both need the key from
 * load_wrapping_key first.
 */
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

// Field order here is the order written and the order of the array form; only pending_package may
// be absent on read.
constexpr auto IDENTITY = json::record<IdentityState>(
    "IdentityState", json::field("version", &IdentityState::version),
    json::field("public", &IdentityState::public_key), json::field("values", &IdentityState::values),
    json::optional_field("pending_package", &IdentityState::pending_package));

// lstat of `path` and the test (mode & 0xF03F) == `wanted`.
Status check_mode(const std::string& path, mode_t wanted, const char* refusal) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return Error::last_os();
  // The mask keeps the file type and the group and other permission bits, so owner bits never
  // matter: a directory of mode 0700 gives S_IFDIR and passes, one of mode 0750 keeps its 050 and
  // is refused.
  if ((info.st_mode & 0xF03F) != wanted) return Error::other(refusal);
  return {};
}

}  // namespace

std::string dir_entry(const std::string& dir, const std::string& name) {
  return dir + "/" + name;
}

Status check_identity_dir(const std::string& dir) {
  return check_mode(dir, S_IFDIR, "identity directory must be a real owner-only directory");
}

Status check_owner_only_file(const std::string& path) {
  return check_mode(path, S_IFREG, "identity files must be regular owner-only files");
}

bool is_present(const std::string& path) {
  // stat follows links, unlike check_mode, so a dangling link counts as absent.
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

Result<SecretKey> load_wrapping_key(const std::string& dir) {
  const std::string path = dir_entry(dir, WRAPPING_KEY_FILE);
  PT_TRY(check_owner_only_file(path));
  // Opened as checked: a link or a FIFO swapped in after the check is refused.
  PT_ASSIGN_OR_RETURN(File file, open_file(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return Error::last_os();
  if (!S_ISREG(info.st_mode)) {
    return Error::other("identity files must be regular owner-only files");
  }
  // One byte past the key length is allowed so that a longer file shows up: 33 bytes read means
  // too long, not a truncated read.
  PT_ASSIGN_OR_RETURN(Bytes bytes, read_bounded(file.get(), WRAPPING_KEY_LEN + 1));
  file.reset();
  SecretKey key;
  // The copy happens only on the exact length, and the read buffer is wiped on both paths before
  // any refusal returns.
  const bool whole = bytes.size() == WRAPPING_KEY_LEN;
  if (whole) std::copy(bytes.begin(), bytes.end(), key.bytes().begin());
  crypto::wipe(bytes);
  if (!whole) return Error::other("invalid local wrapping key length");
  return key;
}

Result<File> create_wrapping_key(const std::string& dir, const Bytes32& key) {
  // O_EXCL makes creation fail when the file already exists, so an existing key is never
  // overwritten.
  PT_ASSIGN_OR_RETURN(
      File file, open_file(dir_entry(dir, WRAPPING_KEY_FILE), O_WRONLY | O_CREAT | O_EXCL, 0600));
  PT_TRY(write_all(file.get(), key));
  PT_TRY(fsync_file(file.get()));
  return file;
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

Status save_identity(const std::string& dir, const Bytes32& key, const IdentityState& state) {
  // The text holds the private signing key: wiped, and sized for the largest
  // state accepted so that it does not move while it is written.
  SecretText text(MAX_IDENTITY_STATE + 1);
  state.serialize(text.str());
  if (text.str().size() > MAX_IDENTITY_STATE) return Error::other("identity storage capacity");
  return snapshot::save(dir_entry(dir, IDENTITY_FILE), key, text.bytes());
}

Result<LocalIdentity> load_identity(const std::string& dir, const Bytes32& key) {
  const std::string path = dir_entry(dir, IDENTITY_FILE);
  PT_TRY(check_owner_only_file(path));
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return Error::last_os();
  // The size is refused before anything is read or unsealed, which bounds what load has to hold in
  // memory.
  if (static_cast<std::uint64_t>(info.st_size) > MAX_IDENTITY_FILE) {
    return Error::other("identity storage capacity");
  }
  PT_ASSIGN_OR_RETURN(const SecretBytes plaintext, snapshot::load(path, key));
  PT_ASSIGN_OR_RETURN(IdentityState state,
                      json::parse_all(as_text(plaintext), IdentityState::deserialize));

  if (state.version != IDENTITY_STATE_VERSION || state.public_key.size() != 32 ||
      state.values.size() > MAX_IDENTITY_ENTRIES ||
      (state.pending_package && state.pending_package->size() > MAX_PENDING_PACKAGE)) {
    return Error::other("invalid identity shape");
  }
  Bytes32 public_key{};
  std::copy(state.public_key.begin(), state.public_key.end(), public_key.begin());
  // The public key is checked as a strict key before any storage is built from the file.
  if (!is_strict_key(public_key)) return Error::other("invalid signing identity");

  auto map = state.values.take_map();
  // take_map yields nothing when a key appears twice, and that is refused rather than one pair
  // silently winning.
  if (!map) return Error::other("duplicate identity storage entry");

  LocalIdentity identity;
  identity.agent.provider = std::make_unique<mls::Provider>();
  identity.agent.storage().replace(std::move(*map));
  auto signer = mls::SignatureKeyPair::read(identity.agent.storage(), state.public_key,
                                            mls::SIGNATURE_SCHEME_ED25519);
  if (!signer) return Error::other("missing signing key");
  // The pair found in storage must carry the very public key the file names, so a file whose
  // stored pair was swapped is refused.
  if (signer->public_key != state.public_key) return Error::other("signing identity mismatch");
  identity.agent.signer = std::move(*signer);
  identity.agent.credential = basic_credential(identity.agent.signer);
  identity.pending_package = std::move(state.pending_package);
  return identity;
}

}  // namespace pt
