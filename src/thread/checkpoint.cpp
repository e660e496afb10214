#include <algorithm>
#include <array>
#include <filesystem>
#include <string_view>
#include <utility>

#include "common/json_reader.h"
#include "common/json_writer.h"
#include "thread/governed.h"
#include "thread/rollback.h"
#include "thread/snapshot.h"

namespace pt {
namespace {

constexpr std::array<std::string_view, 12> CHECKPOINT_FIELDS = {
    "received_messages", "last_received",      "pending_output", "queued_messages",
    "queued_controls",   "delivered",          "joined_welcome", "outgoing_events",
    "undelivered_events", "mls",               "administrator",  "changes"};

constexpr std::uint64_t bit(std::size_t field) { return std::uint64_t{1} << field; }

// Absent in the object form: the digests read as null, the lists as empty.
constexpr std::uint64_t OPTIONAL_FIELDS = bit(1) | bit(3) | bit(4) | bit(6) | bit(7) | bit(8);

constexpr json::RecordSpec CHECKPOINT_RECORD{"Checkpoint", CHECKPOINT_FIELDS, OPTIONAL_FIELDS};

bool all_within(const std::vector<Bytes>& packets, std::size_t limit) {
  return std::all_of(packets.begin(), packets.end(),
                     [&](const Bytes& p) { return p.size() <= limit; });
}

// Every binding to the expected Thread and administrator and every count
// and size limit of a stored Checkpoint.
bool bindings_and_limits_hold(const Checkpoint& c, const Bytes32& administrator,
                              const Bytes32& thread) {
  const bool bound = c.administrator == administrator && c.mls.group.size() == thread.size() &&
                     std::equal(thread.begin(), thread.end(), c.mls.group.begin());
  const bool counts = c.changes.size() <= MAX_CHANGES &&
                      c.received_messages.size() <= MAX_RECEIVED_MESSAGES &&
                      c.mls.events.size() <= MAX_HISTORY_EVENTS &&
                      c.queued_messages.size() <= MAX_QUEUED_MESSAGES_STORED &&
                      c.queued_controls.size() <= MAX_QUEUED_CONTROLS &&
                      c.outgoing_events.size() <= MAX_OUTGOING_EVENT_IDS &&
                      c.undelivered_events.size() <= MAX_OUTGOING_EVENT_IDS &&
                      c.delivered.size() <= MAX_DELIVERED &&
                      c.pending_output.size() <= MAX_PENDING_OUTPUT;
  const bool queues_behind_batch =
      !c.pending_output.empty() || (c.queued_messages.empty() && c.queued_controls.empty());
  const bool sizes = all_within(c.pending_output, MAX_WIRE_BYTES) &&
                     all_within(c.queued_messages, MAX_WIRE_BYTES) &&
                     all_within(c.queued_controls, MAX_WIRE_BYTES) &&
                     outgoing_bytes(c.pending_output, c.queued_messages, c.queued_controls) <=
                         MAX_OUTGOING_BYTES;
  return bound && counts && queues_behind_batch && sizes;
}

}  // namespace

// The participant's settings, keeping the secrets of the past epochs.
mls::GroupConfig thread_mls_config() {
  mls::GroupConfig config = participant_config();
  config.max_past_epochs = PAST_EPOCHS;
  return config;
}

void Checkpoint::serialize(std::string& out) const {
  out += '{';
  json::write_key(out, "received_messages", true);
  json::write_bytes32_list(out, received_messages);
  json::write_key(out, "last_received");
  json::write_optional_bytes32(out, last_received);
  json::write_key(out, "pending_output");
  json::write_bytes_list(out, pending_output);
  json::write_key(out, "queued_messages");
  json::write_bytes_list(out, queued_messages);
  json::write_key(out, "queued_controls");
  json::write_bytes_list(out, queued_controls);
  json::write_key(out, "delivered");
  json::write_bytes32_list(out, delivered);
  json::write_key(out, "joined_welcome");
  json::write_optional_bytes32(out, joined_welcome);
  json::write_key(out, "outgoing_events");
  json::write_bytes32_list(out, outgoing_events);
  json::write_key(out, "undelivered_events");
  json::write_bytes32_list(out, undelivered_events);
  json::write_key(out, "mls");
  mls.serialize(out);
  json::write_key(out, "administrator");
  json::write_bytes32(out, administrator);
  json::write_key(out, "changes");
  serialize_changes(changes, out);
  out += '}';
}

Result<Checkpoint> Checkpoint::deserialize(json::Reader& reader) {
  Checkpoint c;
  PT_TRY(reader.read_record(CHECKPOINT_RECORD, [&](std::size_t field) -> Status {
    switch (field) {
      case 0: return reader.read(c.received_messages);
      case 1: return reader.read(c.last_received);
      case 2: return reader.read(c.pending_output);
      case 3: return reader.read(c.queued_messages);
      case 4: return reader.read(c.queued_controls);
      case 5: return reader.read(c.delivered);
      case 6: return reader.read(c.joined_welcome);
      case 7: return reader.read(c.outgoing_events);
      case 8: return reader.read(c.undelivered_events);
      case 9: {
        PT_ASSIGN_OR_RETURN(c.mls, Saved::deserialize(reader));
        return {};
      }
      case 10: return reader.read(c.administrator);
      default: return reader.read_list(c.changes, Change::deserialize);
    }
  }));
  return c;
}

TextResult<Bytes> Governed::checkpoint_bytes() const {
  Checkpoint c;
  c.received_messages = received_messages;
  c.last_received = last_received;
  c.pending_output = pending_output;
  c.queued_messages = queued_messages;
  c.queued_controls = queued_controls;
  c.delivered = delivered;
  c.joined_welcome = joined_welcome;
  c.outgoing_events = outgoing_events;
  c.undelivered_events = undelivered_events;
  c.mls = export_saved(agent);
  c.administrator = administrator;
  c.changes = changes;
  std::string text;
  c.serialize(text);
  return to_bytes(text);
}

TextStatus Governed::save(const std::string& path, const Bytes32& key) const {
  PT_ASSIGN_OR_RETURN(Bytes bytes, checkpoint_bytes());
  auto saved = snapshot::save(path, key, bytes);
  if (!saved) return saved.error().text();
  return {};
}

TextStatus Governed::persist(const std::string& path, const Bytes32& key) {
  auto saved = save(path, key);
  if (!saved) return fence(*this, std::move(saved).error());
  return {};
}

TextResult<Governed> Governed::restore(const std::string& path, const Bytes32& key,
                                       const Bytes32& administrator, const Bytes32& thread) {
  auto plaintext = snapshot::load(path, key);
  if (!plaintext) return plaintext.error().text();
  auto read = json::parse_all(as_text(*plaintext), Checkpoint::deserialize);
  if (!read) return error_text(read.error());
  Checkpoint c = std::move(read).take();
  if (!bindings_and_limits_hold(c, administrator, thread)) {
    return std::string("checkpoint binding or limit");
  }

  // Each distinct key is checked once for the whole restore: the
  // administrator signs every add and remove, and members sign Events.
  StrictKeys known;
  auto membership = genesis(thread, administrator, known);
  if (!membership) return error_text(membership.error());
  for (const Change& change : c.changes) {
    membership = apply_change(*membership, change, known);
    if (!membership) return error_text(membership.error());
  }
  auto agent = restore_saved(std::move(c.mls), known);
  if (!agent) return std::move(agent).error();

  Governed g;
  g.agent = std::move(agent).take();
  g.membership = std::move(membership).take();
  g.administrator = administrator;
  g.changes = std::move(c.changes);
  g.received_messages = std::move(c.received_messages);
  g.last_received = c.last_received;
  g.pending_output = std::move(c.pending_output);
  g.queued_messages = std::move(c.queued_messages);
  g.queued_controls = std::move(c.queued_controls);
  g.delivered = std::move(c.delivered);
  g.joined_welcome = c.joined_welcome;
  g.outgoing_events = std::move(c.outgoing_events);
  g.undelivered_events = std::move(c.undelivered_events);

  PT_TRY(check_roster(g, g.membership.members));
  if (g.agent.group->is_active() && g.agent.group->epoch() != g.membership.revision) {
    return std::string("epoch/history mismatch");
  }
  return g;
}

TextStatus check_roster(const Governed& governed, const std::vector<Bytes32>& members) {
  if (!governed.agent.group) return std::string("missing group");
  const mls::Group& group = *governed.agent.group;
  const Bytes& own = governed.agent.signer.public_key;
  if (!group.is_active() && own.size() == 32) {
    Bytes32 own_key{};
    std::copy(own.begin(), own.end(), own_key.begin());
    if (find_member(members, own_key).found) {
      return std::string("inactive MLS group still authorizes local member");
    }
  }
  std::vector<Bytes32> roster;
  for (const mls::Member& member : group.members()) {
    if (member.signature_key.size() != 32) return std::string("key length");
    if (member.credential.data != member.signature_key) {
      return std::string("credential/key mismatch");
    }
    Bytes32 key{};
    std::copy(member.signature_key.begin(), member.signature_key.end(), key.begin());
    roster.push_back(key);
  }
  std::sort(roster.begin(), roster.end());
  if (roster != members) return std::string("MLS roster does not match authorized membership");
  return {};
}

std::uint64_t queued_bytes(const std::vector<Bytes>& pending, const std::vector<Bytes>& queued) {
  std::uint64_t total = 0;
  for (const Bytes& p : pending) total += p.size();
  for (const Bytes& q : queued) total += q.size();
  return total;
}

std::uint64_t outgoing_bytes(const std::vector<Bytes>& pending, const std::vector<Bytes>& queued,
                             const std::vector<Bytes>& controls) {
  std::uint64_t total = queued_bytes(pending, queued);
  for (const Bytes& c : controls) total += c.size();
  return total;
}

std::string thread_path(const std::string& dir, const Bytes32& thread) {
  return (std::filesystem::path(dir) / (hex32(thread) + ".thread.enc")).string();
}

}  // namespace pt
