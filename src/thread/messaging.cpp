// Durable messages of a governed Thread and the bookkeeping of its outgoing
// batch: sending into the batch or its queue, accepting a received message
// once, the recipients of the pending batch, its digest, and retiring a
// delivered batch.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/crypto.h"
#include "common/json_writer.h"
#include "thread/governed.h"
#include "thread/rollback.h"

namespace pt {
namespace {

// Prefix of every delivery digest, followed by a NUL. Changing it changes the digest of every
// batch.
constexpr std::string_view DELIVERY_LABEL = "TavixNet/PrivateThreadDelivery/v1";

// Sending and accepting both refuse when the agent has no group or its group is no longer active.
bool inactive(const Agent& agent) { return !agent.group || !agent.group->is_active(); }

// The members right after `pending`: the administrator, then every logged
// Change up to and including the one of the pending revision.
std::vector<Bytes32> members_after(const Governed& governed, const Change& pending) {
  // Replays the change log starting from a list that holds only the administrator. An add is
  // applied only when the member is absent and a removal only when present, so repeated adds or
  // removals are no-ops. For example, with administrator A and changes add B (rev 1), add C (rev
  // 2), remove B (rev 3), a pending change of rev 2 yields A, B and C.
  std::vector<Bytes32> members{governed.administrator};
  for (const Change& change : governed.changes) {
    const MemberLookup lookup = find_member(members, change.member);
    if (change.action == ChangeAction::add) {
      if (!lookup.found) insert_member(members, lookup.index, change.member);
    } else if (lookup.found) {
      remove_member(members, lookup.index);
    }
    // The break comes after the change is applied, so the pending change itself is included. If no
    // revision matches, the whole log is replayed.
    if (change.revision == pending.revision) break;
  }
  return members;
}

}  // namespace

// Checks every limit first, then saves a rollback copy, because agent.send changes the agent (it
// appends the history event read at the end). A failure after the send restores the copy, so the
// history never holds a message that was not queued.
Result<Bytes> Governed::send_message(ByteView text) {
  if (fenced || inactive(agent)) return Error::other("fenced or inactive");
  bool message_pending = false;
  // A pending membership commit at the front of the outbox blocks messages. A pending message lets
  // this one join the queue, up to MAX_QUEUED_MESSAGES.
  if (!delivery.pending_output.empty()) {
    PT_ASSIGN_OR_RETURN(
        mls::ProtocolMessage message,
        decode_packet(delivery.pending_output.front(), "pending packet: ", "pending type: "));
    if (is_membership_commit(message)) return Error::other("membership delivery pending");
    if (delivery.queued_messages.size() >= MAX_QUEUED_MESSAGES) {
      return Error::other("outgoing queue capacity");
    }
    message_pending = true;
  }
  // The delivery bookkeeping must agree with message_pending as just computed; otherwise sending
  // is refused until the outgoing packets are drained.
  if (!delivery.events_match(message_pending)) {
    return Error::other("drain legacy outgoing packets before sending");
  }
  // The text counts four times its size against the history budget, added to the current history
  // JSON. For example, a 1000-byte text needs 4000 bytes of headroom. The widening to 64 bits
  // keeps the product from wrapping.
  if (text.size() > MAX_MESSAGE_BYTES || agent.history.size() >= MAX_HISTORY_EVENTS ||
      4 * static_cast<std::uint64_t>(text.size()) + history_json_bytes(agent) >
          HISTORY_BYTE_BUDGET) {
    return Error::other("message/history limit");
  }
  PT_ASSIGN_OR_RETURN(const Saved copy, rollback_copy(agent));
  auto sent = agent.send(text);
  if (!sent) return roll_back(agent, copy, std::move(sent).error());
  Bytes packet = std::move(sent).take();
  // The packet size is known only after sending, so this check has to roll back.
  if (delivery.queued_bytes() + packet.size() > MAX_PENDING_BYTES) {
    return roll_back(agent, copy, Error::other("outgoing byte capacity"));
  }
  // The packet is tied to the id of the history event that the send just appended.
  delivery.push_message(packet, agent.history.back().id);
  return packet;
}

// Returns false for a message whose bytes were already accepted, and true once a new one is taken
// in. The id is the SHA-256 of the exact wire bytes, so only a byte-identical resend counts as a
// duplicate.
Result<bool> Governed::accept_message(ByteView wire) {
  if (wire.size() > MAX_WIRE_BYTES || fenced || inactive(agent)) {
    return Error::other("fenced, oversized or inactive");
  }
  const Bytes32 id = crypto::sha256(wire);
  PT_ASSIGN_OR_RETURN(const bool is_new, delivery.is_new_message(id));
  if (!is_new) return false;
  PT_ASSIGN_OR_RETURN(mls::ProtocolMessage message, decode_packet(wire, "decode: ", "type: "));
  if (is_membership_commit(message)) return Error::other("membership commit on message endpoint");
  // The message is processed against the current member list.
  PT_TRY(agent.receive(wire, std::span<const Bytes32>(membership.members)));
  // The id is recorded only after receive succeeds, so a message that failed can be offered again.
  delivery.received_messages.push_back(id);
  return true;
}

// The caller must pass exactly the pending batch, equal packet by packet and in the same order;
// any other batch is refused without change.
Status Governed::retire_batch(const std::vector<Bytes>& batch) {
  if (fenced || batch != delivery.pending_output) {
    return Error::other("fenced or mismatched outgoing batch");
  }
  PT_ASSIGN_OR_RETURN(const bool message_pending, pending_is_message());
  delivery.retire_batch(message_pending);
  return {};
}

// If persisting fails, the in-memory state already holds the sent message, but the packet is not
// handed back.
Result<Bytes> Governed::durable_send_message(ByteView text, const std::string& path,
                                             const Bytes32& key) {
  PT_ASSIGN_OR_RETURN(Bytes packet, send_message(text));
  PT_TRY(persist(path, key));
  return packet;
}

Status Governed::durable_receive_message(ByteView wire, const std::string& path,
                                         const Bytes32& key) {
  PT_ASSIGN_OR_RETURN(const bool accepted, accept_message(wire));
  // A duplicate changes nothing, so nothing is written.
  if (!accepted) return {};
  return persist(path, key);
}

// The batch is retired in memory first and then persisted; a persist error is returned after the
// retirement has taken effect.
Status Governed::acknowledge_batch(const std::vector<Bytes>& batch, const std::string& path,
                                   const Bytes32& key) {
  PT_TRY(retire_batch(batch));
  return persist(path, key);
}

// Returns no targets when nothing is pending. Otherwise every current member except this agent is
// a target for packet 0. For example, with members self, B and C and a pending commit removing C,
// the result is only B, as a commit target.
Result<std::vector<DeliveryTarget>> Governed::delivery_targets() const {
  std::vector<DeliveryTarget> targets;
  if (delivery.pending_output.empty()) return targets;
  PT_ASSIGN_OR_RETURN(
      mls::ProtocolMessage message,
      decode_packet(delivery.pending_output.front(), "pending packet: ", "pending type: "));
  const bool commit = is_membership_commit(message);
  std::vector<Bytes32> candidates = membership.members;
  PT_ASSIGN_OR_RETURN(const std::optional<Change> pending, pending_change());
  // For a commit, members that are absent after the pending change, such as a removed one, get no
  // copy.
  if (commit && pending) {
    const std::vector<Bytes32> after = members_after(*this, *pending);
    std::erase_if(candidates,
                  [&](const Bytes32& member) { return !find_member(after, member).found; });
  }
  std::optional<Bytes32> welcome_recipient;
  // With exactly two pending packets, packet 1 goes to the pending change's member as its welcome,
  // and only if that member is still among the candidates.
  if (delivery.pending_output.size() == 2 && pending) welcome_recipient = pending->member;
  const Bytes& own = agent.signer.public_key;
  for (const Bytes32& member : candidates) {
    // The public key is variable-length bytes, so sizes are compared before contents; a key of
    // another size never matches.
    if (own.size() == member.size() && std::equal(own.begin(), own.end(), member.begin())) {
      continue;
    }
    if (welcome_recipient == member) {
      targets.push_back({member, 1, TargetKind::welcome});
    } else {
      targets.push_back({member, 0, commit ? TargetKind::commit : TargetKind::message});
    }
  }
  return targets;
}

// Hashes the label, a NUL, then the JSON list of the batch. The same packets in another order give
// a different digest.
Result<Bytes32> delivery_digest(const std::vector<Bytes>& batch) {
  std::string input(DELIVERY_LABEL);
  input.push_back('\0');
  json::write_bytes_list(input, batch);
  return crypto::sha256(as_bytes(input));
}

}  // namespace pt
