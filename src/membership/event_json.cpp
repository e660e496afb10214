// The JSON forms of an Event: compact text, strict reader and value.
#include "common/json_record.h"
#include "membership/event.h"

namespace pt {
namespace {

// One record description drives every JSON form of an Event: the fields listed here, in this
// order, are what serialize writes, read expects and value builds, so adding or reordering a field
// changes all four at once.
constexpr auto EVENT = json::record<Event>(
    "Event", json::field("id", &Event::id), json::field("thread", &Event::thread),
    json::field("author", &Event::author), json::field("parents", &Event::parents),
    json::field("payload", &Event::payload), json::field("signature", &Event::signature));

}  // namespace

void Event::serialize(std::string& out) const { EVENT.write(out, *this); }

std::string Event::to_compact() const { return EVENT.text(*this); }

void Event::serialize_sorted(std::string& out) const { EVENT.write_sorted(out, *this); }

Result<Event> Event::deserialize(json::Reader& reader) { return EVENT.read(reader); }

// Each Event goes through the same record, so the array keeps the input order; an empty input
// gives an empty JSON array.
nlohmann::json events_to_value(const std::vector<Event>& events) {
  nlohmann::json array = nlohmann::json::array();
  for (const Event& e : events) array.push_back(EVENT.value(e));
  return array;
}

std::vector<Event> clone_events(const std::vector<Event>& events) { return events; }

}  // namespace pt
