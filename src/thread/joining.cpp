/*
 * Creates governed Threads, makes and consents to invitations, joins through a signed Welcome,
 * commits an addition and signs delivery receipts. create_thread builds a fresh MLS group whose id
 * is the Thread id, saves it under the Thread file lock and restores it to confirm the head. An
 * invitation is signed by the administrator over the restored log; the invitee replays that log,
 * checks the signature and adds its consent. import_welcome verifies the administrator's signature
 * over welcome_binding, replays the log, joins the MLS group and returns sealed Checkpoint bytes,
 * while Governed::add commits under a rollback copy so a failure leaves the agent unchanged.
 */
#include <sys/stat.h>

#include <algorithm>
#include <limits>
#include <string_view>
#include <utility>

#include "common/crypto.h"
#include "common/json_writer.h"
#include "membership/check_memo.h"
#include "membership/strict.h"
#include "mls/codec.h"
#include "thread/governed.h"
#include "thread/rollback.h"
#include "thread/snapshot.h"

namespace pt {
namespace {

constexpr std::string_view WELCOME_LABEL = "TavixNet/PrivateThreadWelcome/v1";
constexpr std::string_view RECEIPT_LABEL = "TavixNet/PrivateThreadReceipt/v1";

// A signing public key of any length other than 32 gives none; comparing that none with a Bytes32
// is always unequal, so such an agent never passes an identity check below.
std::optional<Bytes32> own_key(const Agent& agent) {
  const Bytes& key = agent.signer.public_key;
  if (key.size() != 32) return std::nullopt;
  Bytes32 out{};
  std::copy(key.begin(), key.end(), out.begin());
  return out;
}

// A view of any other length than 32 is unequal.
bool same_bytes(ByteView a, const Bytes32& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

// A Governed around `agent` and `membership` with empty delivery lists.
Governed assemble(Agent agent, Membership membership, const Bytes32& administrator,
                  std::vector<Change> changes) {
  // delivery and fenced keep their defaults; callers set delivery fields afterwards, as
  // import_welcome does with joined_welcome.
  Governed g;
  g.agent = std::move(agent);
  g.membership = std::move(membership);
  g.administrator = administrator;
  g.changes = std::move(changes);
  return g;
}

Result<Bytes> encoded(const mls::MlsMessage& message) { return mls::encode(message); }

}  // namespace

Result<Membership> replay_log(const Bytes32& thread, const Bytes32& administrator,
                              const std::vector<Change>& changes) {
  StrictKeys known;  // each distinct key checked once for the whole log
  return LogMemo::process().replay(thread, administrator, changes, known);
}

Result<Change> signed_addition(const Membership& membership, const mls::SignatureKeyPair& signer,
                               const Bytes32& member) {
  // Only the administrator's signature is set here; consent stays empty until the invitee adds it
  // in consent_to_invitation.
  Change change = next_change(membership, ChangeAction::add, member);
  PT_ASSIGN_OR_RETURN(change.signature, signer.sign(change_signing_bytes(change)));
  return change;
}

Result<Governed> Governed::create(Agent agent, const Bytes32& thread) {
  // The signer's key pair is put into the new provider's storage before the group is created with
  // that provider.
  auto provider = std::make_unique<mls::Provider>();
  agent.signer.store(provider->storage());
  agent.provider = std::move(provider);
  const std::optional<Bytes32> own = own_key(agent);
  if (!own) return Error::other("identity length");
  // The creator's own key is both the genesis member and, through assemble below, the
  // administrator.
  PT_ASSIGN_OR_RETURN(Membership membership, genesis(thread, *own));
  // The group id is the Thread id's 32 bytes; import_welcome later requires a joined group to have
  // this same id.
  auto group = mls::Group::create(*agent.provider, agent.signer, agent.credential,
                                  Bytes(thread.begin(), thread.end()), thread_mls_config());
  if (!group) return group.error().context("create group: ");
  agent.group = std::move(group).take();
  return assemble(std::move(agent), std::move(membership), *own, {});
}

Result<nlohmann::json> create_thread(Agent agent, const std::string& dir, const Bytes32& key,
                                     const Bytes32& thread) {
  PT_ASSIGN_OR_RETURN(Governed created, Governed::create(std::move(agent), thread));
  const std::string path = thread_path(dir, thread);
  // The existence check, the save and the restore all run while `lock` is held.
  PT_ASSIGN_OR_RETURN(const File lock, snapshot::lock(path));
  struct stat info {};
  // Any existing file at the path refuses creation, so an existing Thread is never overwritten.
  if (::stat(path.c_str(), &info) == 0) return Error::other("Thread already exists");
  PT_TRY(created.save(path, key));
  // The save is read back and restored under the creator as administrator; a different membership
  // head refuses the creation.
  PT_ASSIGN_OR_RETURN(Governed restored,
                      Governed::restore(path, key, created.administrator, thread));
  if (restored.membership.head != created.membership.head) {
    return Error::other("created state mismatch");
  }
  nlohmann::json answer = nlohmann::json::object();
  answer["administrator"] = hex32(created.administrator);
  answer["members"] = 1;
  answer["status"] = "local-only";
  answer["thread"] = hex32(thread);
  return answer;
}

Result<Invitation> make_invitation(const std::string& dir, const Bytes32& key,
                                   const Bytes32& thread, const Bytes32& administrator,
                                   const Bytes32& invitee) {
  const std::string path = thread_path(dir, thread);
  PT_ASSIGN_OR_RETURN(const File lock, snapshot::lock(path));
  PT_ASSIGN_OR_RETURN(Governed governed, Governed::restore(path, key, administrator, thread));
  // The signer must be the pinned administrator and no batch may be awaiting delivery.
  if (own_key(governed.agent) != administrator || !governed.delivery.pending_output.empty()) {
    return Error::other("administrator required with no pending delivery");
  }
  if (governed.changes.size() >= MAX_CHANGES) return Error::other("membership history capacity");
  // A revision already at its largest value is refused before next_change builds the following
  // Change.
  if (governed.membership.revision == std::numeric_limits<std::uint64_t>::max()) {
    return Error::other("revision exhausted");
  }
  auto change = signed_addition(governed.membership, governed.agent.signer, invitee);
  if (!change) return change.error().context("sign invitation: ");
  // The whole restored log travels with the invitation; nothing is saved, so the Thread file stays
  // as it was.
  return Invitation{administrator, std::move(governed.changes), std::move(change).take()};
}

Result<Invitation> consent_to_invitation(Agent& agent, const Bytes32& thread,
                                         const Bytes32& administrator, Invitation invitation) {
  // The log must leave room for one more Change, hence the refusal at exactly MAX_CHANGES.
  if (invitation.administrator != administrator || invitation.change.thread != thread ||
      invitation.changes.size() >= MAX_CHANGES) {
    return Error::other("invitation does not match pinned Thread and administrator");
  }
  // The log is replayed before the invitation's Change is inspected, so a log that fails any check
  // refuses the invitation.
  PT_ASSIGN_OR_RETURN(Membership membership, replay_log(thread, administrator, invitation.changes));
  Change& change = invitation.change;
  if (change.action != ChangeAction::add || own_key(agent) != change.member ||
      !change.consent.empty()) {
    return Error::other("expected unsigned joining consent for this identity");
  }
  // verify_strict gives null on success and otherwise the reason, which becomes the error text.
  if (const char* refused =
          verify_strict(administrator, change_signing_bytes(change), change.signature)) {
    return Error::other(refused);
  }
  auto consent = agent.signer.sign(join_consent_bytes(change));
  if (!consent) return consent.error().context("sign consent: ");
  change.consent = std::move(consent).take();
  // The consented Change must still apply to the replayed membership; the invitation is returned
  // with its consent filled in.
  PT_TRY(apply_change(membership, change));
  return invitation;
}

// The administrator's signature in import_welcome is checked over these bytes: the label, then the
// JSON array [thread, administrator, changes, welcome]; the bundle's signature itself is not part
// of them.
Result<Bytes> welcome_binding(const JoinBundle& bundle) {
  Bytes out;
  append_label(out, WELCOME_LABEL);
  std::string body = "[";
  json::write_bytes32(body, bundle.thread);
  body += ',';
  json::write_bytes32(body, bundle.administrator);
  body += ',';
  serialize_changes(bundle.changes, body);
  body += ',';
  json::write_bytes(body, bundle.welcome);
  body += ']';
  append(out, as_bytes(body));
  return out;
}

Result<SecretBytes> import_welcome(Agent agent, JoinBundle bundle, const Bytes32& thread,
                                   const Bytes32& administrator) {
  // The log must be non-empty because its last Change must be this identity's addition.
  if (bundle.thread != thread || bundle.administrator != administrator ||
      bundle.changes.empty() || bundle.changes.size() > MAX_CHANGES ||
      bundle.welcome.size() > MAX_WIRE_BYTES) {
    return Error::other("Welcome binding or capacity");
  }
  PT_ASSIGN_OR_RETURN(Bytes binding, welcome_binding(bundle));
  // The signature is checked before the log is replayed or the Welcome decoded.
  if (const char* refused = verify_strict(administrator, binding, bundle.signature)) {
    return Error::other(refused);
  }
  PT_ASSIGN_OR_RETURN(Membership membership, replay_log(thread, administrator, bundle.changes));
  const Change& last = bundle.changes.back();
  if (last.action != ChangeAction::add || own_key(agent) != last.member) {
    return Error::other("Welcome is not this identity's addition");
  }

  auto message = mls::decode_all<mls::MlsMessage>(bundle.welcome);
  if (!message) return message.error().context("Welcome decode: ");
  const auto* welcome = message->message.get_if<mls::Welcome>();
  if (welcome == nullptr) return Error::other("expected Welcome");
  // The library stages and joins in one call; its validation is the staging.
  auto group = mls::Group::join(*agent.provider, thread_mls_config(), *welcome);
  if (!group) return group.error().context("Welcome: ");
  // The joined group's epoch must equal the revision of the replayed membership, and its id the
  // Thread id.
  if (!same_bytes(group->group_id(), thread) || group->epoch() != membership.revision) {
    return Error::other("MLS Thread mismatch");
  }
  agent.group = std::move(group).take();

  // The Welcome's hash is recorded as joined_welcome in the delivery bookkeeping.
  const Bytes32 welcome_hash = crypto::sha256(bundle.welcome);
  Governed governed = assemble(std::move(agent), std::move(membership), administrator,
                               std::move(bundle.changes));
  governed.delivery.joined_welcome = welcome_hash;
  PT_TRY(check_roster(governed, governed.membership.members));
  // Only the sealed bytes are returned; nothing is written to disk here.
  return governed.checkpoint_bytes();
}

Result<std::vector<Bytes>> Governed::add(const Change& change, mls::KeyPackage key_package) {
  if (change.action != ChangeAction::add) return Error::other("expected invitation");
  // preview refuses a fenced Thread, a full log or a Change that does not apply, before any MLS
  // state is touched.
  PT_ASSIGN_OR_RETURN(Membership next, preview(change));
  PT_ASSIGN_OR_RETURN(const Saved rollback, rollback_copy(agent));

  // Any failure from here puts the agent back as it was.
  auto attempt = [&]() -> Result<std::vector<Bytes>> {
    // The next membership head travels as the commit's authenticated data; receivers compare it
    // with the head they compute in take_commit.
    agent.group->set_aad(Bytes(next.head.begin(), next.head.end()));
    auto output = agent.group->add_members(*agent.provider, agent.signer, {std::move(key_package)});
    if (!output) return output.error().context("add: ");
    // The commit is merged before the Welcome and encodings are checked; any later failure is
    // undone by roll_back at the call below.
    auto merged = agent.group->merge_pending_commit(*agent.provider);
    if (!merged) return merge_error(merged.error());
    if (!output->welcome) return Error::other("add: missing Welcome");
    auto commit = encoded(output->commit);
    if (!commit) return commit.error().context("encode: ");
    auto welcome = encoded(*output->welcome);
    if (!welcome) return welcome.error().context("encode: ");
    PT_TRY(check_roster(*this, next.members));
    return std::vector<Bytes>{std::move(commit).take(), std::move(welcome).take()};
  };
  auto packets = attempt();
  if (!packets) return roll_back(agent, rollback, std::move(packets).error());
  // accept_commit's duplicate guard only remembers the commit received in the current state, so
  // any own change clears it.
  delivery.last_received.reset();
  membership = std::move(next);
  changes.push_back(change.clone());
  return packets;
}

Bytes receipt_payload(const DeliveryReceipt& receipt) {
  Bytes out;
  // Reserves room for the label and the three 32-byte fields.
  out.reserve(129);
  append_label(out, RECEIPT_LABEL);
  append(out, receipt.thread);
  append(out, receipt.recipient);
  append(out, receipt.wire_hash);
  return out;
}

Result<DeliveryReceipt> make_receipt(const Agent& agent, const Bytes32& thread, ByteView wire) {
  const std::optional<Bytes32> own = own_key(agent);
  if (!own) return Error::other("identity length");
  // The signature starts empty and is not part of receipt_payload, so it is filled in after
  // signing the payload.
  DeliveryReceipt receipt{thread, *own, crypto::sha256(wire), {}};
  auto signature = agent.signer.sign(receipt_payload(receipt));
  if (!signature) return signature.error().context("receipt: ");
  receipt.signature = std::move(signature).take();
  return receipt;
}

}  // namespace pt
