// The identity directory of one local member: the directory and file checks,
// the raw wrapping key that seals every other file, the sealed identity file
// with its record IdentityState, and the opened identity in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "common/bytes.h"
#include "common/file.h"
#include "common/result.h"
#include "common/secret.h"
#include "thread/agent.h"
#include "thread/snapshot.h"
#include "thread/saved.h"

namespace pt::json {
class Reader;
}

namespace pt {

// The raw key that seals the identity file and every Thread file.
inline constexpr std::size_t WRAPPING_KEY_LEN = 32;
inline constexpr std::uint8_t IDENTITY_STATE_VERSION = 1;
// Storage pairs accepted on load. An identity holds its signature key pair
// and, while a KeyPackage is pending, that package's private material: a few
// entries. The bound keeps a damaged or hostile file from making a load
// allocate without end.
inline constexpr std::size_t MAX_IDENTITY_ENTRIES = 4096;
// A pending KeyPackage accepted on load: the largest one the add action
// takes, so every package kept can still be admitted.
inline constexpr std::size_t MAX_PENDING_PACKAGE = 65'536;
// Largest JSON of an IdentityState: 1 MiB holds the few keys and the one
// KeyPackage above many times over, and bounds what is unsealed in memory.
inline constexpr std::size_t MAX_IDENTITY_STATE = 1'048'576;
// Largest sealed identity file: that JSON with its nonce and tag.
inline constexpr std::size_t MAX_IDENTITY_FILE = MAX_IDENTITY_STATE + snapshot::MIN_SEALED_BYTES;

inline constexpr const char* WRAPPING_KEY_FILE = "wrapping.key";
inline constexpr const char* IDENTITY_FILE = "identity.enc";

// DIR/name.
std::string dir_entry(const std::string& dir, const std::string& name);

// The directory itself (not a link to one), with no group or other bits.
Status check_identity_dir(const std::string& dir);
// A regular file (not a link to one), with no group or other bits.
Status check_owner_only_file(const std::string& path);
// stat(2) following links succeeds.
bool is_present(const std::string& path);

// The 32 raw bytes of DIR/wrapping.key, never read past its 33rd byte.
Result<SecretKey> load_wrapping_key(const std::string& dir);
// Creates DIR/wrapping.key (create-new, mode 0600) holding `key`, synced;
// the returned descriptor stays open until the caller drops it.
Result<File> create_wrapping_key(const std::string& dir, const Bytes32& key);

// The content of identity.enc.
struct IdentityState {
  std::uint8_t version = IDENTITY_STATE_VERSION;
  Bytes public_key;  // JSON key "public"
  SecretPairs values;  // the signing key pair and any pending package's keys
  std::optional<Bytes> pending_package;

  // {"version":1,"public":[…],"values":[[k,v],…],"pending_package":null|[…]}
  void serialize(std::string& out) const;
  // An object (pending_package may be missing) or an array of the four
  // values in field order.
  static Result<IdentityState> deserialize(json::Reader& reader);
};

// An opened identity: an Agent without group or history whose storage holds
// the pairs of the identity file, and the pending KeyPackage.
struct LocalIdentity {
  Agent agent;
  std::optional<Bytes> pending_package;
};

// version 1, the signer's public key, a copy of every storage pair and
// `pending_package`.
IdentityState build_identity_state(const Agent& agent, std::optional<Bytes> pending_package);

// Writes DIR/identity.enc atomically. The caller holds the identity lock
// and has cleared a stale pending file.
Status save_identity(const std::string& dir, const Bytes32& key, const IdentityState& state);

// Reads, unseals and checks DIR/identity.enc.
Result<LocalIdentity> load_identity(const std::string& dir, const Bytes32& key);

}  // namespace pt
