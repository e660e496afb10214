/*
 * Builds, sends and receives signed Events over an MLS group held by an Agent, and keeps a local
 * history whose event count and compact byte size are capped. send makes an Event whose parents
 * are the current heads of the history, signs it, encrypts its serialized text as an MLS
 * application message and records it. receive copies storage and history first, then take_up
 * decodes and processes the message: it merges a commit, or it verifies an Event against its MLS
 * sender and the allowed authors and records it. On any failure, receive restores the copies and
 * reloads the group from storage. history_json_bytes keeps the running byte total that
 * record_event checks against the cap.
 */
#include "thread/agent.h"

#include <algorithm>
#include <set>
#include <utility>

#include "common/crypto.h"
#include "common/json_reader.h"
#include "common/secret.h"
#include "membership/strict.h"
#include "mls/codec.h"
#include "mls/messages.h"

namespace pt {
namespace {

// Copies the view into 32 zeroed bytes; the callers check that the view is 32 bytes long first.
Bytes32 to_bytes32(ByteView v) {
  Bytes32 out{};
  std::copy(v.begin(), v.end(), out.begin());
  return out;
}

// The ids of the history Events that no other history Event names as a
// parent: the 8 smallest of them, ascending.
std::vector<Bytes32> next_parents(const std::vector<Event>& history) {
  std::set<Bytes32> referenced;
  for (const Event& e : history) referenced.insert(e.parents.begin(), e.parents.end());
  std::set<Bytes32> heads;
  for (const Event& e : history) {
    if (!referenced.contains(e.id)) heads.insert(e.id);
  }
  std::vector<Bytes32> parents;
  for (const Bytes32& id : heads) {
    // The set iterates in ascending order, so the cap keeps the smallest ids: with A, B (parent A)
    // and C (parent A), the heads are B and C.
    if (parents.size() == MAX_EVENT_PARENTS) break;
    parents.push_back(id);
  }
  return parents;
}

}  // namespace

mls::GroupConfig participant_config() {
  mls::GroupConfig config;
  config.encrypt_handshake = true;
  config.padding = 0;
  config.max_past_epochs = 0;
  config.resumption_psks = 0;
  config.ratchet_tree_extension = true;
  config.out_of_order_tolerance = mls::SENDER_RATCHET_TOLERANCE;
  config.maximum_forward_distance = mls::SENDER_RATCHET_MAX_FORWARD;
  return config;
}

mls::CredentialWithKey basic_credential(const mls::SignatureKeyPair& signer) {
  // Both the basic credential and the signature key are the signer's public key; take_up later
  // compares that credential with an Event's author.
  return {mls::Credential::basic(signer.public_key), signer.public_key};
}

std::string error_text(const Error& error) { return error.text(); }

Error event_verify_error(const Error& error) { return error.context("event verify: "); }
Error merge_error(const Error& error) { return error.context("merge: "); }
Error event_error(const Error& error) { return error.context("event: "); }
Error encrypt_error(const Error& error) { return error.context("encrypt: "); }

Result<Bytes> Agent::send(ByteView payload) {
  if (!group) return Error::other("missing group");
  const ByteView group_id = group->group_id();
  // Event fields are 32 bytes, so the group id and the public key must both have that length
  // before to_bytes32.
  if (group_id.size() != 32) return Error::other("Thread length");
  if (signer.public_key.size() != 32) return Error::other("identity length");

  Event event;
  event.thread = to_bytes32(group_id);
  event.author = to_bytes32(signer.public_key);
  event.parents = next_parents(history);
  event.payload = to_bytes(payload);
  PT_ASSIGN_OR_RETURN(const Bytes signing_bytes, event_signing_bytes(event));
  // The id and the signature both come from the same signing bytes.
  event.id = crypto::sha256(signing_bytes);
  auto signature = signer.sign(signing_bytes);
  if (!signature) return signature.error().context("sign: ");
  event.signature = std::move(signature).take();

  std::string text;
  event.serialize(text);
  // The Event's serialized text is the MLS application plaintext.
  auto message = group->create_message(*provider, signer, as_bytes(text));
  if (!message) return encrypt_error(message.error());
  auto encoded = mls::encode(*message);
  if (!encoded) return encoded.error().context("encode: ");
  // The sending ratchet has advanced; a refused record undoes nothing.
  PT_TRY(record_event(*this, std::move(event)));
  return std::move(encoded).take();
}

namespace {

// A copy of the storage map, its values wiped when it goes.
struct StorageCopy {
  mls::Storage::Map map;
  ~StorageCopy() {
    for (auto& [key, value] : map) cleanse(value.data(), value.size());
  }
};

// Steps of a receive after the rollback copies are taken; any error here is
// undone by the caller.
Result<std::optional<Bytes>> take_up(Agent& agent, ByteView bytes,
                                     std::optional<std::span<const Bytes32>> authors) {
  auto decoded = mls::decode_all<mls::MlsMessage>(bytes);
  if (!decoded) return decoded.error().context("decode: ");
  auto protocol = mls::ProtocolMessage::from(std::move(decoded).take());
  if (!protocol) return protocol.error().context("type: ");
  auto processed = agent.group->process_message(*agent.provider, *protocol);
  if (!processed) return processed.error().context("process: ");

  switch (processed->kind) {
    case mls::ProcessedMessage::Kind::staged_commit: {
      if (!processed->staged_commit) return merge_error(Error::other("missing staged commit"));
      auto merged = agent.group->merge_staged_commit(*agent.provider, *processed->staged_commit);
      if (!merged) return merge_error(merged.error());
      // A merged commit carries no payload, so the result is an empty optional.
      return std::optional<Bytes>();
    }
    case mls::ProcessedMessage::Kind::proposal:
    case mls::ProcessedMessage::Kind::external_join_proposal:
      // A standalone proposal is refused, so receive() rolls back whatever processing it caused.
      return Error::other("unexpected proposal");
    case mls::ProcessedMessage::Kind::application:
      break;
  }

  auto event = json::parse_all(as_text(processed->application_data),
                               [](json::Reader& r) { return Event::deserialize(r); });
  if (!event) return event_error(event.error());
  const ByteView group_id = agent.group->group_id();
  if (group_id.size() != 32) return Error::other("Thread ID length");
  const Bytes& sender = processed->sender_credential.data;
  // The MLS sender's credential must equal the Event's author, so an Event is accepted only from
  // the member that signed it.
  if (sender.size() != 32 || !std::equal(sender.begin(), sender.end(), event->author.begin())) {
    return Error::other("MLS sender and Event author differ");
  }
  // Verification starts from an empty StrictKeys every time.
  StrictKeys known;
  auto refused = verify_event_strict(*event, to_bytes32(group_id), known);
  if (!refused) return event_verify_error(refused.error());
  // A value here is the text of a refusal, which becomes the error.
  if (*refused) return Error::other(*refused);
  // When the caller gives an author list, authors outside it are refused; without one, any
  // verified author passes.
  if (authors && std::find(authors->begin(), authors->end(), event->author) == authors->end()) {
    return Error::other("Event author is no longer a member");
  }
  // The payload is copied before the Event is moved into the history.
  Bytes payload = event->payload;
  PT_TRY(record_event(agent, std::move(event).take()));
  return std::optional<Bytes>(std::move(payload));
}

}  // namespace

Result<std::optional<Bytes>> Agent::receive(ByteView message,
                                            std::optional<std::span<const Bytes32>> authors) {
  if (message.size() > MAX_WIRE_BYTES) return Error::other("oversize");
  if (!group) return Error::other("no group");

  const Bytes group_id = to_bytes(group->group_id());
  // Storage, history and its cached length are all copied first, so a failed take_up can be undone
  // entirely.
  StorageCopy storage_copy{storage().copy()};
  std::vector<Event> history_copy = history;
  const HistoryLength length_copy = history_length;

  auto result = take_up(*this, message, authors);
  if (result) return result;

  // On failure the copies go back and the group is reloaded from the restored storage, since
  // processing may have changed the group in memory; if reloading fails, that error replaces the
  // original one.
  history = std::move(history_copy);
  history_length = length_copy;
  storage().replace(std::move(storage_copy.map));
  auto loaded = mls::Group::load(*provider, group_id);
  if (!loaded) return loaded.error().context("rollback: ");
  if (!loaded->has_value()) return Error::other("lost group");
  group = std::move(**loaded);
  return std::move(result).error();
}

std::size_t history_json_bytes(Agent& agent) {
  HistoryLength& length = agent.history_length;
  const std::vector<Event>& history = agent.history;
  // The cache is kept only if it covers no more events than exist and its last counted id still
  // matches; otherwise it resets and every event is counted again.
  if (length.events > history.size() ||
      (length.events > 0 && history[length.events - 1].id != length.last_id)) {
    length = {};
  }
  // Only events after the counted ones add their compact size: with 3 cached and 5 in the history,
  // two sizes are added.
  for (std::size_t i = length.events; i < history.size(); ++i) {
    length.bytes += history[i].to_compact().size();
  }
  length.events = history.size();
  if (!history.empty()) length.last_id = history.back().id;
  return length.bytes;
}

Status record_event(Agent& agent, Event event) {
  std::vector<Event>& history = agent.history;
  const auto same_id = std::find_if(history.begin(), history.end(),
                                    [&](const Event& e) { return e.id == event.id; });
  // The same id with an equal Event is accepted without change, so a repeated delivery is
  // harmless; different content under that id fails.
  if (same_id != history.end()) {
    if (*same_id == event) return {};
    return Error::other("conflicting Event");
  }
  const std::size_t size = event.to_compact().size();
  const std::size_t total = history_json_bytes(agent);
  // Both the count and the total compact bytes are capped, the new Event's size included.
  if (history.size() >= MAX_HISTORY_EVENTS || total + size > MAX_HISTORY_BYTES) {
    return Error::other("history capacity");
  }
  // The cache is set to cover the new Event, so the next history_json_bytes adds nothing.
  agent.history_length = {history.size() + 1, total + size, event.id};
  history.push_back(std::move(event));
  return {};
}

}  // namespace pt
