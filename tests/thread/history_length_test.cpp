// The kept JSON length of an Agent's history follows every way the history
// changes: Events recorded, Events added or removed directly, a history
// replaced, a refused message, and a restore from the Saved form.
#include <gtest/gtest.h>

#include "cli/experiment_agents.h"
#include "membership/test_keys.h"
#include "thread/agent.h"
#include "thread/agent_fixture.h"
#include "thread/saved.h"

namespace pt {
namespace {

using testing::event_of_json_size;
using testing::filled;
using testing::history_json_size;

TEST(HistoryLength, FollowsTheHistory) {
  Agent agent = cli::new_agent();
  const auto expect_measured = [&](const char* step) {
    EXPECT_EQ(history_json_bytes(agent), history_json_size(agent.history)) << step;
  };
  expect_measured("empty");
  for (std::uint8_t v = 1; v <= 3; ++v) {
    ASSERT_TRUE(record_event(agent, event_of_json_size(filled(v), 300 * v)).ok());
  }
  expect_measured("recorded");
  agent.history.push_back(event_of_json_size(filled(4), 1000));
  expect_measured("pushed directly");
  agent.history.pop_back();
  expect_measured("shortened");
  agent.history.back() = event_of_json_size(filled(5), 2000);
  expect_measured("last Event replaced");
  agent.history = {event_of_json_size(filled(6), 700), event_of_json_size(filled(7), 800),
                   event_of_json_size(filled(8), 900)};
  expect_measured("history replaced");
  ASSERT_TRUE(record_event(agent, event_of_json_size(filled(9), 400)).ok());
  expect_measured("recorded after the replacement");
  agent.history.clear();
  expect_measured("cleared");
}

TEST(HistoryLength, RefusedMessageAndRestoreKeepItRight) {
  std::vector<Agent> agents = testing::make_group(2);
  const Bytes first = agents[0].send(as_bytes("first")).take();
  ASSERT_TRUE(agents[1].receive(first).ok());
  const std::size_t before = history_json_bytes(agents[1]);
  // A refused message is rolled back with the rest of the Agent.
  Bytes broken = agents[0].send(as_bytes("second")).take();
  broken.back() ^= 1;
  ASSERT_FALSE(agents[1].receive(broken).ok());
  EXPECT_EQ(history_json_bytes(agents[1]), before);
  EXPECT_EQ(before, history_json_size(agents[1].history));

  auto restored = restore_saved(export_saved(agents[1]).take());
  ASSERT_TRUE(restored.ok()) << restored.error().text();
  // The restore measured the history while checking it.
  EXPECT_EQ(restored->history_length.events, restored->history.size());
  EXPECT_EQ(history_json_bytes(*restored), before);
}

}  // namespace
}  // namespace pt
