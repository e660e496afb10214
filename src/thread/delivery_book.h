// The delivery bookkeeping of a governed Thread: what it took in (the
// messages by hash, once each, and the last commit applied), what it has to
// hand out (the pending batch, the own messages and removal commits queued
// behind it, the members that confirmed the batch) and the ids of the own
// Events still on their way or lost when the Thread was left. It holds
// packets and ids only, and owns their limits; making and reading the
// packets is the MLS group's part, in Governed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "common/bytes.h"
#include "common/result.h"
#include "mls/group.h"

namespace pt {

// Hashes of the messages taken in, to take each once: as many as the
// history holds Events.
inline constexpr std::size_t MAX_RECEIVED_MESSAGES = 256;
// The pending batch: one packet, or a commit with its Welcome.
inline constexpr std::size_t MAX_PENDING_OUTPUT = 2;
// Own messages queued behind the batch: a send is refused at
// MAX_QUEUED_MESSAGES, and a file may hold one more, queued by the
// re-encryption after a removal took the batch's place.
inline constexpr std::size_t MAX_QUEUED_MESSAGES = 16;
inline constexpr std::size_t MAX_QUEUED_MESSAGES_STORED = MAX_QUEUED_MESSAGES + 1;
// Removal commits queued behind a pending commit.
inline constexpr std::size_t MAX_QUEUED_CONTROLS = 16;
// Delivery confirmations of one batch: one for each member a Thread can hold.
inline constexpr std::size_t MAX_DELIVERED = 128;
// Ids of the own Events not yet delivered: the queued messages and the
// pending one.
inline constexpr std::size_t MAX_OUTGOING_EVENT_IDS = MAX_QUEUED_MESSAGES_STORED;
// Every outgoing packet together: five packets of the largest size.
inline constexpr std::uint64_t MAX_OUTGOING_BYTES = 1'310'720;
// The batch and the queued messages together, checked at a send: four
// largest packets, leaving room for a removal commit.
inline constexpr std::uint64_t MAX_PENDING_BYTES = 1'048'576;

// One packet of a Thread as a protocol message: the bytes must hold exactly
// one MLS message. A decoder failure is `decode_label` and its text, a message
// of the wrong kind `type_label` and the library's text.
Result<mls::ProtocolMessage> decode_packet(ByteView wire, const char* decode_label,
                                           const char* type_label);
// A membership commit: an encrypted packet whose content type is not
// application, or a plaintext packet whose content is a commit.
bool is_membership_commit(const mls::ProtocolMessage& message);

struct DeliveryBook {
  std::vector<Bytes32> received_messages;
  std::optional<Bytes32> last_received;
  std::vector<Bytes> pending_output;
  std::vector<Bytes> queued_messages;
  std::vector<Bytes> queued_controls;
  std::vector<Bytes32> delivered;
  std::optional<Bytes32> joined_welcome;
  std::vector<Bytes32> outgoing_events;
  std::vector<Bytes32> undelivered_events;

  // Every count and size limit of a stored book, and no queue behind an
  // empty batch.
  bool within_limits() const;

  // The bytes of the batch and the queued messages; with the queued
  // controls too.
  std::uint64_t queued_bytes() const;
  std::uint64_t outgoing_bytes() const;

  // The pending batch is an own message (not a membership commit); false
  // when nothing is pending.
  Result<bool> pending_is_message() const;
  // Every own message packet, the pending one (`message_pending`) and the
  // queued ones, has its Event id in outgoing_events. A book written before
  // the ids were kept breaks this, and its packets must be delivered before
  // the next send or membership change.
  bool events_match(bool message_pending) const;

  // A received message's hash not taken before: false when it was, "receipt
  // capacity" when no more can be kept.
  Result<bool> is_new_message(const Bytes32& id) const;
  // A delivery confirmation of the batch: false when `recipient` confirmed it
  // before.
  bool record_delivered(const Bytes32& recipient);

  // `batch` becomes the pending batch, confirmed by no one yet.
  void start_batch(std::vector<Bytes> batch);
  // An own message packet of Event `event`: the batch when none is pending,
  // else queued behind it.
  void push_message(Bytes packet, const Bytes32& event);
  // Retires the pending batch (an own message when `message_pending`): the
  // first queued control, else the first queued message, becomes the batch.
  void retire_batch(bool message_pending);
  // The own messages made again for a new epoch, in outgoing_events order:
  // queued behind the batch when `keep_pending`, else the first of them
  // becomes the batch.
  void replace_messages(std::vector<Bytes> packets, bool keep_pending);
  // The Thread was left: nothing more goes out, and the own Events not yet
  // delivered are kept as undelivered.
  void drop_outgoing();
};

}  // namespace pt
