/*
 * Turns a governed Thread into a Checkpoint (its delivery book, the exported MLS state, the
 * administrator and the change log), writes it as JSON into a secret text buffer and seals that to
 * a file through snapshot. Restoring reverses this. The sealed file is loaded and parsed whole,
 * and its bindings and limits are checked. The change log is then replayed into a Membership and
 * the Agent is rebuilt. Last, the MLS roster and epoch must agree with that Membership. persist is
 * save with failure routed through fence, and check_roster is the shared test that group members
 * equal the authorized membership.
 */
#include <algorithm>
#include <array>
#include <filesystem>
#include <string_view>
#include <utility>

#include "common/json_reader.h"
#include "common/json_record.h"
#include "membership/check_memo.h"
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
  // The stored group id must equal the Thread id byte for byte; the size is compared first so
  // std::equal never reads past a shorter group id.
  const bool bound = c.administrator == administrator && c.mls.group.size() == thread.size() &&
                     std::equal(thread.begin(), thread.end(), c.mls.group.begin());
  // Checked before any replay, so an oversized file is refused before keys are verified or the MLS
  // state is rebuilt.
  return bound && c.changes.size() <= MAX_CHANGES &&
         c.mls.events.size() <= MAX_HISTORY_EVENTS && c.delivery.within_limits();
}

}  // namespace

// The participant's settings, keeping the secrets of the past epochs.
mls::GroupConfig thread_mls_config() {
  mls::GroupConfig config = participant_config();
  // participant_config keeps no past-epoch secrets; a Thread keeps PAST_EPOCHS of them, so the MLS
  // group can still open messages of recent earlier epochs.
  config.max_past_epochs = PAST_EPOCHS;
  return config;
}

void Checkpoint::serialize(std::string& out) const { CHECKPOINT.write(out, *this); }

Result<Checkpoint> Checkpoint::deserialize(json::Reader& reader) { return CHECKPOINT.read(reader); }

Status Governed::write_checkpoint(SecretText& text) const {
  Checkpoint c;
  c.delivery = delivery;
  // When the MLS state cannot be exported, nothing has been written to `text` yet.
  PT_ASSIGN_OR_RETURN(c.mls, export_saved(agent));
  c.administrator = administrator;
  c.changes = changes;
  c.serialize(text.str());
  return {};
}

Result<SecretBytes> Governed::checkpoint_bytes() const {
  SecretText text(snapshot::MAX_SNAPSHOT_BYTES + 1);
  PT_TRY(write_checkpoint(text));
  return to_secret(text.bytes());
}

Status Governed::save(const std::string& path, const Bytes32& key) const {
  // Sealed from the text as written: no copy of the plaintext is made.
  SecretText text(snapshot::MAX_SNAPSHOT_BYTES + 1);
  PT_TRY(write_checkpoint(text));
  return snapshot::save(path, key, text.bytes());
}

Status Governed::persist(const std::string& path, const Bytes32& key) {
  auto saved = save(path, key);
  // A failed save is handed to fence with this Thread, and fence's result is what the caller sees.
  if (!saved) return fence(*this, std::move(saved).error());
  return {};
}

Result<Governed> Governed::restore(const std::string& path, const Bytes32& key,
                                   const Bytes32& administrator, const Bytes32& thread) {
  // A wrong key or an unreadable file fails here, with snapshot's error unchanged.
  PT_ASSIGN_OR_RETURN(const SecretBytes plaintext, snapshot::load(path, key));
  // parse_all requires the whole plaintext to be exactly one Checkpoint; trailing data fails.
  PT_ASSIGN_OR_RETURN(Checkpoint c, json::parse_all(as_text(plaintext), Checkpoint::deserialize));
  if (!bindings_and_limits_hold(c, administrator, thread)) {
    // One error for every binding or limit, without saying which failed.
    return Error::other("checkpoint binding or limit");
  }

  // Each distinct key is checked once for the whole restore: the
  // administrator signs every add and remove, and members sign Events. The
  // log's replay and the Events' checks come from this process's memos when
  // they passed before on identical bytes.
  StrictKeys known;
  // `known` is filled by the replay and passed on to restore_saved, so a key verified for a Change
  // is not verified again for an Event.
  PT_ASSIGN_OR_RETURN(Membership membership,
                      LogMemo::process().replay(thread, administrator, c.changes, known));
  // c.mls is moved away here, while c.changes and c.delivery are still moved later, after the
  // replay that read the changes.
  PT_ASSIGN_OR_RETURN(Agent agent, restore_saved(std::move(c.mls), known));

  Governed g;
  g.agent = std::move(agent);
  g.membership = std::move(membership);
  g.administrator = administrator;
  g.changes = std::move(c.changes);
  g.delivery = std::move(c.delivery);

  // Runs after the group is in place, because check_roster first refuses a Governed without a
  // group.
  PT_TRY(check_roster(g, g.membership.members));
  // Only an active group is held to the membership revision; a group that is no longer active is
  // left at whatever epoch it reached.
  if (g.agent.group->is_active() && g.agent.group->epoch() != g.membership.revision) {
    return Error::other("epoch/history mismatch");
  }
  return g;
}

Status check_roster(const Governed& governed, const std::vector<Bytes32>& members) {
  if (!governed.agent.group) return Error::other("missing group");
  const mls::Group& group = *governed.agent.group;
  const Bytes& own = governed.agent.signer.public_key;
  // A group that is no longer active must not still have the local identity in the authorized
  // membership; checked only when the own key is 32 bytes.
  if (!group.is_active() && own.size() == 32) {
    Bytes32 own_key{};
    std::copy(own.begin(), own.end(), own_key.begin());
    if (find_member(members, own_key).found) {
      return Error::other("inactive MLS group still authorizes local member");
    }
  }
  std::vector<Bytes32> roster;
  for (const mls::Member& member : group.members()) {
    if (member.signature_key.size() != 32) return Error::other("key length");
    // A basic credential carries the signature key as its identity, so any other credential data
    // is refused.
    if (member.credential.data != member.signature_key) {
      return Error::other("credential/key mismatch");
    }
    Bytes32 key{};
    std::copy(member.signature_key.begin(), member.signature_key.end(), key.begin());
    roster.push_back(key);
  }
  // The roster is sorted but `members` is not, so it must already be sorted and free of
  // duplicates: roster {B, A} becomes {A, B} and matches members {A, B}, but not {B, A}.
  std::sort(roster.begin(), roster.end());
  if (roster != members) return Error::other("MLS roster does not match authorized membership");
  return {};
}

std::string thread_path(const std::string& dir, const Bytes32& thread) {
  // The file name is the Thread id in hex with ".thread.enc", inside `dir`.
  return (std::filesystem::path(dir) / (hex32(thread) + ".thread.enc")).string();
}

}  // namespace pt
