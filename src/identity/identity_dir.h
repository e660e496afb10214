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
#include "thread/agent.h"
#include "thread/governed.h"
#include "thread/saved.h"

namespace pt::json {
class Reader;
}

namespace pt {

inline constexpr std::size_t WRAPPING_KEY_LEN = 32;
inline constexpr std::uint8_t IDENTITY_STATE_VERSION = 1;
inline constexpr std::size_t MAX_IDENTITY_ENTRIES = 4096;
inline constexpr std::size_t MAX_PENDING_PACKAGE = 65'536;
// Largest JSON of an IdentityState, and largest sealed identity file.
inline constexpr std::size_t MAX_IDENTITY_STATE = 1'048'576;
inline constexpr std::size_t MAX_IDENTITY_FILE = 1'048'604;

inline constexpr const char* WRAPPING_KEY_FILE = "wrapping.key";
inline constexpr const char* IDENTITY_FILE = "identity.enc";

// DIR/name.
std::string dir_entry(const std::string& dir, const std::string& name);

// The directory itself (not a link to one), with no group or other bits.
TextStatus check_identity_dir(const std::string& dir);
// A regular file (not a link to one), with no group or other bits.
TextStatus check_owner_only_file(const std::string& path);
// stat(2) following links succeeds.
bool is_present(const std::string& path);

// The 32 raw bytes of DIR/wrapping.key, never read past its 33rd byte.
TextResult<Bytes32> load_wrapping_key(const std::string& dir);
// Creates DIR/wrapping.key (create-new, mode 0600) holding `key`, synced;
// the returned descriptor stays open until the caller drops it.
TextResult<File> create_wrapping_key(const std::string& dir, const Bytes32& key);

// The content of identity.enc.
struct IdentityState {
  std::uint8_t version = IDENTITY_STATE_VERSION;
  Bytes public_key;  // JSON key "public"
  StoragePairs values;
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
TextStatus save_identity(const std::string& dir, const Bytes32& key, const IdentityState& state);

// Reads, unseals and checks DIR/identity.enc.
TextResult<LocalIdentity> load_identity(const std::string& dir, const Bytes32& key);

}  // namespace pt
