/*
 * Implements the DeliveryBook: one pending batch at the front, own messages and removal controls
 * queued behind it, the members that confirmed the current batch, and the Event ids of own
 * messages in packet order. Every step that replaces the pending batch also clears `delivered`,
 * since confirmations count for one batch only. decode_packet and is_membership_commit let the
 * book tell whether the pending packet is an own message or a membership commit.
 */
#include "thread/delivery_book.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "mls/codec.h"
#include "thread/agent.h"

namespace pt {
namespace {

bool all_within(const std::vector<Bytes>& packets, std::size_t limit) {
  // An empty list holds, as all_of is true on no elements.
  return std::all_of(packets.begin(), packets.end(),
                     [&](const Bytes& p) { return p.size() <= limit; });
}

std::uint64_t total_bytes(const std::vector<Bytes>& packets) {
  std::uint64_t total = 0;
  for (const Bytes& p : packets) total += p.size();
  return total;
}

// Takes the first packet out of `queue`.
Bytes pop_front(std::vector<Bytes>& queue) {
  // The queue must not be empty; retire_batch only calls this after checking.
  Bytes first = std::move(queue.front());
  queue.erase(queue.begin());
  return first;
}

}  // namespace

Result<mls::ProtocolMessage> decode_packet(ByteView wire, const char* decode_label,
                                           const char* type_label) {
  // decode_all takes the whole wire as one MlsMessage, so trailing bytes fail with `decode_label`.
  auto decoded = mls::decode_all<mls::MlsMessage>(wire);
  if (!decoded) return decoded.error().context(decode_label);
  auto message = mls::ProtocolMessage::from(std::move(decoded).take());
  if (!message) return message.error().context(type_label);
  return std::move(message).take();
}

bool is_membership_commit(const mls::ProtocolMessage& message) {
  // Inside an encrypted packet any non-application content counts as membership, proposals too; a
  // plaintext packet counts only when it is a commit.
  if (std::holds_alternative<mls::PrivateMessage>(message.message)) {
    return message.content_type() != mls::ContentType::Application;
  }
  return message.content_type() == mls::ContentType::Commit;
}

bool DeliveryBook::within_limits() const {
  const bool counts = received_messages.size() <= MAX_RECEIVED_MESSAGES &&
                      queued_messages.size() <= MAX_QUEUED_MESSAGES_STORED &&
                      queued_controls.size() <= MAX_QUEUED_CONTROLS &&
                      outgoing_events.size() <= MAX_OUTGOING_EVENT_IDS &&
                      undelivered_events.size() <= MAX_OUTGOING_EVENT_IDS &&
                      delivered.size() <= MAX_DELIVERED &&
                      pending_output.size() <= MAX_PENDING_OUTPUT;
  // Queued packets are allowed only behind a pending batch: an empty batch with one queued message
  // fails, since nothing would ever move it forward.
  const bool queues_behind_batch =
      !pending_output.empty() || (queued_messages.empty() && queued_controls.empty());
  const bool sizes = all_within(pending_output, MAX_WIRE_BYTES) &&
                     all_within(queued_messages, MAX_WIRE_BYTES) &&
                     all_within(queued_controls, MAX_WIRE_BYTES) &&
                     outgoing_bytes() <= MAX_OUTGOING_BYTES;
  return counts && queues_behind_batch && sizes;
}

std::uint64_t DeliveryBook::queued_bytes() const {
  return total_bytes(pending_output) + total_bytes(queued_messages);
}

std::uint64_t DeliveryBook::outgoing_bytes() const {
  return queued_bytes() + total_bytes(queued_controls);
}

Result<bool> DeliveryBook::pending_is_message() const {
  // Nothing pending reads as no message, without decoding anything.
  if (pending_output.empty()) return false;
  PT_ASSIGN_OR_RETURN(mls::ProtocolMessage message,
                      decode_packet(pending_output.front(), "pending decode: ", "pending type: "));
  return !is_membership_commit(message);
}

bool DeliveryBook::events_match(bool message_pending) const {
  // For example, three queued messages with a message pending need exactly four ids in
  // outgoing_events.
  return queued_messages.size() + (message_pending ? 1 : 0) == outgoing_events.size();
}

Result<bool> DeliveryBook::is_new_message(const Bytes32& id) const {
  // A hash already taken is reported as old even when the list is full, so a repeated message is
  // never mistaken for a capacity failure.
  if (std::find(received_messages.begin(), received_messages.end(), id) !=
      received_messages.end()) {
    return false;
  }
  if (received_messages.size() >= MAX_RECEIVED_MESSAGES) return Error::other("receipt capacity");
  return true;
}

bool DeliveryBook::record_delivered(const Bytes32& recipient) {
  // Each recipient is kept once, so the count of `delivered` never exceeds the distinct members
  // that confirmed.
  if (std::find(delivered.begin(), delivered.end(), recipient) != delivered.end()) return false;
  delivered.push_back(recipient);
  return true;
}

void DeliveryBook::start_batch(std::vector<Bytes> batch) {
  pending_output = std::move(batch);
  // A new batch voids the confirmations of the previous one.
  delivered.clear();
}

void DeliveryBook::push_message(Bytes packet, const Bytes32& event) {
  // The id is appended in both branches, so outgoing_events stays in packet order: the pending
  // message first, then the queued ones.
  outgoing_events.push_back(event);
  if (pending_output.empty()) {
    start_batch({std::move(packet)});
  } else {
    queued_messages.push_back(std::move(packet));
  }
}

void DeliveryBook::retire_batch(bool message_pending) {
  // The pending message owns the first id; a retired commit leaves the ids alone.
  if (message_pending && !outgoing_events.empty()) outgoing_events.erase(outgoing_events.begin());
  // Removal controls go out before queued own messages.
  if (!queued_controls.empty()) {
    pending_output = {pop_front(queued_controls)};
  } else if (!queued_messages.empty()) {
    pending_output = {pop_front(queued_messages)};
  } else {
    pending_output.clear();
  }
  delivered.clear();
}

void DeliveryBook::replace_messages(std::vector<Bytes> packets, bool keep_pending) {
  delivered.clear();
  // The pending batch, such as a commit, stays and the packets become the whole message queue.
  if (keep_pending) {
    queued_messages = std::move(packets);
  } else if (packets.empty()) {
    pending_output.clear();
    queued_messages.clear();
  } else {
    // With packets [m1, m2, m3] and no batch kept, m1 becomes the batch and [m2, m3] the queue.
    pending_output = {std::move(packets.front())};
    queued_messages.assign(std::make_move_iterator(packets.begin() + 1),
                           std::make_move_iterator(packets.end()));
  }
}

void DeliveryBook::drop_outgoing() {
  // A moved-from vector is valid but unspecified, so it is cleared explicitly.
  undelivered_events = std::move(outgoing_events);
  outgoing_events.clear();
  pending_output.clear();
  queued_messages.clear();
  queued_controls.clear();
  delivered.clear();
}

}  // namespace pt
