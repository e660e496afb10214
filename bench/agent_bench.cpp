// Agent::receive of one application message with an empty history and with a
// history of 255 Events (about 2 MiB of JSON), whose copy every receive takes
// for its rollback; and the Saved round trip (export, JSON, read, restore) of
// one member of a 128-member group.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "cli/experiment_agents.h"
#include "common/json_reader.h"
#include "mls/codec.h"
#include "thread/agent.h"
#include "thread/saved.h"

namespace pt {
namespace {

void must(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "benchmark set-up failed: %s\n", what);
    std::abort();
  }
}

// `count` agents: agents[0] creates the group and adds the rest in one commit.
std::vector<Agent> make_group(std::size_t count) {
  std::vector<Agent> agents;
  for (std::size_t i = 0; i < count; ++i) agents.push_back(cli::new_agent());
  Agent& creator = agents[0];
  auto group = mls::Group::create(*creator.provider, creator.signer, creator.credential,
                                  Bytes(32, 0x09), participant_config());
  must(group.ok(), "create group");
  creator.group = std::move(group).take();
  std::vector<mls::KeyPackage> packages;
  for (std::size_t i = 1; i < count; ++i) packages.push_back(cli::key_package(agents[i]));
  auto added = creator.group->add_members(*creator.provider, creator.signer, packages);
  must(added.ok() && added->welcome.has_value(), "add members");
  must(creator.group->merge_pending_commit(*creator.provider).ok(), "merge");
  auto welcome = mls::encode(*added->welcome);
  must(welcome.ok(), "encode Welcome");
  for (std::size_t i = 1; i < count; ++i) cli::join_welcome(agents[i], *welcome);
  return agents;
}

// Unsigned Events of about 8 KiB of JSON each, as the history only holds them.
std::vector<Event> filler_history(std::size_t count) {
  std::vector<Event> history(count);
  for (std::size_t i = 0; i < count; ++i) {
    history[i].id[0] = static_cast<std::uint8_t>(i);
    history[i].id[1] = static_cast<std::uint8_t>(i >> 8);
    history[i].id[2] = 0xff;
    history[i].payload.assign(3'900, 7);
  }
  return history;
}

void BM_ReceiveApplicationMessage(benchmark::State& state) {
  std::vector<Agent> agents = make_group(2);
  Agent& sender = agents[0];
  Agent& receiver = agents[1];
  receiver.history = filler_history(static_cast<std::size_t>(state.range(0)));
  const Bytes payload(100, 'm');
  for (auto _ : state) {
    state.PauseTiming();
    sender.history.clear();
    auto message = sender.send(payload);
    must(message.ok(), "send");
    state.ResumeTiming();
    auto received = receiver.receive(*message);
    state.PauseTiming();
    must(received.ok(), "receive");
    receiver.history.pop_back();
    state.ResumeTiming();
  }
  state.counters["history_events"] = static_cast<double>(receiver.history.size());
}
BENCHMARK(BM_ReceiveApplicationMessage)->Arg(0)->Arg(255)->Unit(benchmark::kMicrosecond);

void BM_SavedRoundTrip128Members(benchmark::State& state) {
  static std::vector<Agent> agents = make_group(128);
  Agent& member = agents[127];
  std::size_t json_bytes = 0;
  for (auto _ : state) {
    std::string text;
    export_saved(member).take().serialize(text);
    json_bytes = text.size();
    auto saved =
        json::parse_all(text, [](json::Reader& r) { return Saved::deserialize(r); });
    must(saved.ok(), "read Saved");
    auto restored = restore_saved(std::move(saved).take());
    must(restored.ok(), "restore");
    benchmark::DoNotOptimize(restored);
  }
  state.counters["json_bytes"] = static_cast<double>(json_bytes);
}
BENCHMARK(BM_SavedRoundTrip128Members)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace pt
