// Durable membership changes of a governed Thread: the checks every change
// passes, the administrator's commits (add, remove, approved leave), the
// member's side that applies each received commit once, and the
// re-encryption of the own unsent messages for a new epoch.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "common/crypto.h"
#include "mls/codec.h"
#include "thread/governed.h"
#include "thread/rollback.h"

namespace pt {
namespace {

// Refusal text for a fenced Thread, whose memory is ahead of its file.
constexpr char STORAGE_FAILURE[] = "storage failure; reopen required";
constexpr std::string_view COMMIT_RECEIPT_LABEL = "TavixNet/MLSCommitReceipt/v1";

Bytes head_bytes(const Membership& membership) {
  return Bytes(membership.head.begin(), membership.head.end());
}

bool equals_key(ByteView value, const Bytes32& key) {
  return value.size() == key.size() && std::equal(value.begin(), value.end(), key.begin());
}

// Any action other than add counts as a removal.
bool is_removal(const Change& change) { return change.action != ChangeAction::add; }

// Steps of a removal commit after the rollback copy was taken.
Result<Bytes> make_removal(Governed& governed, const Change& change, const Membership& next) {
  Agent& agent = governed.agent;
  std::optional<mls::LeafIndex> leaf;
  // The first MLS member whose signature key equals the removed member's key gives the leaf to
  // remove.
  for (const mls::Member& member : agent.group->members()) {
    if (equals_key(member.signature_key, change.member)) {
      leaf = member.index;
      break;
    }
  }
  if (!leaf) return Error::other("not in MLS roster");
  // The next membership head is bound as authenticated data, which take_commit checks on the
  // receiving side.
  agent.group->set_aad(head_bytes(next));
  auto output = agent.group->remove_members(*agent.provider, agent.signer, {*leaf});
  if (!output) return output.error().context("remove: ");
  // A failure after this merge is undone by the rollback copy in change_group.
  auto merged = agent.group->merge_pending_commit(*agent.provider);
  if (!merged) return merged.error().context("merge: ");
  auto commit = mls::encode(output->commit);
  if (!commit) return commit.error().context("encode: ");
  PT_TRY(check_roster(governed, next.members));
  return std::move(commit).take();
}

// Steps of receiving a commit after the rollback copy was taken.
Status take_commit(Governed& governed, ByteView wire, const Membership& next) {
  Agent& agent = governed.agent;
  PT_ASSIGN_OR_RETURN(mls::ProtocolMessage message, decode_packet(wire, "decode: ", "type: "));
  auto processed = agent.group->process_message(*agent.provider, message);
  if (!processed) return processed.error().context("process: ");
  // The commit must carry the next membership head and come from the administrator's credential;
  // both are checked before the message kind.
  if (!equals_key(processed->authenticated_data, next.head) ||
      !equals_key(processed->sender_credential.data, governed.administrator)) {
    return Error::other("commit authorization binding");
  }
  if (processed->kind != mls::ProcessedMessage::Kind::staged_commit || !processed->staged_commit) {
    return Error::other("expected commit");
  }
  // The roster check runs after the merge, so a mismatch is undone by change_group's rollback.
  auto merged = agent.group->merge_staged_commit(*agent.provider, *processed->staged_commit);
  if (!merged) return merged.error().context("merge: ");
  return check_roster(governed, next.members);
}

// Runs `step`, the group's part of `change`, under a rollback copy of the
// agent; only when it succeeds does the Thread take the next membership and
// log the change.
template <class Step>
auto change_group(Governed& governed, const Change& change, Membership next, Step step)
    -> decltype(step(next)) {
  if (!governed.agent.group) return Error::other("missing group");
  PT_ASSIGN_OR_RETURN(const Saved copy, rollback_copy(governed.agent));
  auto result = step(next);
  if (!result) return roll_back(governed.agent, copy, std::move(result).error());
  governed.delivery.last_received.reset();
  governed.membership = std::move(next);
  // The Change is logged only after the step succeeded, together with the membership it produced.
  governed.changes.push_back(change);
  return result;
}

// The first Event of the history with `id` written by the own key.
const Event* owned_event(const Agent& agent, const Bytes32& id) {
  for (const Event& event : agent.history) {
    // An Event with a matching id but another author is skipped.
    if (event.id == id && equals_key(agent.signer.public_key, event.author)) return &event;
  }
  return nullptr;
}

}  // namespace

// The receipt key hashes the label, a zero byte, a 4-byte big-endian length of the Change JSON,
// that JSON and the commit wire bytes. For a 300-byte JSON the length bytes are 00 00 01 2C. The
// length prefix keeps the split between Change and wire unambiguous; the reserve's 5 covers the
// zero byte and the length.
Result<Bytes32> commit_receipt_key(const Change& change, ByteView wire) {
  const std::string text = change.to_compact();
  if (text.size() > MAX_CHANGE_JSON) return Error::other("change too large");
  Bytes input;
  input.reserve(COMMIT_RECEIPT_LABEL.size() + 5 + text.size() + wire.size());
  input.insert(input.end(), COMMIT_RECEIPT_LABEL.begin(), COMMIT_RECEIPT_LABEL.end());
  input.push_back(0);
  const auto length = static_cast<std::uint32_t>(text.size());
  for (int shift = 24; shift >= 0; shift -= 8) {
    input.push_back(static_cast<std::uint8_t>(length >> shift));
  }
  input.insert(input.end(), text.begin(), text.end());
  input.insert(input.end(), wire.begin(), wire.end());
  return crypto::sha256(input);
}

Result<Membership> Governed::preview(const Change& change) const {
  if (fenced) return Error::other(STORAGE_FAILURE);
  if (changes.size() >= MAX_CHANGES) return Error::other("membership history capacity");
  // apply_change computes the next membership without changing this one.
  return apply_change(membership, change);
}

Result<bool> Governed::pending_is_message() const { return delivery.pending_is_message(); }

Result<std::optional<Change>> Governed::pending_change() const {
  // No pending batch, or one whose first packet is not a membership commit, gives no Change.
  if (delivery.pending_output.empty()) return std::optional<Change>();
  PT_ASSIGN_OR_RETURN(
      mls::ProtocolMessage message,
      decode_packet(delivery.pending_output.front(), "pending decode: ", "pending type: "));
  if (!is_membership_commit(message)) return std::optional<Change>();
  const std::uint64_t epoch = message.epoch();
  // The largest epoch is refused before the +1 below could wrap.
  if (epoch == std::numeric_limits<std::uint64_t>::max()) return Error::other("epoch overflow");
  for (const Change& change : changes) {
    // The Change with revision epoch + 1 is the one the pending commit carries: a pending commit
    // at epoch 5 maps to the Change with revision 6.
    if (change.revision == epoch + 1) return std::optional<Change>(change);
  }
  return Error::other("missing pending change");
}

Status Governed::check_membership_change_allowed() const {
  PT_ASSIGN_OR_RETURN(const bool message_pending, pending_is_message());
  // A change is allowed with nothing pending or with only a message batch pending.
  if (!delivery.pending_output.empty() && !message_pending) {
    return Error::other("membership delivery pending");
  }
  if (!delivery.events_match(message_pending)) {
    return Error::other("drain legacy outgoing packets before membership change");
  }
  return {};
}

Result<std::vector<Bytes>> Governed::remove(const Change& change) {
  if (change.action == ChangeAction::add) return Error::other("expected removal");
  PT_ASSIGN_OR_RETURN(Membership next, preview(change));
  auto removal = [&](const Membership& n) { return make_removal(*this, change, n); };
  PT_ASSIGN_OR_RETURN(Bytes commit, change_group(*this, change, std::move(next), removal));
  return std::vector<Bytes>{std::move(commit)};
}

Result<std::vector<Bytes>> Governed::commit_removal(const Change& change) {
  PT_ASSIGN_OR_RETURN(const bool message_pending, pending_is_message());
  // With a non-message batch already pending, the removal commit is queued behind it as a control,
  // up to MAX_QUEUED_CONTROLS; otherwise it becomes the pending batch.
  const bool queue_mode = !delivery.pending_output.empty() && !message_pending;
  if (queue_mode) {
    if (delivery.queued_controls.size() >= MAX_QUEUED_CONTROLS) {
      return Error::other("pending control capacity");
    }
    if (!delivery.events_match(false)) return Error::other("drain legacy outgoing packets");
  } else {
    PT_TRY(check_membership_change_allowed());
  }
  // In queue mode the pending batch stays the same, so its collected receipts are put back after
  // re-encryption, whatever reencrypt_outgoing did to them.
  std::vector<Bytes32> kept_delivered = delivery.delivered;
  PT_ASSIGN_OR_RETURN(std::vector<Bytes> commit, remove(change));
  if (queue_mode) {
    delivery.queued_controls.push_back(std::move(commit.front()));
  } else {
    delivery.pending_output = std::move(commit);
  }
  auto reencrypted = reencrypt_outgoing(true);
  // The group has already moved to the new epoch here, so a failure fences the Thread instead of
  // rolling back.
  if (!reencrypted) return fence(*this, std::move(reencrypted).error());
  if (queue_mode) delivery.delivered = std::move(kept_delivered);
  if (delivery.outgoing_bytes() > MAX_OUTGOING_BYTES) {
    return fence(*this, Error::other("outgoing byte capacity"));
  }
  // In queue mode this is the earlier pending batch, not the queued removal.
  return delivery.pending_output;
}

Result<std::vector<Bytes>> Governed::commit_addition(const Change& change,
                                                     mls::KeyPackage key_package) {
  if (!delivery.pending_output.empty()) {
    return Error::other("pending delivery must be resolved first");
  }
  PT_ASSIGN_OR_RETURN(std::vector<Bytes> output, add(change, std::move(key_package)));
  // The [commit, Welcome] pair becomes the new pending batch.
  delivery.start_batch(std::move(output));
  return delivery.pending_output;
}

Status Governed::receive_commit(const Change& change, ByteView wire) {
  if (wire.size() > MAX_WIRE_BYTES) return Error::other("oversize");
  PT_ASSIGN_OR_RETURN(Membership next, preview(change));
  return change_group(*this, change, std::move(next),
                      [&](const Membership& n) { return take_commit(*this, wire, n); });
}

Result<bool> Governed::accept_commit(const Change& change, ByteView wire) {
  if (fenced) return Error::other(STORAGE_FAILURE);
  if (wire.size() > MAX_WIRE_BYTES) return Error::other("oversize");
  PT_ASSIGN_OR_RETURN(const Bytes32 receipt_key, commit_receipt_key(change, wire));
  // A repeat of the last received commit gives false and changes nothing, so durable_receive skips
  // the save.
  if (delivery.last_received == receipt_key) return false;
  if (is_removal(change)) {
    PT_TRY(check_membership_change_allowed());
  } else if (!delivery.pending_output.empty()) {
    return Error::other("pending local delivery");
  }
  PT_TRY(receive_commit(change, wire));
  if (is_removal(change)) {
    auto reencrypted = reencrypt_outgoing(false);
    if (!reencrypted) return fence(*this, std::move(reencrypted).error());
  }
  // change_group cleared last_received, so the key is recorded only after the commit was taken.
  delivery.last_received = receipt_key;
  return true;
}

Result<std::vector<Bytes>> Governed::apply_control(const Change& change, const std::string& path,
                                                   const Bytes32& key) {
  PT_ASSIGN_OR_RETURN(std::vector<Bytes> batch, commit_removal(change));
  // persist fences the Thread when the save fails, since memory is already ahead of the file.
  PT_TRY(persist(path, key));
  return batch;
}

Result<std::vector<Bytes>> Governed::durable_add(const Change& change, mls::KeyPackage key_package,
                                                 const std::string& path, const Bytes32& key) {
  PT_ASSIGN_OR_RETURN(std::vector<Bytes> batch, commit_addition(change, std::move(key_package)));
  PT_TRY(persist(path, key));
  return batch;
}

Status Governed::durable_receive(const Change& change, ByteView wire, const std::string& path,
                                 const Bytes32& key) {
  PT_ASSIGN_OR_RETURN(const bool accepted, accept_commit(change, wire));
  if (!accepted) return {};
  return persist(path, key);
}

Status Governed::reencrypt_outgoing(bool keep_pending) {
  if (!agent.group) return Error::other("missing group");
  // An inactive group, for example after this member's own removal, has its outgoing messages
  // dropped instead of re-encrypted.
  if (!agent.group->is_active()) {
    delivery.drop_outgoing();
    return {};
  }
  std::vector<Bytes> packets;
  packets.reserve(delivery.outgoing_events.size());
  for (const Bytes32& id : delivery.outgoing_events) {
    const Event* event = owned_event(agent, id);
    // Every outgoing id must name an Event of the own key in the history, or the whole
    // re-encryption fails.
    if (event == nullptr) return Error::other("missing owned pending Event");
    const std::string text = event->to_compact();
    auto message = agent.group->create_message(*agent.provider, agent.signer, as_bytes(text));
    if (!message) return message.error().context("re-encrypt: ");
    auto encoded = mls::encode(*message);
    if (!encoded) return encoded.error().context("encode: ");
    packets.push_back(std::move(encoded).take());
  }
  // The fresh packets replace the outgoing messages only after every Event was re-encrypted.
  delivery.replace_messages(std::move(packets), keep_pending);
  return {};
}

}  // namespace pt
