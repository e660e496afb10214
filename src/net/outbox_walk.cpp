/*
 * Walks a Thread's outbox, which is read as JSON through ThreadActions. OutboxWalk keeps the first
 * outbox; the OutboxTarget values that next() gives hold references into it, so they stay valid
 * only while the walk lives and does not move. next() records the target it gave in current_, so
 * that failed() can name its recipient. finish() acknowledges the batch or not, by the failures
 * and the rule, and then reads the outbox a second time.
 */
#include "net/outbox_walk.h"

#include <algorithm>
#include <utility>

#include "common/json_reader.h"
#include "common/json_value.h"

namespace pt::net {
namespace {

using Json = nlohmann::json;
using json::compact;
using json::member;

}  // namespace

Result<Json> ThreadActions::operator()(std::string_view action, std::string_view input) const {
  PT_ASSIGN_OR_RETURN(const json::AnswerText answer, act(action, dir, thread, admin, as_bytes(input)));
  // No loop hands out an outbox's JoinBundle (a Welcome is imported where
  // its recipient is): it is read over, not built.
  const std::string_view unread = action == "outbox" ? "welcome" : "";
  return json::parse_all(answer.text,
                         [unread](json::Reader& reader) { return reader.read_value_without(unread); });
}

const Json& OutboxTarget::recipient() const { return member(target_, "recipient"); }

Result<Bytes32> OutboxTarget::recipient_key() const {
  // The value is re-serialized and read again, so the reader's own 32-byte rules decide what is
  // accepted.
  return json::parse_all(compact(recipient()), [](json::Reader& reader) { return reader.read_bytes32(); });
}

const std::string* OutboxTarget::kind() const {
  const Json& kind = member(target_, "kind");
  // A missing "kind" or one that is not text both give nullptr.
  return kind.is_string() ? &kind.get_ref<const std::string&>() : nullptr;
}

Result<std::string> OutboxTarget::body(std::string_view no_index) const {
  // A missing, negative or fractional wire_index gives no value and fails with the caller's text.
  const std::optional<std::uint64_t> index = json::unsigned_integer(member(target_, "wire_index"));
  if (!index) return Error::other(std::string(no_index));
  const Json& packet = json::element(member(outbox_, "batch"), *index);
  const std::string* k = kind();
  // With no kind, or any kind but "commit", the packet is sent as it stands.
  if (k == nullptr || *k != "commit") return compact(packet);
  // The members in sorted order, as every canonical object has them.
  std::string commit = "{\"change\":";
  commit += compact(member(outbox_, "change"));
  commit += ",\"wire\":";
  commit += compact(packet);
  commit += '}';
  return commit;
}

Status OutboxTarget::record(const ThreadActions& actions, ByteView reply, std::string_view wrong_recipient) const {
  PT_ASSIGN_OR_RETURN(Json answer, json::parse_value(as_text(reply)));
  const Json& receipt = member(answer, "receipt");
  // The check compares JSON values, so the receipt must hold exactly this target's recipient
  // value.
  if (!wrong_recipient.empty() && member(receipt, "recipient") != recipient()) {
    return Error::other(std::string(wrong_recipient));
  }
  // The Confirmation {"batch_hash","receipt"}, its members in sorted order.
  std::string confirmation = "{\"batch_hash\":";
  confirmation += compact(member(outbox_, "batch_hash"));
  confirmation += ",\"receipt\":";
  confirmation += compact(receipt);
  confirmation += '}';
  // A failure to record the receipt fails the call with the action's error.
  PT_TRY(actions("delivered", confirmation));
  return {};
}

bool WalkOutcome::complete() const {
  const Json& batch = member(fresh, "batch");
  // Both must hold: a walk with failures is never complete, even when the second batch is empty.
  return delivered() && batch.is_array() && batch.empty();
}

Result<OutboxWalk> OutboxWalk::begin(const ThreadActions& actions, const WalkRules& rules) {
  PT_ASSIGN_OR_RETURN(Json outbox, actions("outbox"));
  if (!member(outbox, "targets").is_array()) return Error::other(std::string(rules.no_targets));
  return OutboxWalk(actions, rules, std::move(outbox));
}

Result<std::optional<OutboxTarget>> OutboxWalk::next() {
  const Json& targets = member(outbox_, "targets");
  // next_ advances before any check, so each target is looked at once. With no targets,
  // "delivered" is never examined and the walk ends at once.
  while (next_ < targets.size()) {
    const Json& target = targets[next_++];
    // The receipts of the first outbox: those recorded during the walk do
    // not change it.
    const Json& delivered = member(outbox_, "delivered");
    if (!delivered.is_array()) return Error::other(std::string(rules_.no_delivered));
    const OutboxTarget candidate(outbox_, target);
    if (std::find(delivered.begin(), delivered.end(), candidate.recipient()) != delivered.end()) continue;
    // failed() reads the recipient through this pointer into outbox_.
    current_ = &target;
    return std::optional<OutboxTarget>(candidate);
  }
  return std::optional<OutboxTarget>();
}

void OutboxWalk::failed(std::string text) {
  failures_.push_back(Json{{"error", std::move(text)}, {"recipient", member(*current_, "recipient")}});
}

Result<WalkOutcome> OutboxWalk::finish() {
  if (failures_.empty()) {
    const Json& batch = member(outbox_, "batch");
    // An empty no_batch means no rule is given. For example, with the rule an empty batch [] is
    // not acknowledged; without it, "ack" is sent even for [] or a non-array.
    const bool checked = !rules_.no_batch.empty();
    if (checked && !batch.is_array()) return Error::other(std::string(rules_.no_batch));
    if (!checked || !batch.empty()) PT_TRY(actions_("ack", compact(batch)));
  }
  // The second outbox is read whether or not any target failed, so the loop always sees the outbox
  // as it now stands.
  PT_ASSIGN_OR_RETURN(Json fresh, actions_("outbox"));
  return WalkOutcome{std::move(failures_), std::move(fresh)};
}

}  // namespace pt::net
