// The group actions on one governed Thread of an identity directory: each
// call locks the Thread file, restores the Thread, runs the action named by
// its word, lets the operation save what it changed and returns a JSON answer
// or an error. Every caller that acts on an existing Thread goes through
// apply_thread_action; the caller holds the identity lock around it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/bytes.h"
#include "common/json_writer.h"
#include "membership/change.h"
#include "thread/governed.h"
#include "thread/records.h"

namespace pt {

// Largest KeyPackage an "add" accepts.
inline constexpr std::size_t MAX_PACKAGE_BYTES = 65'536;

// The outbox answer: the pending batch and everything the delivery loops need
// to hand it out and to collect its receipts.
struct Outbox {
  std::vector<Bytes> batch;
  Bytes32 batch_hash{};
  std::optional<Change> change;
  std::vector<Bytes32> delivered;
  std::uint64_t queued_controls = 0;
  std::uint64_t queued_messages = 0;
  std::vector<DeliveryTarget> targets;
  std::optional<JoinBundle> welcome;

  // Appends {"batch", "batch_hash", "change", "delivered", "queued_controls",
  // "queued_messages", "targets", "welcome"} in the answers' form; null for
  // no change or bundle.
  void write(std::string& out) const;
};

// The outbox of a restored Thread. For a pending [commit, Welcome] the bundle
// for the added member is signed with the Thread's own (the administrator's)
// signing key over its Welcome binding.
Result<Outbox> build_outbox(const Governed& governed, const Bytes32& thread,
                            const Bytes32& administrator);

// The first target for `key`, or none.
std::optional<DeliveryTarget> find_target(const std::vector<DeliveryTarget>& targets,
                                          const Bytes32& key);
// True when some target's recipient is not in `delivered`.
bool any_key_missing(const std::vector<DeliveryTarget>& targets,
                     const std::vector<Bytes32>& delivered);

// Runs one group action: "add", "ack", "send", "read", "leave", "remove",
// "commit", "outbox", "receive", "delivered", "join-receipt" or
// "approve-leave". The word is compared byte for byte; any other word gives
// "unknown group action" once the Thread is locked and restored. `input` is
// read as the action's JSON input ("read", "leave" and "outbox" ignore it).
Result<json::AnswerText> apply_thread_action(std::string_view action, const std::string& dir,
                                           const Bytes32& sealing_key, const Bytes32& thread,
                                           const Bytes32& administrator, ByteView input);

}  // namespace pt
