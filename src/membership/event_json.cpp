// The JSON forms of an Event: compact text, strict reader and value.
#include <array>
#include <string_view>

#include "common/json_reader.h"
#include "common/json_writer.h"
#include "membership/event.h"

namespace pt {
namespace {

constexpr std::array<std::string_view, 6> EVENT_FIELDS = {"id",      "thread",  "author",
                                                          "parents", "payload", "signature"};
constexpr json::RecordSpec EVENT_RECORD{"Event", EVENT_FIELDS};

nlohmann::json event_value(const Event& e) {
  nlohmann::json v = nlohmann::json::object();
  v["id"] = json::bytes32_value(e.id);
  v["thread"] = json::bytes32_value(e.thread);
  v["author"] = json::bytes32_value(e.author);
  v["parents"] = json::bytes32_list_value(e.parents);
  v["payload"] = json::bytes_value(e.payload);
  v["signature"] = json::bytes_value(e.signature);
  return v;
}

}  // namespace

void Event::serialize(std::string& out) const {
  out += '{';
  json::write_key(out, "id", true);
  json::write_bytes32(out, id);
  json::write_key(out, "thread");
  json::write_bytes32(out, thread);
  json::write_key(out, "author");
  json::write_bytes32(out, author);
  json::write_key(out, "parents");
  json::write_bytes32_list(out, parents);
  json::write_key(out, "payload");
  json::write_bytes(out, payload);
  json::write_key(out, "signature");
  json::write_bytes(out, signature);
  out += '}';
}

Result<Event> Event::deserialize(json::Reader& reader) {
  Event e;
  PT_TRY(reader.read_record(EVENT_RECORD, [&](std::size_t field) -> Status {
    switch (field) {
      case 0: return reader.read(e.id);
      case 1: return reader.read(e.thread);
      case 2: return reader.read(e.author);
      case 3: return reader.read(e.parents);
      case 4: return reader.read(e.payload);
      default: return reader.read(e.signature);
    }
  }));
  return e;
}

nlohmann::json events_to_value(const std::vector<Event>& events) {
  nlohmann::json array = nlohmann::json::array();
  for (const Event& e : events) array.push_back(event_value(e));
  return array;
}

std::vector<Event> clone_events(const std::vector<Event>& events) { return events; }

}  // namespace pt
