// One signed entry of a Thread's membership log, its compact and value JSON
// forms and its strict reader.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/bytes.h"
#include "common/result.h"

namespace pt::json {
class Reader;
}

namespace pt {

// Codes are the ones written into the signed bytes.
enum class ChangeAction : std::uint8_t { add = 1, remove = 2, leave = 3 };

const char* change_action_text(ChangeAction action);  // "add", "remove", "leave"

Result<ChangeAction> deserialize_change_action(json::Reader& reader);

struct Change {
  Bytes32 thread{};
  Bytes32 previous{};
  std::uint64_t revision = 0;
  ChangeAction action = ChangeAction::add;
  Bytes32 member{};
  Bytes signature;
  Bytes consent;

  bool operator==(const Change&) const = default;

  // Appends the compact text, fields in declaration order, no whitespace.
  void serialize(std::string& out) const;
  // The same text on its own.
  std::string to_compact() const;
  // The form inside an answer: the same text as to_value() printed compact.
  void serialize_sorted(std::string& out) const;
  // A JSON value; its keys print sorted.
  nlohmann::json to_value() const;
  nlohmann::json into_value() && { return to_value(); }
  static Result<Change> deserialize(json::Reader& reader);
  Change clone() const { return *this; }
};

// The whole of `text` as one Change; only whitespace may follow it.
Result<Change> parse_change(std::string_view text);

std::vector<Change> clone_changes(const std::vector<Change>& changes);
// The leading Changes whose revision is at most `revision`, stopping at the
// first one above it.
std::vector<Change> changes_up_to(const std::vector<Change>& changes, std::uint64_t revision);
// "[" compact Change texts separated by "," "]".
void serialize_changes(const std::vector<Change>& changes, std::string& out);
// An array of Change::to_value objects, in log order.
nlohmann::json changes_to_value(const std::vector<Change>& changes);

}  // namespace pt
