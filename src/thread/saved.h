// The stored form of an Agent: its Event history, its group id, the public key
// of its signer and every pair of its MLS key storage (private keys included:
// a Saved is kept in memory or inside a sealed file only). Export, checked
// restore, and the compact JSON writer and strict reader.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/bytes.h"
#include "common/result.h"
#include "membership/event.h"
#include "membership/strict.h"
#include "mls/provider.h"
#include "thread/agent.h"

namespace pt::json {
class Reader;
}

namespace pt {

// Most storage pairs a restore accepts.
inline constexpr std::size_t MAX_STORAGE_ENTRIES = 16'384;

using StoragePairs = std::vector<std::pair<Bytes, Bytes>>;

// Storage pairs whose values (private keys among them) are wiped when the
// list lets go of them: on destruction and before an assignment.
class SecretPairs : public StoragePairs {
 public:
  using StoragePairs::StoragePairs;
  SecretPairs() = default;
  SecretPairs(StoragePairs pairs) : StoragePairs(std::move(pairs)) {}  // NOLINT: takes over
  SecretPairs(const SecretPairs&) = default;
  SecretPairs(SecretPairs&&) noexcept = default;
  SecretPairs& operator=(const SecretPairs& other);
  SecretPairs& operator=(SecretPairs&& other) noexcept;
  ~SecretPairs() { wipe(); }

  // Wipes every value and empties the list.
  void wipe() noexcept;
  // Moves the pairs into a storage map and empties the list; nothing when a
  // key comes twice, with every value (moved or not) wiped.
  std::optional<mls::Storage::Map> take_map();
};

struct Saved {
  std::vector<Event> events;
  Bytes group;
  Bytes signer;
  SecretPairs values;

  // {"events":[…],"group":[…],"signer":[…],"values":[[key,value],…]}
  void serialize(std::string& out) const;
  // An object with the four members in any order, or an array of the four
  // values in field order.
  static Result<Saved> deserialize(json::Reader& reader);
};

// Writes the member "values" (with its leading ",") as a pair list.
void serialize_values_field(std::string& out, const StoragePairs& values);

// The Saved form of an agent that has a group ("missing group" without
// one); the agent is unchanged.
Result<Saved> export_saved(const Agent& agent);

// A working agent rebuilt from `saved` after checking its limits, every
// Event (binding, id, plain and strict signature, unique id, total size) and
// the storage (unique keys, the signer's key pair, the group).
Result<Agent> restore_saved(Saved saved);
// The same, with the Event authors' keys checked through `known` (shared
// with the rest of one restore).
Result<Agent> restore_saved(Saved saved, StrictKeys& known);

}  // namespace pt
