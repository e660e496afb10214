// The delivery loops over outboxes that no Thread gives, through group
// actions answered from a script: "outbox" gives the case's outbox first and
// its fresh outbox after; "delivered" and "ack" succeed unless the case
// gives them a failure. Every action after the first outbox is recorded as
// its word, a blank and its input.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/bytes.h"
#include "common/json_value.h"
#include "common/result.h"
#include "identity/group_action.h"

namespace pt::testing {

// An answer of the script: a value, or the text of the action's failure.
using ScriptedAnswer = Result<nlohmann::json, std::string>;

struct ScriptedOutbox {
  std::string name;
  ScriptedAnswer outbox;
  std::vector<std::string> replies{};  // what the peers answer, one answer a target sent
  // The report's compact text, or the text of a failure of the whole call.
  std::string result;
  std::vector<std::string> acted{};
  std::vector<std::string> posted{};  // where each target was sent, a blank and what
  ScriptedAnswer fresh =
      nlohmann::json{{"batch", nlohmann::json::array()}, {"queued_messages", 0}};
  std::string delivered_failure{};
  std::string ack_failure{};
};

// The group actions of `c`, for directory "D", Thread "T" and administrator
// "A"; what they do after the first outbox goes to `acted`.
// A scripted answer as a group action gives it.
inline Result<json::AnswerText> scripted(const ScriptedAnswer& answer) {
  if (!answer) return Error::other(answer.error());
  return json::AnswerText{json::compact(*answer)};
}

inline GroupAction scripted_actions(const ScriptedOutbox& c, std::vector<std::string>& acted) {
  auto outboxes = std::make_shared<int>(0);
  return [&c, &acted, outboxes](std::string_view word, const std::string& dir, std::string_view thread,
                                std::string_view admin, ByteView input) -> Result<json::AnswerText> {
    EXPECT_EQ(dir + " " + std::string(thread) + " " + std::string(admin), "D T A");
    if (word == "outbox" && (*outboxes)++ == 0) return scripted(c.outbox);
    acted.push_back(std::string(word) + " " + std::string(as_text(input)));
    if (word == "outbox") return scripted(c.fresh);
    if (word == "delivered" && !c.delivered_failure.empty()) return Error::other(c.delivered_failure);
    if (word == "ack" && !c.ack_failure.empty()) return Error::other(c.ack_failure);
    return json::AnswerText{R"({"recorded":true})"};
  };
}

// The parts of the crafted outboxes and of the reports.
namespace crafted {

// An outbox of `targets` and `batch` (one packet [5,6] unless given), batch
// hash [9], no change and no receipt recorded.
inline nlohmann::json outbox(nlohmann::json targets,
                             nlohmann::json batch = nlohmann::json::array({nlohmann::json::array({5, 6})})) {
  return nlohmann::json{{"batch", std::move(batch)}, {"batch_hash", nlohmann::json::array({9})},
                        {"change", nullptr}, {"delivered", nlohmann::json::array()},
                        {"targets", std::move(targets)}};
}

inline nlohmann::json without(nlohmann::json value, const char* key) {
  value.erase(key);
  return value;
}

inline nlohmann::json with(nlohmann::json value, const char* key, nlohmann::json member) {
  value[key] = std::move(member);
  return value;
}

// One entry of a report's failures.
inline nlohmann::json failure(const nlohmann::json& recipient, const std::string& text) {
  return nlohmann::json{{"error", text}, {"recipient", recipient}};
}

}  // namespace crafted
}  // namespace pt::testing
