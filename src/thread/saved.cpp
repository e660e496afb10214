/*
 * Converts an Agent to and from its Saved form. Export copies the history, the group id, the
 * signer's public key and the storage pairs. Restore first checks the size limits, then verifies
 * every Event, then moves the storage pairs into a map (wiping the list), reads the signer and the
 * group back from that storage, and assembles the Agent. SecretPairs wipes its values whenever it
 * releases them.
 */
#include "thread/saved.h"

#include <algorithm>
#include <set>

#include "common/json_reader.h"
#include "common/json_record.h"
#include "common/json_writer.h"
#include "common/secret.h"
#include "membership/check_memo.h"
#include "membership/strict.h"

namespace pt {
namespace {

// The field order here is also the element order of the array form the reader accepts.
constexpr auto SAVED = json::record<Saved>(
    "Saved", json::field("events", &Saved::events), json::field("group", &Saved::group),
    json::field("signer", &Saved::signer),
    json::field("values", &Saved::values));

// The Thread id a saved group id stands for.
Bytes32 thread_id_of(ByteView v) {
  // The input must be at most 32 bytes; restore_saved checks that the group id is exactly 32
  // before calling this.
  Bytes32 out{};
  std::copy(v.begin(), v.end(), out.begin());
  return out;
}

// Every Event bound to `thread`, with a good id and signature (plain and
// strict), no id twice and at most MAX_HISTORY_BYTES of JSON together; gives
// that JSON length.
Result<std::size_t> check_events(const std::vector<Event>& events, const Bytes32& thread,
                                 StrictKeys& known) {
  // Every answer the walk reads is there: they reach the first refusal.
  std::vector<Result<const char*>> answers = EventMemo::process().verify_all(events, thread, known);
  std::set<Bytes32> ids;
  std::size_t total = 0;
  for (std::size_t i = 0; i < events.size(); ++i) {
    const Event& event = events[i];
    // answers[i] belongs to events[i]. An error result is passed up as it is, and a non-null
    // string is the refusal reason.
    PT_ASSIGN_OR_RETURN(const char* refused, std::move(answers[i]));
    if (refused) return Error::other(refused);
    // A repeated event id is refused, even when both copies verified on their own.
    if (!ids.insert(event.id).second) return Error::other("duplicate saved Event");
    total += event.to_compact().size();
  }
  if (total > MAX_HISTORY_BYTES) return Error::other("saved history size");
  // The size limit is checked after the loop, so every event has been verified or refused before
  // an oversized history is reported.
  return total;
}

}  // namespace

// Only the values are cleansed; the keys are released unwiped.
void SecretPairs::wipe() noexcept {
  for (auto& pair : *this) cleanse(pair.second.data(), pair.second.size());
  clear();
}

// Stops at the first repeated key. wipe() then cleanses what stays in the list, including the
// duplicate's own value, which try_emplace did not move. The values already moved are cleansed in
// the map as well. For example, with pairs (k1,v1), (k2,v2), (k1,v3), v3 is wiped in the list, v1
// and v2 are wiped in the map, and the result is empty.
std::optional<mls::Storage::Map> SecretPairs::take_map() {
  mls::Storage::Map map;
  bool unique = true;
  for (auto& [key, value] : *this) {
    // try_emplace leaves key and value where they are when the key is taken.
    if (!map.try_emplace(std::move(key), std::move(value)).second) {
      unique = false;
      break;
    }
  }
  wipe();
  if (unique) return map;
  for (auto& entry : map) cleanse(entry.second.data(), entry.second.size());
  return std::nullopt;
}

// Both assignments wipe the old values before taking over the new ones, so no old secret survives
// the assignment.
SecretPairs& SecretPairs::operator=(const SecretPairs& other) {
  if (this != &other) {
    wipe();
    StoragePairs::operator=(other);
  }
  return *this;
}

SecretPairs& SecretPairs::operator=(SecretPairs&& other) noexcept {
  if (this != &other) {
    wipe();
    StoragePairs::operator=(std::move(other));
  }
  return *this;
}

void serialize_values_field(std::string& out, const StoragePairs& values) {
  json::write_key(out, "values");
  json::write_pair_list(out, values);
}

void Saved::serialize(std::string& out) const { SAVED.write(out, *this); }

Result<Saved> Saved::deserialize(json::Reader& reader) { return SAVED.read(reader); }

// The storage pairs are copied, so the Saved and the agent hold separate copies of the private
// keys.
Result<Saved> export_saved(const Agent& agent) {
  if (!agent.group) return Error::other("missing group");
  Saved saved;
  saved.events = agent.history;
  saved.group = to_bytes(agent.group->group_id());
  saved.signer = agent.signer.public_key;
  saved.values = agent.storage().pairs();
  return saved;
}

Result<Agent> restore_saved(Saved saved) {
  StrictKeys known;
  return restore_saved(std::move(saved), known);
}

Result<Agent> restore_saved(Saved saved, StrictKeys& known) {
  // Cheap size limits are checked before any signature work.
  if (saved.group.size() != 32 || saved.signer.size() != 32 ||
      saved.events.size() > MAX_HISTORY_EVENTS || saved.values.size() > MAX_STORAGE_ENTRIES) {
    return Error::other("saved state limits");
  }
  PT_ASSIGN_OR_RETURN(const std::size_t events,
                      check_events(saved.events, thread_id_of(saved.group), known));

  // take_map empties saved.values whether it succeeds or not.
  auto map = saved.values.take_map();
  if (!map) return Error::other("duplicate storage key");

  Agent agent;
  agent.provider = std::make_unique<mls::Provider>();
  agent.storage().replace(std::move(*map));
  auto signer =
      mls::SignatureKeyPair::read(agent.storage(), saved.signer, mls::SIGNATURE_SCHEME_ED25519);
  if (!signer) return Error::other("missing signer");
  agent.signer = std::move(*signer);
  agent.credential = basic_credential(agent.signer);

  auto group = mls::Group::load(*agent.provider, saved.group);
  if (!group) return group.error().context("group restore: ");
  // Loading can succeed and still find no group under that id.
  if (!group->has_value()) return Error::other("missing group");
  agent.group = std::move(**group);
  agent.history = std::move(saved.events);
  if (!agent.history.empty()) {
    // A non-empty history records its count, its total JSON length from check_events and its last
    // id; an empty one keeps the default.
    agent.history_length = {agent.history.size(), events, agent.history.back().id};
  }
  return agent;
}

}  // namespace pt
