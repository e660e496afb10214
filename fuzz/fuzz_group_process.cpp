// Incoming messages against a live group. At start-up two small groups are
// built in memory (handshake messages encrypted or public), and for one
// receiver in each a set of valid messages is prepared. Each input restores
// the receiver's stored state, lets it process one or two messages and merges
// a staged commit, then checks that a refused message changed nothing, that
// the receiver still accepts a valid message, and that the stored state loads
// back to the same group. Set FUZZ_TRACE to see each message's result.
//
// The first input byte chooses the message and how the rest of the input
// changes it (see LLVMFuzzerTestOneInput for the two-message form):
//   wire:   the rest are edits (flip, set, insert, erase, truncate) of the
//           encoded MlsMessage;
//   forged: the edits apply to the encoded FramedContent, which is then
//           signed again by the member at the sender leaf and protected again
//           (membership tag, or encryption with the sender's ratchet key,
//           optionally a few generations further on), so that changed
//           content gets past the signature and the AEAD;
//   raw:    the rest is the message itself.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "mls/codec.h"
#include "mls/framing.h"
#include "mls/group.h"
#include "mls/group_state.h"
#include "mls/messages.h"
#include "mls/provider.h"

#include "harness.h"
#include "participant.h"

namespace pt::fuzz {
namespace {

using namespace pt::mls;

const Bytes GROUP_ID(32, 7);

// The sender's keys and context right before it sends.
struct SenderSnapshot {
  EpochKeys keys;
  Bytes membership_key;
};

// A valid message for the receiver, with what forging a changed one needs.
struct Prepared {
  const char* name;
  MlsMessage message;
  Bytes wire;
  bool valid = true;  // accepted by the receiver in its prepared state
  SenderSnapshot sender;
  FramedContent content;
  std::optional<Bytes> confirmation_tag;
};

struct Scenario {
  GroupConfig config;
  Storage::Map receiver_state;
  SignatureKeyPair receiver_signer;
  std::uint64_t epoch = 0;
  std::vector<Member> members;
  std::map<std::uint32_t, SignatureKeyPair> signers;  // by leaf, every epoch alike
  std::vector<Prepared> messages;
  std::size_t probe = 0;  // an application message the receiver accepts
};

Bytes wire_of(const MlsMessage& m) { return must(encode(m), "encode"); }

Result<ProcessedMessage> process(Group& group, Provider& provider, ByteView bytes) {
  PT_ASSIGN_OR_RETURN(MlsMessage m, decode_all<MlsMessage>(bytes));
  PT_ASSIGN_OR_RETURN(ProtocolMessage pm, ProtocolMessage::from(std::move(m)));
  return group.process_message(provider, pm);
}

SenderSnapshot snapshot(Participant& p) {
  SenderSnapshot out;
  auto keys = must(read_epoch_keys(p.provider.storage(), GROUP_ID, p.g().epoch()), "keys");
  check(keys.has_value(), "sender keys");
  out.keys = std::move(*keys);
  auto record = must(read_group_record(p.provider.storage(), GROUP_ID), "record");
  check(record.has_value(), "sender record");
  out.membership_key = to_bytes(record->current.membership_key.view());
  return out;
}

// Signed content as the sender would send it, its ratchet `skipped`
// generations further on for a PrivateMessage; absent when it cannot be sent.
std::optional<MlsMessage> protect(const AuthenticatedContent& content, const SenderSnapshot& sender,
                                  std::uint32_t skipped) {
  MlsMessage out;
  if (content.wire_format == WireFormat::PublicMessage) {
    auto pub = to_public_message(content, sender.membership_key, sender.keys.context);
    if (!pub) return std::nullopt;
    out.message = std::move(*pub);
    return out;
  }
  const LeafIndex* leaf = content.content.sender.get_if<LeafIndex>();
  if (!leaf) return std::nullopt;
  const RatchetType type = content.content.content.type() == ContentType::Application
                               ? RatchetType::Application
                               : RatchetType::Handshake;
  SecretTree tree = sender.keys.secret_tree;
  for (std::uint32_t i = 0; i < skipped; ++i) {
    if (!tree.next_key(*leaf, type)) return std::nullopt;
  }
  auto priv = to_private_message(content, tree, sender.keys.sender_data_secret, 0);
  if (!priv) return std::nullopt;
  out.message = std::move(*priv);
  return out;
}

// Fills in the plaintext content of a prepared message, read with the
// sender's own keys.
void add_prepared(Scenario& sc, const char* name, MlsMessage message, SenderSnapshot snap) {
  Prepared p;
  p.name = name;
  p.wire = wire_of(message);
  if (const auto* pub = std::get_if<PublicMessage>(&message.message.value())) {
    p.content = pub->content;
    p.confirmation_tag = pub->auth.confirmation_tag;
  } else {
    SecretTree tree = snap.keys.secret_tree;
    auto opened = must(open_private_message(std::get<PrivateMessage>(message.message.value()),
                                            tree, snap.keys.sender_data_secret),
                       "open own message");
    p.content = opened.content.content;
    p.confirmation_tag = opened.content.auth.confirmation_tag;
  }
  p.message = std::move(message);
  p.sender = std::move(snap);
  sc.messages.push_back(std::move(p));
}

MlsMessage send(Scenario& sc, Participant& p, const char* text, const char* name) {
  SenderSnapshot snap = snapshot(p);
  MlsMessage m = must(p.g().create_message(p.provider, p.signer, as_bytes(text)), "send");
  add_prepared(sc, name, m, std::move(snap));
  return m;
}

// A proposal from `p`, made here: the group makes none of its own. Gives
// its reference.
Bytes propose(Scenario& sc, Participant& p, Proposal proposal, const char* name) {
  SenderSnapshot snap = snapshot(p);
  FramedContent content;
  content.group_id = GROUP_ID;
  content.epoch = p.g().epoch();
  content.sender = Sender::member(p.g().own_leaf_index());
  content.content = Content(std::move(proposal));
  const WireFormat wire_format =
      sc.config.encrypt_handshake ? WireFormat::PrivateMessage : WireFormat::PublicMessage;
  auto signed_content = must(sign_framed_content(wire_format, std::move(content),
                                                 p.signer.private_key, snap.keys.context),
                             "sign proposal");
  auto message = protect(signed_content, snap, 0);
  check(message.has_value(), "protect proposal");
  add_prepared(sc, name, std::move(*message), std::move(snap));
  return must(ref_hash(PROPOSAL_REF_LABEL, must(encode(signed_content), "encode proposal")),
              "proposal reference");
}

void receive_commit(Participant& p, const MlsMessage& commit) {
  auto out = must(process(p.g(), p.provider, wire_of(commit)), "process commit");
  check(out.kind == ProcessedMessage::Kind::staged_commit, "a commit");
  must(p.g().merge_staged_commit(p.provider, *out.staged_commit), "merge");
}

// Four members; the receiver is member 1. An old application message of
// epoch 1, then an add moves everyone to epoch 2, where the other messages
// are made.
Scenario build(bool encrypt_handshake, std::uint32_t max_past_epochs) {
  Scenario sc;
  sc.config.encrypt_handshake = encrypt_handshake;
  sc.config.max_past_epochs = max_past_epochs;
  std::vector<std::unique_ptr<Participant>> p;
  for (int i = 0; i < 4; ++i) p.push_back(std::make_unique<Participant>());
  p[0]->group = must(Group::create(p[0]->provider, p[0]->signer, p[0]->credential, GROUP_ID,
                                   sc.config),
                     "create");
  std::vector<KeyPackage> packages;
  for (int i = 1; i < 4; ++i) packages.push_back(p[i]->package());
  CommitOutput add = must(p[0]->g().add_members(p[0]->provider, p[0]->signer, packages), "add");
  must(p[0]->g().merge_pending_commit(p[0]->provider), "merge add");
  for (int i = 1; i < 4; ++i) {
    p[i]->group = must(Group::join(p[i]->provider, sc.config,
                                   std::get<Welcome>(add.welcome->message.value())),
                       "join");
  }
  for (auto& member : p) sc.signers[member->g().own_leaf_index().value()] = member->signer;

  send(sc, *p[2], "from a past epoch", "past_epoch_application");
  Participant extra;
  CommitOutput grow = must(p[0]->g().add_members(p[0]->provider, p[0]->signer, {extra.package()}),
                           "add extra");
  must(p[0]->g().merge_pending_commit(p[0]->provider), "merge extra");
  for (int i = 1; i < 4; ++i) receive_commit(*p[i], grow.commit);
  extra.group = must(Group::join(extra.provider, sc.config,
                                 std::get<Welcome>(grow.welcome->message.value())),
                     "join extra");
  sc.signers[extra.g().own_leaf_index().value()] = extra.signer;

  Participant& receiver = *p[1];
  sc.receiver_state = receiver.provider.storage().copy();
  sc.receiver_signer = receiver.signer;
  sc.epoch = receiver.g().epoch();
  sc.members = receiver.g().members();

  send(sc, *p[2], "application from member 2", "application");
  sc.probe = sc.messages.size();
  send(sc, *p[3], "application from member 3", "probe_application");
  send(sc, extra, "application from the newest member", "newest_member_application");
  // Member 3 sends nothing else of the handshake kind.
  {
    Participant joiner;
    propose(sc, *p[3], Proposal(Add{joiner.package()}), "add_proposal");
  }
  // Member 3 proposes to leave.
  const Bytes leave_ref =
      propose(sc, *p[3], Proposal(Remove{p[3]->g().own_leaf_index()}), "remove_proposal");
  {
    Participant joiner;
    SenderSnapshot snap = snapshot(*p[0]);
    CommitOutput out = must(p[0]->g().add_members(p[0]->provider, p[0]->signer,
                                                  {joiner.package()}),
                            "add commit");
    add_prepared(sc, "add_commit", out.commit, std::move(snap));
  }
  {
    SenderSnapshot snap = snapshot(*p[0]);
    CommitOutput out = must(p[0]->g().remove_members(p[0]->provider, p[0]->signer,
                                                     {p[3]->g().own_leaf_index()}),
                            "remove commit");
    add_prepared(sc, "remove_commit", out.commit, std::move(snap));
  }
  {
    // The same removal by reference to member 3's proposal. Its confirmation
    // tag is the by-value commit's, so it fails at the end, after resolving
    // the reference and checking the path.
    const Prepared& by_value = sc.messages.back();
    FramedContent content = by_value.content;
    Commit& commit = std::get<Commit>(content.content.value());
    commit.proposals.clear();
    commit.proposals.emplace_back(leave_ref);
    auto signed_content = must(sign_framed_content(by_value.message.wire_format(),
                                                   std::move(content), p[0]->signer.private_key,
                                                   by_value.sender.keys.context),
                               "sign commit");
    signed_content.auth.confirmation_tag = by_value.confirmation_tag;
    SenderSnapshot snap = by_value.sender;
    auto message = protect(signed_content, snap, 0);
    check(message.has_value(), "protect commit");
    add_prepared(sc, "commit_by_reference", std::move(*message), std::move(snap));
    sc.messages.back().valid = false;
  }
  {
    SenderSnapshot snap = snapshot(*p[2]);
    CommitOutput out = must(p[2]->g().remove_members(p[2]->provider, p[2]->signer,
                                                     {receiver.g().own_leaf_index()}),
                            "remove receiver");
    add_prepared(sc, "remove_receiver_commit", out.commit, std::move(snap));
  }
  for (Prepared& m : sc.messages) {
    if (std::string(m.name) == "past_epoch_application") m.valid = max_past_epochs > 0;
  }
  return sc;
}

std::vector<Scenario>& scenarios() {
  static std::vector<Scenario> all = [] {
    std::vector<Scenario> v;
    v.push_back(build(true, 2));
    v.push_back(build(false, 0));
    return v;
  }();
  return all;
}

// The receiver, restored per input: one provider kept for the whole run.
struct Receiver {
  Provider provider;
  std::optional<Group> group;
};

Receiver& restore(const Scenario& sc) {
  static Receiver r;
  r.group.reset();
  r.provider.storage().replace(sc.receiver_state);
  auto loaded = must(Group::load(r.provider, GROUP_ID), "load prepared state");
  check(loaded.has_value(), "prepared group present");
  r.group = std::move(*loaded);
  return r;
}

// The prepared message with its FramedContent changed, signed and protected
// again; absent when the changed content does not decode or cannot be sent.
std::optional<Bytes> forge(const Scenario& sc, const Prepared& m, const std::uint8_t* ops,
                           std::size_t n) {
  const Bytes encoded = must(encode(m.content), "encode content");
  auto content = decode_all<FramedContent>(apply_edits(encoded, ops, n));
  if (!content) return std::nullopt;
  const LeafIndex* leaf = content->sender.get_if<LeafIndex>();
  if (!leaf) return std::nullopt;
  auto signer = sc.signers.find(leaf->value());
  const Prepared& original = m;
  const SignatureKeyPair& key =
      signer != sc.signers.end() ? signer->second
                                 : sc.signers.at(original.content.sender.get_if<LeafIndex>()->value());
  auto signed_content = sign_framed_content(m.message.wire_format(), std::move(*content),
                                            key.private_key, m.sender.keys.context);
  if (!signed_content) return std::nullopt;
  if (signed_content->content.content.type() == ContentType::Commit) {
    signed_content->auth.confirmation_tag = m.confirmation_tag;
  }
  // A byte left over after the edits moves the sender's ratchet a few
  // generations on first, past the receiver's tolerance at most (the forward
  // limit is the group tests' part: reaching it costs a thousand steps).
  const std::uint32_t skipped = n % 4 != 0 ? ops[n - 1] % 16 : 0;
  auto out = protect(*signed_content, m.sender, skipped);
  if (!out) return std::nullopt;
  auto wire = encode(*out);
  if (!wire) return std::nullopt;
  return std::move(wire).take();
}

// The stored state loads back to the group as it stands.
void check_reload(Receiver& r) {
  auto loaded = Group::load(r.provider, GROUP_ID);
  check(loaded.ok() && loaded->has_value(), "the stored group loads");
  Group& again = **loaded;
  check(again.epoch() == r.group->epoch(), "reloaded epoch");
  check(same_members(again.members(), r.group->members()), "reloaded members");
  check(again.is_active() == r.group->is_active(), "reloaded activity");
  check(again.own_leaf_index() == r.group->own_leaf_index(), "reloaded own leaf");
}

// One message of an input: its bytes, and the prepared message it must pass
// as (unchanged, or forged without edits).
struct Step {
  std::optional<Bytes> bytes;  // absent when a forged message cannot be sent
  const Prepared* expected = nullptr;
};

// A message description: a choice byte (message and mode, or raw), then the edits.
Step step_of(const Scenario& sc, std::uint8_t choice_byte, const std::uint8_t* rest,
             std::size_t rest_size) {
  const std::size_t kinds = sc.messages.size();
  const std::size_t choice = choice_byte % (2 * kinds + 1);
  if (choice == 2 * kinds) return {Bytes(rest, rest + rest_size), nullptr};
  const Prepared& m = sc.messages[choice / 2];
  const bool forged = choice % 2 == 1;
  Step out;
  if (rest_size == 0 || (!forged && rest_size < 4)) out.expected = &m;
  out.bytes = forged ? forge(sc, m, rest, rest_size) : apply_edits(m.wire, rest, rest_size);
  check(out.bytes.has_value() || !out.expected, "an unchanged message forges");
  return out;
}

// The messages, in order, against the receiver's prepared state.
void run(const Scenario& sc, const std::vector<Step>& steps) {
  Receiver& r = restore(sc);
  bool all_refused = true;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& step = steps[i];
    if (!step.bytes) continue;
    const Storage::Map before = r.provider.storage().copy();
    const std::uint64_t epoch = r.group->epoch();
    const std::vector<Member> members = r.group->members();
    auto out = process(*r.group, r.provider, *step.bytes);
    const bool refused = !out.ok();
    if (std::getenv("FUZZ_TRACE")) {
      std::fprintf(stderr, "message %zu: %s\n", i, refused ? out.error().text().c_str() : "passed");
    }
    if (out && out->kind == ProcessedMessage::Kind::staged_commit) {
      check(out->staged_commit != nullptr, "a staged commit");
      const bool was_active = r.group->is_active();
      const Status merged = r.group->merge_staged_commit(r.provider, *out->staged_commit);
      check(merged.ok() || !was_active, "a staged commit of the current epoch merges");
      if (merged) check(r.group->epoch() == epoch + 1, "epoch after a merge");
    }
    if (refused) {
      // Storage as it was, and that state loaded before: no reload needed.
      check(r.provider.storage().copy() == before, "a refused message changed storage");
      check(r.group->epoch() == epoch, "epoch after a refused message");
      check(same_members(r.group->members(), members), "members after a refused message");
    } else {
      all_refused = false;
      check_reload(r);
    }
    if (step.expected && step.expected->valid && i == 0 && refused) {
      std::fprintf(stderr, "%s: %s\n", step.expected->name, out.error().text().c_str());
      check(false, "a prepared message is refused");
    }
  }
  if (all_refused && r.group->is_active()) {
    // Nothing was consumed: a valid message still passes.
    auto probe = process(*r.group, r.provider, sc.messages[sc.probe].wire);
    if (!probe) std::fprintf(stderr, "probe: %s\n", probe.error().text().c_str());
    check(probe.ok(), "a valid message is refused after refused ones");
    check_reload(r);
  }
  // Nothing outlives the input, so that libFuzzer sees no growth to check
  // for leaks.
  r.group.reset();
  r.provider.storage().replace({});
}

}  // namespace
}  // namespace pt::fuzz

// The first byte: its top bit asks for two messages, the rest chooses the
// scenario and the first message. One message: the edits follow. Two: the
// next byte is the length of the first message's edits, then the second
// message's choice byte and edits.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pt::fuzz;
  const auto& all = scenarios();
  if (size == 0) return 0;
  const Scenario& sc = all[data[0] % all.size()];
  const std::uint8_t first = static_cast<std::uint8_t>((data[0] & 0x7f) / all.size());
  std::vector<Step> steps;
  if ((data[0] & 0x80) == 0 || size < 2) {
    steps.push_back(step_of(sc, first, data + 1, size - 1));
  } else {
    const std::size_t length = std::min<std::size_t>(data[1], size - 2);
    steps.push_back(step_of(sc, first, data + 2, length));
    const std::size_t at = 2 + length;
    if (at < size) steps.push_back(step_of(sc, data[at], data + at + 1, size - at - 1));
  }
  run(sc, steps);
  return 0;
}
