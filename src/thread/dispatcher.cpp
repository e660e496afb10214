/*
 * Runs one named action on one Thread. apply_thread_action locks the Thread's file, restores the
 * Governed from it, clears the pending marker and hands a Context to run_action. Each action
 * parses its JSON input, checks the administrator or batch bindings it needs, and calls the
 * Governed's durable steps with the path and key. Most answers are an outbox: the pending batch
 * and its digest, the delivery targets, the confirmations so far, the pending change and, for a
 * [commit, Welcome] batch, a signed JoinBundle. Delivery confirmations and join receipts are
 * checked against the hashes of the packets they name.
 */
#include "thread/dispatcher.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "common/crypto.h"
#include "common/json_record.h"
#include "membership/event.h"
#include "membership/membership.h"
#include "membership/strict.h"
#include "mls/codec.h"
#include "mls/provider.h"
#include "thread/snapshot.h"

namespace pt {
namespace {

using json::AnswerObject;
using json::AnswerText;

// The public key of the Thread's own signing key pair, when it is 32 bytes.
std::optional<Bytes32> own_key(const Governed& governed) {
  const Bytes& key = governed.agent.signer.public_key;
  // A key of another length yields nothing, so checks against 32-byte ids fail instead of
  // comparing a truncated key.
  if (key.size() != 32) return std::nullopt;
  Bytes32 out{};
  std::copy(key.begin(), key.end(), out.begin());
  return out;
}

bool is_administrator(const Governed& governed, const Bytes32& administrator) {
  auto own = own_key(governed);
  // Administrator actions need the Thread's own signer to be the expected administrator, not only
  // a request naming it.
  return own.has_value() && *own == administrator;
}

// The whole input as one value read by `read`.
template <class F>
auto read_input(ByteView input, F&& read) {
  return json::parse_all(as_text(input), std::forward<F>(read));
}

// A membership Change of this identity's own making, signed with its key;
// `sign_context` prefixes a signer failure.
Result<Change> signed_change(const Governed& governed, ChangeAction action, const Bytes32& member,
                             std::string_view sign_context) {
  const Membership& membership = governed.membership;
  // At the largest uint64 revision no Change is built at all.
  if (membership.revision == std::numeric_limits<std::uint64_t>::max()) {
    return Error::other("revision exhausted");
  }
  Change change = next_change(membership, action, member);
  auto signature = governed.agent.signer.sign(change_signing_bytes(change));
  if (!signature) return signature.error().context(sign_context);
  // The signature is attached only after signing the Change's signing bytes.
  change.signature = std::move(signature).take();
  return change;
}

Result<AnswerText> outbox_answer(const Governed& governed, const Bytes32& thread,
                                 const Bytes32& administrator) {
  PT_ASSIGN_OR_RETURN(Outbox outbox, build_outbox(governed, thread, administrator));
  AnswerText answer;
  outbox.write(answer.text);
  return answer;
}

Result<AnswerText> receipt_answer(const Governed& governed, const Bytes32& thread, ByteView wire) {
  PT_ASSIGN_OR_RETURN(DeliveryReceipt receipt, make_receipt(governed.agent, thread, wire));
  // The receipt is made over the exact wire bytes just taken in.
  return AnswerObject().add("committed", true).add("receipt", receipt).finish();
}

// Everything an action needs besides its input.
struct Context {
  // Every member is a reference, so a Context must not outlive the apply_thread_action call that
  // built it.
  Governed& governed;
  const std::string& path;
  const Bytes32& key;
  const Bytes32& thread;
  const Bytes32& administrator;
};

Result<AnswerText> action_add(Context& c, ByteView input) {
  PT_ASSIGN_OR_RETURN(AddRequest request, read_input(input, AddRequest::deserialize));
  // Three bindings share one error, and the package size is checked before any decoding.
  if (!is_administrator(c.governed, c.administrator) ||
      request.invitation.administrator != c.administrator ||
      request.package.size() > MAX_PACKAGE_BYTES) {
    return Error::other("administrator or package binding");
  }
  auto package = mls::decode_all<mls::KeyPackage>(request.package);
  if (!package) return package.error().context("package decode: ");
  auto valid = mls::validate_key_package(*package);
  if (!valid) return valid.error().context("package validation: ");
  // The Change comes from the invitation, and the path and key let durable_add write the Thread.
  PT_TRY(c.governed.durable_add(request.invitation.change, std::move(package).take(), c.path,
                                c.key));
  return outbox_answer(c.governed, c.thread, c.administrator);
}

Result<AnswerText> action_ack(Context& c, ByteView input) {
  PT_ASSIGN_OR_RETURN(std::vector<DeliveryTarget> targets, c.governed.delivery_targets());
  // An acknowledgement is refused until every current delivery target has confirmed the pending
  // batch.
  if (any_key_missing(targets, c.governed.delivery.delivered)) {
    return Error::other("undelivered recipients");
  }
  PT_ASSIGN_OR_RETURN(std::vector<Bytes> batch,
                      read_input(input, json::read_as<std::vector<Bytes>>));
  PT_TRY(c.governed.acknowledge_batch(batch, c.path, c.key));
  return AnswerObject().add("acknowledged", true).finish();
}

Result<AnswerText> action_send(Context& c, ByteView input) {
  // The input is one JSON string, and its text bytes become the message payload.
  PT_ASSIGN_OR_RETURN(std::string text, read_input(input, json::read_as<std::string>));
  PT_TRY(c.governed.durable_send_message(as_bytes(text), c.path, c.key));
  return outbox_answer(c.governed, c.thread, c.administrator);
}

Result<AnswerText> action_read(Context& c) {
  return AnswerObject()
      .add("events", c.governed.agent.history)
      .add("members", c.governed.membership.members)
      .add("revision", c.governed.membership.revision)
      .add("undelivered_events", c.governed.delivery.undelivered_events)
      .finish();
}

Result<AnswerText> action_leave(Context& c) {
  auto own = own_key(c.governed);
  if (!own) return Error::other("identity length");
  PT_ASSIGN_OR_RETURN(Change change,
                      signed_change(c.governed, ChangeAction::leave, *own, "sign departure: "));
  // The departure is applied to the in-memory membership only and returned as sorted JSON; nothing
  // is persisted or sent through the MLS group here.
  PT_TRY(apply_change(c.governed.membership, change));
  AnswerText answer;
  change.serialize_sorted(answer.text);
  return answer;
}

Result<AnswerText> action_remove(Context& c, ByteView input) {
  if (!is_administrator(c.governed, c.administrator)) return Error::other("administrator required");
  // The member to remove is the input's 32-byte key.
  PT_ASSIGN_OR_RETURN(Bytes32 member, read_input(input, json::read_as<Bytes32>));
  PT_ASSIGN_OR_RETURN(Change change,
                      signed_change(c.governed, ChangeAction::remove, member, "sign removal: "));
  PT_TRY(c.governed.apply_control(change, c.path, c.key));
  return outbox_answer(c.governed, c.thread, c.administrator);
}

Result<AnswerText> action_commit(Context& c, ByteView input) {
  PT_ASSIGN_OR_RETURN(NetworkCommit commit, read_input(input, NetworkCommit::deserialize));
  // The Change and its MLS wire are taken in together, and the receipt is then made over that same
  // wire.
  PT_TRY(c.governed.durable_receive(commit.change, commit.wire, c.path, c.key));
  return receipt_answer(c.governed, c.thread, commit.wire);
}

Result<AnswerText> action_receive(Context& c, ByteView input) {
  PT_ASSIGN_OR_RETURN(Bytes message, read_input(input, json::read_as<Bytes>));
  PT_TRY(c.governed.durable_receive_message(message, c.path, c.key));
  return receipt_answer(c.governed, c.thread, message);
}

Result<AnswerText> action_delivered(Context& c, ByteView input) {
  PT_ASSIGN_OR_RETURN(Confirmation confirmation, read_input(input, Confirmation::deserialize));
  const DeliveryReceipt& receipt = confirmation.receipt;
  Governed& g = c.governed;
  const std::vector<Bytes>& batch = g.delivery.pending_output;
  PT_ASSIGN_OR_RETURN(std::vector<DeliveryTarget> targets, g.delivery_targets());
  auto target = find_target(targets, receipt.recipient);
  if (!target) return Error::other("unexpected receipt recipient");
  // Targets index the pending batch; a target past its end matches no packet.
  if (target->wire_index >= batch.size()) return Error::other("delivery receipt mismatch");
  // The hash of the one packet this recipient was meant to receive.
  const Bytes32 packet_hash = crypto::sha256(batch[target->wire_index]);
  PT_ASSIGN_OR_RETURN(Bytes32 digest, delivery_digest(batch));
  // The confirmation must name the current batch digest, this Thread and that packet's hash; any
  // difference gives the same mismatch error.
  if (confirmation.batch_hash != digest || receipt.thread != c.thread ||
      receipt.wire_hash != packet_hash) {
    return Error::other("delivery receipt mismatch");
  }
  // verify_strict returns null when the signature holds and the reason text otherwise.
  if (const char* refused = verify_strict(receipt.recipient, receipt_payload(receipt),
                                          receipt.signature)) {
    return Error::other(refused);
  }
  // Only a recipient not yet recorded causes a write; a repeated confirmation still answers
  // recorded without persisting.
  if (g.delivery.record_delivered(receipt.recipient)) PT_TRY(g.persist(c.path, c.key));
  return AnswerObject().add("recorded", true).finish();
}

Result<AnswerText> action_join_receipt(Context& c, ByteView input) {
  PT_ASSIGN_OR_RETURN(JoinBundle bundle, read_input(input, JoinBundle::deserialize));
  const Governed& g = c.governed;
  const std::optional<Bytes32>& joined = g.delivery.joined_welcome;
  // A join receipt is given only for the Welcome this Thread joined with, matched by its SHA-256.
  if (bundle.thread != c.thread || bundle.administrator != c.administrator ||
      !joined.has_value() || *joined != crypto::sha256(bundle.welcome)) {
    return Error::other("different Welcome");
  }
  // The receipt is made over the Welcome bytes, not over a group message.
  PT_ASSIGN_OR_RETURN(DeliveryReceipt receipt, make_receipt(g.agent, c.thread, bundle.welcome));
  return AnswerObject().add("joined", hex32(c.thread)).add("receipt", receipt).finish();
}

Result<AnswerText> action_approve_leave(Context& c, ByteView input) {
  if (!is_administrator(c.governed, c.administrator)) return Error::other("administrator required");
  // The whole input must be one Change, and only a departure is accepted.
  PT_ASSIGN_OR_RETURN(Change change, parse_change(as_text(input)));
  if (change.action != ChangeAction::leave) return Error::other("expected member departure");
  PT_TRY(c.governed.apply_control(change, c.path, c.key));
  return outbox_answer(c.governed, c.thread, c.administrator);
}

// Names are compared exactly; any other name, including an empty one, is an unknown action.
Result<AnswerText> run_action(std::string_view action, Context& c, ByteView input) {
  if (action == "add") return action_add(c, input);
  if (action == "ack") return action_ack(c, input);
  if (action == "send") return action_send(c, input);
  if (action == "read") return action_read(c);
  if (action == "leave") return action_leave(c);
  if (action == "remove") return action_remove(c, input);
  if (action == "commit") return action_commit(c, input);
  if (action == "outbox") return outbox_answer(c.governed, c.thread, c.administrator);
  if (action == "receive") return action_receive(c, input);
  if (action == "delivered") return action_delivered(c, input);
  if (action == "join-receipt") return action_join_receipt(c, input);
  if (action == "approve-leave") return action_approve_leave(c, input);
  return Error::other("unknown group action");
}

// The JoinBundle for the member added by a pending [commit, Welcome].
Result<JoinBundle> signed_welcome(const Governed& g, const Bytes32& thread,
                                  const Bytes32& administrator) {
  PT_ASSIGN_OR_RETURN(std::optional<Change> change, g.pending_change());
  if (!change) return Error::other("missing Welcome change");
  if (change->action != ChangeAction::add) return Error::other("Welcome requires addition");
  JoinBundle bundle;
  bundle.thread = thread;
  bundle.administrator = administrator;
  // The bundle carries the change log up to the revision of the pending addition.
  bundle.changes = changes_up_to(g.changes, change->revision);
  // Index 1 is valid only for a two-packet batch, the [commit, Welcome] pair build_outbox checks
  // for.
  bundle.welcome = g.delivery.pending_output[1];
  PT_ASSIGN_OR_RETURN(Bytes binding, welcome_binding(bundle));
  auto signature = g.agent.signer.sign(binding);
  if (!signature) return signature.error().context("Welcome signature: ");
  bundle.signature = std::move(signature).take();
  return bundle;
}

// The outbox answer's members, written in sorted order of their names.
constexpr auto OUTBOX = json::record<Outbox>(
    "Outbox", json::field("batch", &Outbox::batch), json::field("batch_hash", &Outbox::batch_hash),
    json::field("change", &Outbox::change), json::field("delivered", &Outbox::delivered),
    json::field("queued_controls", &Outbox::queued_controls),
    json::field("queued_messages", &Outbox::queued_messages), json::field("targets", &Outbox::targets),
    json::field("welcome", &Outbox::welcome));
}  // namespace

void Outbox::write(std::string& out) const { OUTBOX.write_sorted(out, *this); }

Result<Outbox> build_outbox(const Governed& governed, const Bytes32& thread,
                            const Bytes32& administrator) {
  Outbox outbox;
  // Only a two-packet batch, a commit with its Welcome, carries a JoinBundle; a one-packet batch
  // leaves welcome empty.
  if (governed.delivery.pending_output.size() == 2) {
    PT_ASSIGN_OR_RETURN(JoinBundle bundle, signed_welcome(governed, thread, administrator));
    outbox.welcome = std::move(bundle);
  }
  outbox.batch = governed.delivery.pending_output;
  PT_ASSIGN_OR_RETURN(outbox.batch_hash, delivery_digest(governed.delivery.pending_output));
  outbox.queued_messages = governed.delivery.queued_messages.size();
  outbox.queued_controls = governed.delivery.queued_controls.size();
  PT_ASSIGN_OR_RETURN(outbox.targets, governed.delivery_targets());
  outbox.delivered = governed.delivery.delivered;
  // The change the pending batch carries; a failure here drops the whole outbox.
  PT_ASSIGN_OR_RETURN(outbox.change, governed.pending_change());
  return outbox;
}

std::optional<DeliveryTarget> find_target(const std::vector<DeliveryTarget>& targets,
                                          const Bytes32& key) {
  for (const DeliveryTarget& target : targets) {
    // The first target with that recipient is returned.
    if (target.recipient == key) return target;
  }
  return std::nullopt;
}

bool any_key_missing(const std::vector<DeliveryTarget>& targets,
                     const std::vector<Bytes32>& delivered) {
  // True when any target's recipient has not confirmed; with no targets it is false.
  return std::any_of(targets.begin(), targets.end(), [&](const DeliveryTarget& target) {
    return std::find(delivered.begin(), delivered.end(), target.recipient) == delivered.end();
  });
}

Result<AnswerText> apply_thread_action(std::string_view action, const std::string& dir,
                                 const Bytes32& sealing_key, const Bytes32& thread,
                                 const Bytes32& administrator, ByteView input) {
  const std::string path = thread_path(dir, thread);
  // The lock is held for the whole action, restore and persists included.
  PT_ASSIGN_OR_RETURN(const File lock, snapshot::lock(path));
  // Declared after the lock: the Thread is dropped before the lock is let go.
  PT_ASSIGN_OR_RETURN(Governed governed,
                      Governed::restore(path, sealing_key, administrator, thread));
  // Runs only after the restore succeeded; if it fails, no action runs.
  PT_TRY(snapshot::clear_pending(path));
  Context context{governed, path, sealing_key, thread, administrator};
  return run_action(action, context, input);
}

}  // namespace pt
