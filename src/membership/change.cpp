/*
 * Ties Change and ChangeAction to the shared JSON record helpers, so the compact text, the sorted
 * text, the JSON value and the strict reader all come from the one field table CHANGE and cannot
 * drift apart. The list helpers copy, cut and write whole logs of Changes.
 */
#include "membership/change.h"

#include "common/json_record.h"

namespace pt {
namespace {

// Names and values pair up by position, so text() and read() map each way through the same table.
constexpr json::UnitVariants<ChangeAction, 3> ACTIONS{
    {"add", "remove", "leave"}, {ChangeAction::add, ChangeAction::remove, ChangeAction::leave}};

// The order of these fields is the order serialize writes them and the order the array form must
// give them.
constexpr auto CHANGE = json::record<Change>(
    "Change", json::field("thread", &Change::thread), json::field("previous", &Change::previous),
    json::field("revision", &Change::revision), json::field("action", &Change::action, ACTIONS),
    json::field("member", &Change::member), json::field("signature", &Change::signature),
    json::field("consent", &Change::consent));

}  // namespace

const char* change_action_text(ChangeAction action) { return ACTIONS.text(action); }

Result<ChangeAction> deserialize_change_action(json::Reader& reader) { return ACTIONS.read(reader); }

void Change::serialize(std::string& out) const { CHANGE.write(out, *this); }

std::string Change::to_compact() const { return CHANGE.text(*this); }

void Change::serialize_sorted(std::string& out) const { CHANGE.write_sorted(out, *this); }

nlohmann::json Change::to_value() const { return CHANGE.value(*this); }

Result<Change> Change::deserialize(json::Reader& reader) { return CHANGE.read(reader); }

Result<Change> parse_change(std::string_view text) { return json::parse_all(text, Change::deserialize); }

std::vector<Change> clone_changes(const std::vector<Change>& changes) { return changes; }

std::vector<Change> changes_up_to(const std::vector<Change>& changes, std::uint64_t revision) {
  std::vector<Change> out;
  // The first Change above `revision` ends the copy, so any later ones are dropped even if lower:
  // revisions 1, 2, 5, 3 with revision 3 give 1 and 2.
  for (const Change& c : changes) {
    if (c.revision > revision) break;
    out.push_back(c.clone());
  }
  return out;
}

void serialize_changes(const std::vector<Change>& changes, std::string& out) {
  json::Codec{}.write(out, changes);
}

nlohmann::json changes_to_value(const std::vector<Change>& changes) {
  return json::Codec{}.value(changes);
}

}  // namespace pt
