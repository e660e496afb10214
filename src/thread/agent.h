// One participant of one MLS group: its provider and key storage, its Ed25519
// signer and basic credential, the optional group, and the history of signed
// Thread Events it sent or accepted. Every MLS message of the system is made
// or consumed here. Receiving is all-or-nothing: a message that fails after it
// was taken up leaves the storage, the history and the group as they were.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "common/error.h"
#include "common/result.h"
#include "membership/event.h"
#include "mls/group.h"
#include "mls/provider.h"

namespace pt {

// Largest MLS message `Agent::receive` accepts.
inline constexpr std::size_t MAX_WIRE_BYTES = 262'144;
// Most Events in a history, and most bytes of their compact JSON together.
inline constexpr std::size_t MAX_HISTORY_EVENTS = 256;
inline constexpr std::size_t MAX_HISTORY_BYTES = 2'097'152;

// The participant's MLS settings: ciphertext only, no padding, no past-epoch
// secrets or resumption PSKs kept, the ratchet tree in the Welcome, the
// default sender-ratchet tolerance and forward distance. Used for joining and
// for the groups the experiments create.
mls::GroupConfig participant_config();

// The basic credential of a signer: its public key as identity and as
// signature key.
mls::CredentialWithKey basic_credential(const mls::SignatureKeyPair& signer);

// The summed compact JSON length of the first `events` Events of a history,
// kept so that the length is not measured again for each new Event.
struct HistoryLength {
  std::size_t events = 0;
  std::size_t bytes = 0;
  Bytes32 last_id{};  // of the last Event measured, to see a replaced history
};

struct Agent {
  // Held by pointer: the storage's lock makes the provider immovable, while
  // an Agent is moved (restored in place, returned from a restore).
  std::unique_ptr<mls::Provider> provider;
  std::optional<mls::Group> group;
  std::vector<Event> history;
  HistoryLength history_length;
  mls::SignatureKeyPair signer;
  mls::CredentialWithKey credential;

  mls::Storage& storage() { return provider->storage(); }
  const mls::Storage& storage() const { return provider->storage(); }

  // Sends `payload` as a signed Event inside an MLS application message and
  // records the Event; returns the serialized message.
  Result<Bytes> send(ByteView payload);

  // Takes in one serialized MLS message: an application message gives its
  // Event's payload, a commit is merged and gives nothing. When `authors` is
  // given, an Event whose author is not among them is refused.
  Result<std::optional<Bytes>> receive(
      ByteView message, std::optional<std::span<const Bytes32>> authors = std::nullopt);
};

// The compact JSON length of the whole history: the measured part as kept in
// `history_length`, and Events added since measured once. A history that no
// longer holds the measured count with the measured last Event (shortened,
// or replaced behind the Agent's back) is measured again whole.
std::size_t history_json_bytes(Agent& agent);

// Adds `event` to the history. An Event already present with the same content
// is accepted and not added again; the same id with other content gives
// "conflicting Event"; a full history gives "history capacity".
Status record_event(Agent& agent, Event event);

// The display text of an inner error, as a caller prints it or puts it into
// an answer: the fixed or system text, and for a JSON error its message with
// the position.
std::string error_text(const Error& error);

// The fixed prefixes of failed library steps, followed by the inner text.
Error event_verify_error(const Error& error);  // "event verify: "
Error merge_error(const Error& error);         // "merge: "
Error event_error(const Error& error);         // "event: "
Error encrypt_error(const Error& error);       // "encrypt: "

}  // namespace pt
