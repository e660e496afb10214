// A signed Thread Event: its record, signed bytes, check and JSON forms.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/bytes.h"
#include "common/result.h"

namespace pt::json {
class Reader;
}

namespace pt {

class StrictKeys;

inline constexpr std::size_t MAX_EVENT_PARENTS = 8;
inline constexpr std::size_t MAX_EVENT_PAYLOAD = 16384;

struct Event {
  Bytes32 id{};
  Bytes32 thread{};
  Bytes32 author{};
  std::vector<Bytes32> parents;
  Bytes payload;
  Bytes signature;

  bool operator==(const Event&) const = default;

  // Appends the compact text, fields in declaration order, no whitespace.
  void serialize(std::string& out) const;
  // The same text on its own.
  std::string to_compact() const;
  // The form inside an answer, keys sorted.
  void serialize_sorted(std::string& out) const;
  static Result<Event> deserialize(json::Reader& reader);
};

// The bytes an author signs; "invalid event shape" for too many parents, a
// payload over the limit or parents not strictly ascending.
Result<Bytes> event_signing_bytes(const Event& event);
// Binding, id and plain Ed25519 signature of an Event.
Status verify_event(const Event& event, const Bytes32& expected_thread);
// verify_event and then verify_strict of the same signature, with the
// author's key checked through `known`: verify_event's refusal, else nothing
// when the strict check accepts or its refusal text. One Ed25519
// verification when the Event is good.
Result<const char*> verify_event_strict(const Event& event, const Bytes32& expected_thread,
                                        StrictKeys& known);
nlohmann::json events_to_value(const std::vector<Event>& events);
std::vector<Event> clone_events(const std::vector<Event>& events);

}  // namespace pt
