/*
 * Keeps one group's state in the provider's storage and rebuilds it from there. `group_key` and
 * `epoch_key` name the two entry kinds, and `read_entry` decodes either one, wiping the raw bytes
 * afterwards. `to_stored` and `from_stored` map the settings to their stored form and back.
 * `member_changes` and `past_member` record, and later replay, how membership differed in kept
 * past epochs. `make_state`, `save_state` and `trim_past` tie a decoded record and the current
 * epoch's keys to those entries.
 */
#include "mls/group_state.h"

#include <algorithm>

namespace pt::mls {
namespace {

constexpr std::string_view GROUP_PREFIX = "group/";
constexpr std::string_view EPOCH_PREFIX = "epoch/";

// Absent whenever the tree returns no leaf node for `leaf`, so a blank leaf and an occupied one
// always compare unequal.
std::optional<MemberKey> member_of(const RatchetTree& tree, LeafIndex leaf) {
  const LeafNode* node = tree.leaf_node(leaf);
  if (!node) return std::nullopt;
  return MemberKey{node->signature_key, node->credential};
}

// A missing key is an empty optional, not an error. Only a decoding failure is an error, and it
// gets the "stored group state: " context.
template <class T>
Result<std::optional<T>> read_entry(const Storage& storage, ByteView key) {
  std::optional<Bytes> stored = storage.get(key);
  if (!stored) return std::optional<T>();
  // The stored bytes hold secrets; they are wiped after decoding.
  const Secret bytes(std::move(*stored));
  auto value = decode_all<T>(bytes);
  if (!value) return value.error().context("stored group state: ");
  return std::optional<T>(std::move(value).take());
}

}  // namespace

// Booleans become the bytes 1 or 0 that StoredConfig holds.
StoredConfig to_stored(const GroupConfig& c) {
  return {static_cast<std::uint8_t>(c.encrypt_handshake ? 1 : 0),
          c.padding,
          c.max_past_epochs,
          c.resumption_psks,
          static_cast<std::uint8_t>(c.ratchet_tree_extension ? 1 : 0),
          c.out_of_order_tolerance,
          c.maximum_forward_distance};
}

// Any nonzero stored byte reads as true.
GroupConfig from_stored(const StoredConfig& s) {
  GroupConfig c;
  c.encrypt_handshake = s.encrypt_handshake != 0;
  c.padding = s.padding;
  c.max_past_epochs = s.max_past_epochs;
  c.resumption_psks = s.resumption_psks;
  c.ratchet_tree_extension = s.ratchet_tree_extension != 0;
  c.out_of_order_tolerance = s.out_of_order_tolerance;
  c.maximum_forward_distance = s.maximum_forward_distance;
  return c;
}

std::vector<MemberChange> member_changes(const RatchetTree& older, const RatchetTree& newer) {
  std::vector<MemberChange> out;
  // Taking the wider leaf count also compares leaves that exist in only one tree. For example,
  // with 4 leaves before and 6 after, leaves 4 and 5 are recorded with an absent member, meaning
  // blank in `older`.
  const std::uint32_t width = std::max(older.leaf_count(), newer.leaf_count());
  for (std::uint32_t i = 0; i < width; ++i) {
    const LeafIndex leaf(i);
    std::optional<MemberKey> before = member_of(older, leaf);
    // The entry keeps the older member, so applying the changes to `newer` gives back `older`.
    if (before != member_of(newer, leaf)) out.push_back({leaf, std::move(before)});
  }
  return out;
}

std::optional<MemberKey> past_member(const std::vector<PastEpoch>& past, std::size_t index,
                                     const RatchetTree& current, LeafIndex leaf) {
  // Counts i down from `index` to 0 without unsigned wraparound, walking from past[index] toward
  // the newest past epoch. The first change found for the leaf gives its member. For example, with
  // index 2 it checks past[2], then past[1], then past[0], and falls back to the current tree.
  // `index` must be below past.size().
  for (std::size_t i = index + 1; i-- > 0;) {
    for (const MemberChange& change : past[i].changes) {
      if (change.leaf == leaf) return change.member;
    }
  }
  return member_of(current, leaf);
}

Bytes group_key(ByteView group_id) {
  Bytes key = to_bytes(GROUP_PREFIX);
  append(key, group_id);
  return key;
}

Bytes epoch_key(ByteView group_id, std::uint64_t epoch) {
  Bytes key = to_bytes(EPOCH_PREFIX);
  // The epoch is a fixed 8 bytes, big-endian, so the group id that follows it can have any length.
  put_u64_be(key, epoch);
  append(key, group_id);
  return key;
}

Result<std::optional<GroupRecord>> read_group_record(const Storage& storage, ByteView group_id) {
  return read_entry<GroupRecord>(storage, group_key(group_id));
}

Status write_group_record(Storage& storage, const GroupRecord& record) {
  PT_ASSIGN_OR_RETURN(Bytes value, encode(record));
  // Keyed by the record's own current group id, the same key `read_group_record` builds.
  storage.put(group_key(record.current.context.group_id), std::move(value));
  return {};
}

Result<std::optional<EpochKeys>> read_epoch_keys(const Storage& storage, ByteView group_id,
                                                 std::uint64_t epoch) {
  return read_entry<EpochKeys>(storage, epoch_key(group_id, epoch));
}

Status write_epoch_keys(Storage& storage, const EpochKeys& keys) {
  PT_ASSIGN_OR_RETURN(Bytes value, encode(keys));
  storage.put(epoch_key(keys.context.group_id, keys.context.epoch), std::move(value));
  return {};
}

void erase_epoch_keys(Storage& storage, ByteView group_id, std::uint64_t epoch) {
  storage.erase(epoch_key(group_id, epoch));
}

RatchetLimits limits_of(const GroupConfig& config) {
  return {config.out_of_order_tolerance, config.maximum_forward_distance};
}

std::unique_ptr<GroupState> make_state(GroupRecord record, EpochKeys keys) {
  auto s = std::make_unique<GroupState>();
  s->config = from_stored(record.config);
  s->record = std::move(record);
  s->keys = std::move(keys);
  // The ratchet limits come from the settings each time a state is made, so a state rebuilt from
  // storage uses the current configuration.
  s->keys.secret_tree.set_limits(limits_of(s->config));
  return s;
}

Status save_state(Provider& provider, const GroupState& s) {
  // The record is written only after the epoch keys were written without error; the first failure
  // is returned.
  PT_TRY(write_epoch_keys(provider.storage(), s.keys));
  return write_group_record(provider.storage(), s.record);
}

void trim_past(Provider& provider, GroupState& s) {
  auto& past = s.record.past;
  // `past` is newest first, so back() is the oldest epoch. For example, with 5 kept epochs and
  // max_past_epochs 3, the two oldest are dropped along with their EpochKeys entries. With 0,
  // every past epoch is dropped.
  while (past.size() > s.config.max_past_epochs) {
    erase_epoch_keys(provider.storage(), s.group_id(), past.back().epoch);
    past.pop_back();
  }
}

}  // namespace pt::mls
