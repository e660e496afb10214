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

// Every binding to the expected Thread and administrator and every count
// and size limit of a stored Checkpoint.
bool bindings_and_limits_hold(const Checkpoint& c, const Bytes32& administrator,
                              const Bytes32& thread) {
  const bool bound = c.administrator == administrator && c.mls.group.size() == thread.size() &&
                     std::equal(thread.begin(), thread.end(), c.mls.group.begin());
  return bound && c.changes.size() <= MAX_CHANGES &&
         c.mls.events.size() <= MAX_HISTORY_EVENTS && c.delivery.within_limits();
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
  json::write_bytes32_list(out, delivery.received_messages);
  json::write_key(out, "last_received");
  json::write_optional_bytes32(out, delivery.last_received);
  json::write_key(out, "pending_output");
  json::write_bytes_list(out, delivery.pending_output);
  json::write_key(out, "queued_messages");
  json::write_bytes_list(out, delivery.queued_messages);
  json::write_key(out, "queued_controls");
  json::write_bytes_list(out, delivery.queued_controls);
  json::write_key(out, "delivered");
  json::write_bytes32_list(out, delivery.delivered);
  json::write_key(out, "joined_welcome");
  json::write_optional_bytes32(out, delivery.joined_welcome);
  json::write_key(out, "outgoing_events");
  json::write_bytes32_list(out, delivery.outgoing_events);
  json::write_key(out, "undelivered_events");
  json::write_bytes32_list(out, delivery.undelivered_events);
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
      case 0: return reader.read(c.delivery.received_messages);
      case 1: return reader.read(c.delivery.last_received);
      case 2: return reader.read(c.delivery.pending_output);
      case 3: return reader.read(c.delivery.queued_messages);
      case 4: return reader.read(c.delivery.queued_controls);
      case 5: return reader.read(c.delivery.delivered);
      case 6: return reader.read(c.delivery.joined_welcome);
      case 7: return reader.read(c.delivery.outgoing_events);
      case 8: return reader.read(c.delivery.undelivered_events);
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

TextResult<SecretBytes> Governed::checkpoint_bytes() const {
  Checkpoint c;
  c.delivery = delivery;
  auto saved = export_saved(agent);
  if (!saved) return saved.error().text();
  c.mls = std::move(saved).take();
  c.administrator = administrator;
  c.changes = changes;
  SecretText text(snapshot::MAX_SNAPSHOT_BYTES + 1);
  c.serialize(text.str());
  return to_secret(text.bytes());
}

TextStatus Governed::save(const std::string& path, const Bytes32& key) const {
  PT_ASSIGN_OR_RETURN(const SecretBytes bytes, checkpoint_bytes());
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
  g.delivery = std::move(c.delivery);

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

std::string thread_path(const std::string& dir, const Bytes32& thread) {
  return (std::filesystem::path(dir) / (hex32(thread) + ".thread.enc")).string();
}

}  // namespace pt
