// Restores repeated within one process, as a delivery pass and a running
// service make them: the administrator's file of a 128-member Thread whose
// history holds 200 Events restored again and again (a pass restores it for
// every target), the log replayed as it grows by one Change at a time (a
// member's service sees it so through its commits), and a member's service
// path: the start-up "read" and then one "receive" after another through the
// group-action door, each locking, restoring and saving the Thread file.
//
// Each benchmark gives the first of its restores (or receives) and the
// median of the later ones. The fixture's member joins from a Welcome, which
// replays the log once; beyond that a benchmark's first restore checks its
// Events afresh only when it runs alone in its process (--benchmark_filter),
// since all three share one log and one history.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <unistd.h>

#include "cli/experiment_agents.h"
#include "common/json_writer.h"
#include "identity/group_action.h"
#include "identity/identity_command.h"
#include "identity/identity_dir.h"
#include "thread/governed.h"

namespace pt {
namespace {

constexpr int HISTORY_EVENTS = 200;
constexpr int RECEIVES = 20;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "benchmark set-up failed: %s\n", what.c_str());
  std::abort();
}

template <class T>
T must(Result<T> result, const char* step) {
  if (!result) fail(std::string(step) + ": " + result.error().text());
  return std::move(result).take();
}

Bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::string& path, const Bytes& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  if (!out) fail("write " + path);
}

// An identity directory holding `governed` as its Thread file.
struct Directory {
  std::string dir;
  std::string path;
  Bytes pristine;
  SecretKey key;
};

Directory make_directory(const std::string& dir, const Governed& governed) {
  must(identity_command("init", dir), "identity init");
  Directory d{dir, thread_path(dir, EXPERIMENT_THREAD), {}, must(load_wrapping_key(dir), "key")};
  if (auto saved = governed.save(d.path, d.key.bytes()); !saved) {
    fail("save: " + saved.error().text());
  }
  d.pristine = read_file(d.path);
  return d;
}

struct Fixture {
  std::string scratch;
  Bytes32 administrator{};
  std::vector<Change> changes;
  std::optional<Directory> admin;
  std::optional<Directory> member;
  std::vector<std::string> messages;  // JSON byte strings for "receive"

  ~Fixture() {
    std::error_code ec;
    std::filesystem::remove_all(scratch, ec);
  }
};

// The administrator and 126 members who never join, then a 127th added
// member (the 128th key) joined from its Welcome; HISTORY_EVENTS messages
// of the administrator that both hold, and RECEIVES more for the member.
Fixture& fixture() {
  static Fixture* f = [] {
    auto* made = new Fixture;
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/pt-bench-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) fail("mkdtemp");
    made->scratch = tmpl;

    Governed admin = must(Governed::create(cli::new_agent(), EXPERIMENT_THREAD), "create");
    for (int i = 0; i < 126; ++i) {
      Agent member = cli::new_agent();
      const Change change = cli::invitation(admin, member);
      must(admin.add(change, cli::key_package(member)), "add");
    }
    Agent joining = cli::new_agent();
    const Change change = cli::invitation(admin, joining);
    std::vector<Bytes> batch = must(admin.add(change, cli::key_package(joining)), "add");
    Governed member =
        cli::from_welcome(std::move(joining), batch[1], admin.administrator, admin.changes);
    for (int i = 0; i < HISTORY_EVENTS; ++i) {
      const std::string text = "message " + std::to_string(i);
      const Bytes message = must(admin.agent.send(as_bytes(text)), "send");
      must(member.agent.receive(message), "receive");
    }
    made->administrator = admin.administrator;
    made->changes = admin.changes;
    made->admin = make_directory(made->scratch + "/admin", admin);
    made->member = make_directory(made->scratch + "/member", member);
    for (int i = 0; i < RECEIVES; ++i) {
      const std::string text = "later " + std::to_string(i);
      const Bytes message = must(admin.agent.send(as_bytes(text)), "send");
      made->messages.push_back(json::bytes_value(message).dump());
    }
    return made;
  }();
  return *f;
}

double milliseconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Times `work` `count` times; the first time and the median of the others.
template <class Work>
void first_and_later(benchmark::State& state, int count, Work work) {
  std::vector<double> times;
  for (auto _ : state) {
    for (int i = 0; i < count; ++i) {
      const auto start = std::chrono::steady_clock::now();
      work(i);
      times.push_back(milliseconds_since(start));
    }
  }
  double total = 0;
  for (double t : times) total += t;
  state.SetIterationTime(total / 1000);
  state.counters["first_ms"] = times.front();
  state.counters["later_median_ms"] = median(std::vector<double>(times.begin() + 1, times.end()));
}

void BM_RestoreSame128Members(benchmark::State& state) {
  Fixture& f = fixture();
  const Directory& d = *f.admin;
  first_and_later(state, 100, [&](int) {
    auto restored = Governed::restore(d.path, d.key.bytes(), f.administrator, EXPERIMENT_THREAD);
    if (!restored) fail("restore: " + restored.error().text());
    benchmark::DoNotOptimize(restored);
  });
}
BENCHMARK(BM_RestoreSame128Members)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

void BM_ReplayGrowingLog(benchmark::State& state) {
  Fixture& f = fixture();
  const int changes = static_cast<int>(f.changes.size());
  first_and_later(state, changes, [&](int i) {
    const std::vector<Change> prefix(f.changes.begin(), f.changes.begin() + i + 1);
    auto replayed = replay_log(EXPERIMENT_THREAD, f.administrator, prefix);
    if (!replayed) fail("replay: " + replayed.error().text());
    benchmark::DoNotOptimize(replayed);
  });
}
BENCHMARK(BM_ReplayGrowingLog)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

void BM_ServeReceives(benchmark::State& state) {
  Fixture& f = fixture();
  const Directory& d = *f.member;
  write_file(d.path, d.pristine);
  const std::string thread = hex_encode(EXPERIMENT_THREAD);
  const std::string admin = hex_encode(f.administrator);
  const auto start = std::chrono::steady_clock::now();
  must(run_group_action("read", d.dir, thread, admin, {}), "read");
  state.counters["read_ms"] = milliseconds_since(start);
  first_and_later(state, RECEIVES, [&](int i) {
    must(run_group_action("receive", d.dir, thread, admin, as_bytes(f.messages[i])), "receive");
  });
}
BENCHMARK(BM_ServeReceives)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace pt
