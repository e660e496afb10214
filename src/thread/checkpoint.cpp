#include <algorithm>
#include <array>
#include <filesystem>
#include <string_view>
#include <utility>

#include "common/json_reader.h"
#include "common/json_record.h"
#include "thread/governed.h"
#include "thread/rollback.h"
#include "thread/snapshot.h"

namespace pt {
namespace {

// The nine delivery fields are listed among the Checkpoint's own. Absent in
// the object form, the optional digests read as null and the lists as empty.
constexpr auto CHECKPOINT = json::record<Checkpoint>(
    "Checkpoint",
    json::part_field("received_messages", &Checkpoint::delivery, &DeliveryBook::received_messages),
    json::optional_part_field("last_received", &Checkpoint::delivery, &DeliveryBook::last_received),
    json::part_field("pending_output", &Checkpoint::delivery, &DeliveryBook::pending_output),
    json::optional_part_field("queued_messages", &Checkpoint::delivery,
                              &DeliveryBook::queued_messages),
    json::optional_part_field("queued_controls", &Checkpoint::delivery,
                              &DeliveryBook::queued_controls),
    json::part_field("delivered", &Checkpoint::delivery, &DeliveryBook::delivered),
    json::optional_part_field("joined_welcome", &Checkpoint::delivery,
                              &DeliveryBook::joined_welcome),
    json::optional_part_field("outgoing_events", &Checkpoint::delivery,
                              &DeliveryBook::outgoing_events),
    json::optional_part_field("undelivered_events", &Checkpoint::delivery,
                              &DeliveryBook::undelivered_events),
    json::field("mls", &Checkpoint::mls), json::field("administrator", &Checkpoint::administrator),
    json::field("changes", &Checkpoint::changes));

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

void Checkpoint::serialize(std::string& out) const { CHECKPOINT.write(out, *this); }

Result<Checkpoint> Checkpoint::deserialize(json::Reader& reader) { return CHECKPOINT.read(reader); }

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
