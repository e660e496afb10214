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

constexpr char STORAGE_FAILURE[] = "storage failure; reopen required";
constexpr std::string_view COMMIT_RECEIPT_LABEL = "TavixNet/MLSCommitReceipt/v1";

Bytes head_bytes(const Membership& membership) {
  return Bytes(membership.head.begin(), membership.head.end());
}

bool equals_key(ByteView value, const Bytes32& key) {
  return value.size() == key.size() && std::equal(value.begin(), value.end(), key.begin());
}

bool is_removal(const Change& change) { return change.action != ChangeAction::add; }

// Steps of a removal commit after the rollback copy was taken.
TextResult<Bytes> make_removal(Governed& governed, const Change& change, const Membership& next) {
  Agent& agent = governed.agent;
  std::optional<mls::LeafIndex> leaf;
  for (const mls::Member& member : agent.group->members()) {
    if (equals_key(member.signature_key, change.member)) {
      leaf = member.index;
      break;
    }
  }
  if (!leaf) return std::string("not in MLS roster");
  agent.group->set_aad(head_bytes(next));
  auto output = agent.group->remove_members(*agent.provider, agent.signer, {*leaf});
  if (!output) return "remove: " + output.error().text();
  auto merged = agent.group->merge_pending_commit(*agent.provider);
  if (!merged) return "merge: " + merged.error().text();
  auto commit = mls::encode(output->commit);
  if (!commit) return "encode: " + commit.error().text();
  auto roster = check_roster(governed, next.members);
  if (!roster) return std::move(roster).error();
  return std::move(commit).take();
}

// Steps of receiving a commit after the rollback copy was taken.
TextStatus take_commit(Governed& governed, ByteView wire, const Membership& next) {
  Agent& agent = governed.agent;
  PT_ASSIGN_OR_RETURN(mls::ProtocolMessage message, decode_packet(wire, "decode: ", "type: "));
  auto processed = agent.group->process_message(*agent.provider, message);
  if (!processed) return "process: " + processed.error().text();
  if (!equals_key(processed->authenticated_data, next.head) ||
      !equals_key(processed->sender_credential.data, governed.administrator)) {
    return std::string("commit authorization binding");
  }
  if (processed->kind != mls::ProcessedMessage::Kind::staged_commit || !processed->staged_commit) {
    return std::string("expected commit");
  }
  auto merged = agent.group->merge_staged_commit(*agent.provider, *processed->staged_commit);
  if (!merged) return "merge: " + merged.error().text();
  return check_roster(governed, next.members);
}

// Runs `step`, the group's part of `change`, under a rollback copy of the
// agent; only when it succeeds does the Thread take the next membership and
// log the change.
template <class Step>
auto change_group(Governed& governed, const Change& change, Membership next, Step step)
    -> decltype(step(next)) {
  if (!governed.agent.group) return std::string("missing group");
  const Saved copy = export_saved(governed.agent);
  auto result = step(next);
  if (!result) return roll_back(governed.agent, copy, std::move(result).error());
  governed.last_received.reset();
  governed.membership = std::move(next);
  governed.changes.push_back(change);
  return result;
}

// The first Event of the history with `id` written by the own key.
const Event* owned_event(const Agent& agent, const Bytes32& id) {
  for (const Event& event : agent.history) {
    if (event.id == id && equals_key(agent.signer.public_key, event.author)) return &event;
  }
  return nullptr;
}

}  // namespace

TextResult<mls::ProtocolMessage> decode_packet(ByteView wire, const char* decode_label,
                                               const char* type_label) {
  auto decoded = mls::decode_all<mls::MlsMessage>(wire);
  if (!decoded) return decode_label + decoded.error().text();
  auto message = mls::ProtocolMessage::from(std::move(decoded).take());
  if (!message) return type_label + message.error().text();
  return std::move(message).take();
}

bool is_membership_commit(const mls::ProtocolMessage& message) {
  if (std::holds_alternative<mls::PrivateMessage>(message.message)) {
    return message.content_type() != mls::ContentType::Application;
  }
  return message.content_type() == mls::ContentType::Commit;
}

TextResult<Bytes32> commit_receipt_key(const Change& change, ByteView wire) {
  const std::string text = change.to_compact();
  if (text.size() > MAX_CHANGE_JSON) return std::string("change too large");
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

TextResult<Membership> Governed::preview(const Change& change) const {
  if (fenced) return std::string(STORAGE_FAILURE);
  if (changes.size() >= MAX_CHANGES) return std::string("membership history capacity");
  auto next = apply_change(membership, change);
  if (!next) return error_text(next.error());
  return std::move(next).take();
}

TextResult<bool> Governed::pending_is_message() const {
  if (pending_output.empty()) return false;
  PT_ASSIGN_OR_RETURN(mls::ProtocolMessage message,
                      decode_packet(pending_output.front(), "pending decode: ", "pending type: "));
  return !is_membership_commit(message);
}

TextResult<std::optional<Change>> Governed::pending_change() const {
  if (pending_output.empty()) return std::optional<Change>();
  PT_ASSIGN_OR_RETURN(mls::ProtocolMessage message,
                      decode_packet(pending_output.front(), "pending decode: ", "pending type: "));
  if (!is_membership_commit(message)) return std::optional<Change>();
  const std::uint64_t epoch = message.epoch();
  if (epoch == std::numeric_limits<std::uint64_t>::max()) return std::string("epoch overflow");
  for (const Change& change : changes) {
    if (change.revision == epoch + 1) return std::optional<Change>(change);
  }
  return std::string("missing pending change");
}

TextStatus Governed::check_membership_change_allowed() const {
  PT_ASSIGN_OR_RETURN(const bool message_pending, pending_is_message());
  if (!pending_output.empty() && !message_pending) {
    return std::string("membership delivery pending");
  }
  if (queued_messages.size() + (message_pending ? 1 : 0) != outgoing_events.size()) {
    return std::string("drain legacy outgoing packets before membership change");
  }
  return {};
}

TextResult<std::vector<Bytes>> Governed::remove(const Change& change) {
  if (change.action == ChangeAction::add) return std::string("expected removal");
  PT_ASSIGN_OR_RETURN(Membership next, preview(change));
  auto removal = [&](const Membership& n) { return make_removal(*this, change, n); };
  PT_ASSIGN_OR_RETURN(Bytes commit, change_group(*this, change, std::move(next), removal));
  return std::vector<Bytes>{std::move(commit)};
}

TextResult<std::vector<Bytes>> Governed::commit_removal(const Change& change) {
  PT_ASSIGN_OR_RETURN(const bool message_pending, pending_is_message());
  const bool queue_mode = !pending_output.empty() && !message_pending;
  if (queue_mode) {
    if (queued_controls.size() >= MAX_QUEUED_CONTROLS) {
      return std::string("pending control capacity");
    }
    if (outgoing_events.size() != queued_messages.size()) {
      return std::string("drain legacy outgoing packets");
    }
  } else {
    PT_TRY(check_membership_change_allowed());
  }
  std::vector<Bytes32> kept_delivered = delivered;
  PT_ASSIGN_OR_RETURN(std::vector<Bytes> commit, remove(change));
  if (queue_mode) {
    queued_controls.push_back(std::move(commit.front()));
  } else {
    pending_output = std::move(commit);
  }
  auto reencrypted = reencrypt_outgoing(true);
  if (!reencrypted) return fence(*this, std::move(reencrypted).error());
  if (queue_mode) delivered = std::move(kept_delivered);
  if (outgoing_bytes(pending_output, queued_messages, queued_controls) > MAX_OUTGOING_BYTES) {
    return fence(*this, "outgoing byte capacity");
  }
  return pending_output;
}

TextResult<std::vector<Bytes>> Governed::commit_addition(const Change& change,
                                                         mls::KeyPackage key_package) {
  if (!pending_output.empty()) return std::string("pending delivery must be resolved first");
  PT_ASSIGN_OR_RETURN(std::vector<Bytes> output, add(change, std::move(key_package)));
  pending_output = std::move(output);
  delivered.clear();
  return pending_output;
}

TextStatus Governed::receive_commit(const Change& change, ByteView wire) {
  if (wire.size() > MAX_WIRE_BYTES) return std::string("oversize");
  PT_ASSIGN_OR_RETURN(Membership next, preview(change));
  return change_group(*this, change, std::move(next),
                      [&](const Membership& n) { return take_commit(*this, wire, n); });
}

TextResult<bool> Governed::accept_commit(const Change& change, ByteView wire) {
  if (fenced) return std::string(STORAGE_FAILURE);
  if (wire.size() > MAX_WIRE_BYTES) return std::string("oversize");
  PT_ASSIGN_OR_RETURN(const Bytes32 receipt_key, commit_receipt_key(change, wire));
  if (last_received == receipt_key) return false;
  if (is_removal(change)) {
    PT_TRY(check_membership_change_allowed());
  } else if (!pending_output.empty()) {
    return std::string("pending local delivery");
  }
  PT_TRY(receive_commit(change, wire));
  if (is_removal(change)) {
    auto reencrypted = reencrypt_outgoing(false);
    if (!reencrypted) return fence(*this, std::move(reencrypted).error());
  }
  last_received = receipt_key;
  return true;
}

TextResult<std::vector<Bytes>> Governed::apply_control(const Change& change,
                                                       const std::string& path,
                                                       const Bytes32& key) {
  PT_ASSIGN_OR_RETURN(std::vector<Bytes> batch, commit_removal(change));
  PT_TRY(persist(path, key));
  return batch;
}

TextResult<std::vector<Bytes>> Governed::durable_add(const Change& change,
                                                     mls::KeyPackage key_package,
                                                     const std::string& path,
                                                     const Bytes32& key) {
  PT_ASSIGN_OR_RETURN(std::vector<Bytes> batch, commit_addition(change, std::move(key_package)));
  PT_TRY(persist(path, key));
  return batch;
}

TextStatus Governed::durable_receive(const Change& change, ByteView wire,
                                     const std::string& path, const Bytes32& key) {
  PT_ASSIGN_OR_RETURN(const bool accepted, accept_commit(change, wire));
  if (!accepted) return {};
  return persist(path, key);
}

TextStatus Governed::reencrypt_outgoing(bool keep_pending) {
  if (!agent.group) return std::string("missing group");
  if (!agent.group->is_active()) {
    undelivered_events = outgoing_events;
    outgoing_events.clear();
    pending_output.clear();
    queued_messages.clear();
    queued_controls.clear();
    delivered.clear();
    return {};
  }
  std::vector<Bytes> packets;
  packets.reserve(outgoing_events.size());
  for (const Bytes32& id : outgoing_events) {
    const Event* event = owned_event(agent, id);
    if (event == nullptr) return std::string("missing owned pending Event");
    const std::string text = event->to_compact();
    auto message = agent.group->create_message(*agent.provider, agent.signer, as_bytes(text));
    if (!message) return "re-encrypt: " + message.error().text();
    auto encoded = mls::encode(*message);
    if (!encoded) return "encode: " + encoded.error().text();
    packets.push_back(std::move(encoded).take());
  }
  delivered.clear();
  if (keep_pending) {
    queued_messages = std::move(packets);
  } else if (packets.empty()) {
    pending_output.clear();
    queued_messages.clear();
  } else {
    pending_output = {std::move(packets.front())};
    queued_messages.assign(std::make_move_iterator(packets.begin() + 1),
                           std::make_move_iterator(packets.end()));
  }
  return {};
}

}  // namespace pt
