// One pass over a Thread's outbox, the walk both delivery loops make (group
// deliver through `curl`, relay deliver through the relay): the first
// outbox, its targets in order, those whose receipt is recorded skipped, a
// failure entry for each target that fails, the receipt of each reply
// recorded with "delivered", "ack" by the loop's rule, then the second
// outbox. The loop brings the transport, its own checks of a target in its
// own order and its texts; the walk itself sends nothing.
//
//   PT_ASSIGN_OR_RETURN(OutboxWalk walk, OutboxWalk::begin(actions, RULES));
//   while (target = walk.next()) { send it; walk.failed(text) if that failed }
//   PT_ASSIGN_OR_RETURN(WalkOutcome outcome, walk.finish());
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/bytes.h"
#include "common/result.h"
#include "identity/group_action.h"

namespace pt::net {

// The group actions of one Thread: `act` for the directory, the Thread and
// the administrator as given on the command line.
struct ThreadActions {
  const GroupAction& act;
  const std::string& dir;
  std::string_view thread;
  std::string_view admin;

  // The answer read as a JSON value.
  Result<nlohmann::json> operator()(std::string_view action, std::string_view input = {}) const;
};

// What tells one loop's walk from the other's: the texts that fail the whole
// call, and the rule of "ack".
struct WalkRules {
  std::string_view no_targets;    // the first outbox has no "targets" array
  std::string_view no_delivered;  // nor a "delivered" array, looked at per target
  // When given, the batch must be an array (this text fails the call
  // otherwise) and an empty one is not acknowledged; else "ack" is sent with
  // the batch as it stands.
  std::string_view no_batch;
};

// One target of the first outbox, read as a loop needs it.
class OutboxTarget {
 public:
  OutboxTarget(const nlohmann::json& outbox, const nlohmann::json& target) : outbox_(outbox), target_(target) {}

  // Its "recipient" as it stands; null when it has none.
  const nlohmann::json& recipient() const;
  // The recipient read as a 32-byte value: the JSON reader's error otherwise.
  Result<Bytes32> recipient_key() const;
  // Its "kind" when that is text.
  const std::string* kind() const;
  // What goes to the recipient, as canonical JSON text: the packet
  // batch[wire_index] (null past the batch's end or when it is no array),
  // for kind "commit" the NetworkCommit {"change": the outbox's change,
  // "wire": the packet}. `no_index` when wire_index is no non-negative
  // integer.
  Result<std::string> body(std::string_view no_index) const;
  // The receipt of `reply` (which must be JSON: the reader's error
  // otherwise) recorded with "delivered", bound to the batch hash. When
  // `wrong_recipient` is given, the receipt must name this target's
  // recipient first (that text otherwise).
  Status record(const ThreadActions& actions, ByteView reply, std::string_view wrong_recipient = {}) const;

 private:
  const nlohmann::json& outbox_;
  const nlohmann::json& target_;
};

struct WalkOutcome {
  nlohmann::json failures;  // {"error","recipient"} per failed target, in target order
  nlohmann::json fresh;     // the second outbox

  // No target failed, so the batch was acknowledged (or, by the rule, had
  // nothing to acknowledge).
  bool delivered() const { return failures.empty(); }
  // Delivered, and the second outbox's batch is an empty array.
  bool complete() const;
};

class OutboxWalk {
 public:
  // Reads the first outbox: its failure, or `no_targets`, fails the call.
  // The walk must stay where it is while a target it gave is used.
  static Result<OutboxWalk> begin(const ThreadActions& actions, const WalkRules& rules);

  OutboxWalk(OutboxWalk&&) = default;
  OutboxWalk(const OutboxWalk&) = delete;
  OutboxWalk& operator=(const OutboxWalk&) = delete;

  // The next target whose recipient is not among the first outbox's
  // recorded receipts (compared as JSON values); nothing after the last.
  // Without a "delivered" array the call fails with `no_delivered`.
  Result<std::optional<OutboxTarget>> next();
  // The target `next` gave last failed with `text`.
  void failed(std::string text);
  // "ack" by the rule when no target failed, then the second outbox; the
  // failure of either ends the call.
  Result<WalkOutcome> finish();

 private:
  OutboxWalk(const ThreadActions& actions, const WalkRules& rules, nlohmann::json outbox)
      : actions_(actions), rules_(rules), outbox_(std::move(outbox)) {}

  ThreadActions actions_;
  WalkRules rules_;
  nlohmann::json outbox_;
  std::size_t next_ = 0;
  const nlohmann::json* current_ = nullptr;
  nlohmann::json failures_ = nlohmann::json::array();
};

}  // namespace pt::net
