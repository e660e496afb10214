#include "membership/change.h"

#include <array>
#include <string_view>

#include "common/json_reader.h"
#include "common/json_writer.h"

namespace pt {
namespace {

constexpr std::array<std::string_view, 3> ACTION_TEXTS = {"add", "remove", "leave"};
constexpr std::array<ChangeAction, 3> ACTIONS = {ChangeAction::add, ChangeAction::remove,
                                                 ChangeAction::leave};

constexpr std::array<std::string_view, 7> CHANGE_FIELDS = {
    "thread", "previous", "revision", "action", "member", "signature", "consent"};
constexpr json::RecordSpec CHANGE_RECORD{"Change", CHANGE_FIELDS};

}  // namespace

const char* change_action_text(ChangeAction action) {
  switch (action) {
    case ChangeAction::add: return "add";
    case ChangeAction::remove: return "remove";
    case ChangeAction::leave: return "leave";
  }
  return "add";  // not reached: the enumeration has three values
}

Result<ChangeAction> deserialize_change_action(json::Reader& reader) {
  PT_ASSIGN_OR_RETURN(std::size_t index, reader.read_unit_variant(ACTION_TEXTS));
  return ACTIONS[index];
}

void Change::serialize(std::string& out) const {
  out += '{';
  json::write_key(out, "thread", true);
  json::write_bytes32(out, thread);
  json::write_key(out, "previous");
  json::write_bytes32(out, previous);
  json::write_key(out, "revision");
  json::write_u64(out, revision);
  json::write_key(out, "action");
  json::write_string(out, change_action_text(action));
  json::write_key(out, "member");
  json::write_bytes32(out, member);
  json::write_key(out, "signature");
  json::write_bytes(out, signature);
  json::write_key(out, "consent");
  json::write_bytes(out, consent);
  out += '}';
}

nlohmann::json Change::to_value() const {
  nlohmann::json v = nlohmann::json::object();
  v["thread"] = json::bytes32_value(thread);
  v["previous"] = json::bytes32_value(previous);
  v["revision"] = revision;
  v["action"] = change_action_text(action);
  v["member"] = json::bytes32_value(member);
  v["signature"] = json::bytes_value(signature);
  v["consent"] = json::bytes_value(consent);
  return v;
}

Result<Change> Change::deserialize(json::Reader& reader) {
  Change c;
  PT_TRY(reader.read_record(CHANGE_RECORD, [&](std::size_t field) -> Status {
    switch (field) {
      case 0: return reader.read(c.thread);
      case 1: return reader.read(c.previous);
      case 2: return reader.read(c.revision);
      case 3: {
        PT_ASSIGN_OR_RETURN(c.action, deserialize_change_action(reader));
        return {};
      }
      case 4: return reader.read(c.member);
      case 5: return reader.read(c.signature);
      default: return reader.read(c.consent);
    }
  }));
  return c;
}

Result<Change> parse_change(std::string_view text) { return json::parse_all(text, Change::deserialize); }

std::vector<Change> clone_changes(const std::vector<Change>& changes) { return changes; }

std::vector<Change> changes_up_to(const std::vector<Change>& changes, std::uint64_t revision) {
  std::vector<Change> out;
  for (const Change& c : changes) {
    if (c.revision > revision) break;
    out.push_back(c.clone());
  }
  return out;
}

void serialize_changes(const std::vector<Change>& changes, std::string& out) {
  out += '[';
  for (std::size_t i = 0; i < changes.size(); ++i) {
    if (i != 0) out += ',';
    changes[i].serialize(out);
  }
  out += ']';
}

nlohmann::json changes_to_value(const std::vector<Change>& changes) {
  nlohmann::json array = nlohmann::json::array();
  for (const Change& c : changes) array.push_back(c.to_value());
  return array;
}

}  // namespace pt
