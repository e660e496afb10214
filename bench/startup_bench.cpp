// The program's start-up: `private-thread nonsense`, which the command line
// refuses with "unsupported experiment arguments" and exit status 2 before
// anything is read or opened, beside startup_floor (startup_floor.cpp), a
// C++ program linked with libcrypto alone that writes the same line and
// exits with the same status. Both are started the same way (posix_spawn,
// standard streams on the null device, waited for with wait4), one of each
// in turn per round, so that both see the same load; what differs is only
// what each program loads and runs before it refuses. The counters give the
// median wall-clock time of each over the rounds and the ratio of the
// medians (aim at most 1.5), and the median processor time of each.
#include <cstdio>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "program_runs.h"

namespace {

using namespace pt;

constexpr int ROUNDS = 400;

void BM_RefusalBesideFloor(benchmark::State& state) {
  const std::vector<std::string> program = {PT_PROGRAM, "nonsense"};
  const std::vector<std::string> floor = {PT_STARTUP_FLOOR, "nonsense"};
  bench::Beside runs;
  for (auto _ : state) {
    for (int round = 0; round < ROUNDS; ++round) {
      auto refused = bench::timed_run(program);
      auto floored = bench::timed_run(floor);
      if (!refused || refused->status != 2 || !floored || floored->status != 2) {
        state.SkipWithError(!refused || refused->status != 2 ? "the program did not refuse"
                                                             : "the floor did not refuse");
        return;
      }
      runs.add(*refused, *floored);
    }
  }
  const double program_ms = runs.ms();
  const double floor_ms = runs.floor_ms();
  state.counters["program_ms"] = program_ms;
  state.counters["floor_ms"] = floor_ms;
  state.counters["ratio"] = program_ms / floor_ms;
  state.counters["program_cpu_ms"] = runs.cpu_ms();
  state.counters["floor_cpu_ms"] = runs.floor_cpu_ms();
  std::printf("start-up: refusal %.3f ms, floor %.3f ms (medians of %zu alternated runs); "
              "ratio %.2fx (aim at most 1.5x)\n",
              program_ms, floor_ms, runs.runs(), program_ms / floor_ms);
}

}  // namespace

BENCHMARK(BM_RefusalBesideFloor)->Iterations(1)->Unit(benchmark::kMillisecond);
