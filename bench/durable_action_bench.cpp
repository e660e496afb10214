// The cost of a durable action through the command line, beside its floor.
//
// Each benchmark runs the built program as a child on a Thread file made for
// it: `group receive` of a message by a member of a 128-member Thread, `group
// add` of the 128th member by the administrator, and `group receive` by a
// member whose history holds 255 Events. Its floor, measured in the same run
// and in alternation with it, is this binary started again with "--floor":
// process start (the libraries linked in as the program links them, and
// every shared library it loads, so that their loading and start-up count
// on both sides), the identity lock and the Thread lock, the wrapping key,
// the unseal of the Thread file and one seal of the same plaintext (its two
// fsyncs and the rename). The counters give both means and their ratio; the
// Thread file is put back before every run, outside the timing.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/experiment_agents.h"
#include "common/fatal.h"
#include "common/json_writer.h"
#include "identity/identity_command.h"
#include "identity/identity_dir.h"
#include "mls/codec.h"
#include "thread/governed.h"
#include "thread/records.h"
#include "thread/snapshot.h"

extern char** environ;

namespace pt {
namespace {

template <class T>
T must(Result<T> result, const char* step) {
  if (!result) fatal(std::string(step) + ": " + result.error().text());
  return std::move(result).take();
}

// One scripted action: an identity directory whose Thread file is put back
// to `pristine` before each run, the action word and its standard input.
struct Scenario {
  std::string dir;
  std::string thread_path;
  Bytes pristine;
  std::string action;
  std::string input_path;
  std::string thread_hex;
  std::string admin_hex;
};

void write_file(const std::string& path, ByteView data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  if (!out) fatal("write " + path);
}

Bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class Scratch {
 public:
  Scratch() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/pt-bench-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) fatal("mkdtemp");
    path_ = tmpl;
  }
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// An identity directory holding `governed` as its Thread file, with the
// action's input beside it.
Scenario make_scenario(const Scratch& scratch, const std::string& name, const Governed& governed,
                       const Bytes32& thread, std::string action, const std::string& input) {
  Scenario s;
  s.dir = scratch.file(name);
  must(identity_command("init", s.dir), "identity init");
  const SecretKey key = must(load_wrapping_key(s.dir), "wrapping key");
  s.thread_path = thread_path(s.dir, thread);
  if (auto saved = governed.save(s.thread_path, key.bytes()); !saved) {
    fatal("save: " + saved.error().text());
  }
  s.pristine = read_file(s.thread_path);
  s.action = std::move(action);
  s.input_path = scratch.file(name + ".input");
  write_file(s.input_path, as_bytes(input));
  s.thread_hex = hex_encode(thread);
  s.admin_hex = hex_encode(governed.administrator);
  return s;
}

std::string bytes_json(ByteView bytes) { return json::bytes_value(bytes).dump(); }

struct Fixture {
  Scratch scratch;
  std::optional<Scenario> receive_128;
  std::optional<Scenario> add_128;
  std::optional<Scenario> receive_255_events;
};

// A Thread of the administrator and 126 members who never join, then the
// 127th added member (the 128th key) joined from its Welcome.
void build_large_thread(Fixture& f) {
  const Bytes32 thread = EXPERIMENT_THREAD;  // the Thread of from_welcome
  Governed admin = must(Governed::create(cli::new_agent(), thread), "create");
  for (int i = 0; i < 126; ++i) {
    Agent member = cli::new_agent();
    const Change change = cli::invitation(admin, member);
    must(admin.add(change, cli::key_package(member)), "add");
  }

  Agent joining = cli::new_agent();
  const Change change = cli::invitation(admin, joining);
  const mls::KeyPackage package = cli::key_package(joining);
  Invitation invitation{admin.administrator, admin.changes, change.clone()};
  nlohmann::json request = nlohmann::json::object();
  request["invitation"] = invitation.to_value();
  auto encoded = mls::encode(package);
  if (!encoded) fatal("encode: " + encoded.error().text());
  request["package"] = json::bytes_value(*encoded);
  f.add_128 = make_scenario(f.scratch, "add-128", admin, thread, "add", request.dump());

  std::vector<Bytes> batch = must(admin.add(change, package), "add");
  Governed member =
      cli::from_welcome(std::move(joining), batch[1], admin.administrator, admin.changes);
  const Bytes message = must(admin.agent.send(as_bytes("hello")), "send");
  f.receive_128 = make_scenario(f.scratch, "receive-128", member, thread, "receive",
                                bytes_json(message));
}

// A two-member Thread whose member has accepted 255 Events.
void build_long_history(Fixture& f) {
  const Bytes32 thread = EXPERIMENT_THREAD;
  Governed admin = must(Governed::create(cli::new_agent(), thread), "create");
  Agent joining = cli::new_agent();
  std::vector<Bytes> batch =
      must(admin.add(cli::invitation(admin, joining), cli::key_package(joining)), "add");
  Governed member =
      cli::from_welcome(std::move(joining), batch[1], admin.administrator, admin.changes);
  for (int i = 0; i < 255; ++i) {
    const std::string text = "message " + std::to_string(i);
    const Bytes message = must(admin.agent.send(as_bytes(text)), "send");
    if (auto received = member.agent.receive(message); !received) {
      fatal("receive: " + received.error().text());
    }
  }
  const Bytes message = must(admin.agent.send(as_bytes("one more")), "send");
  f.receive_255_events = make_scenario(f.scratch, "receive-255-events", member, thread,
                                       "receive", bytes_json(message));
}

Fixture& fixture() {
  static Fixture* f = [] {
    auto* made = new Fixture;
    build_large_thread(*made);
    build_long_history(*made);
    return made;
  }();
  return *f;
}

// Wall-clock and processor seconds (user and system) of one child.
struct Took {
  double wall = 0;
  double cpu = 0;
};

// Runs `argv` with standard input from `input` (or /dev/null) and the other
// streams to /dev/null; gives the time it took, or nothing when it did not
// exit with status 0.
std::optional<Took> timed_run(const std::vector<std::string>& argv, const std::string& input) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, input.empty() ? "/dev/null" : input.c_str(),
                                   O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return std::nullopt;
  int status = 0;
  struct rusage usage {};
  if (::wait4(pid, &status, 0, &usage) != pid) return std::nullopt;
  const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - start;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  const auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return Took{wall.count(), seconds(usage.ru_utime) + seconds(usage.ru_stime)};
}

void put_back(const Scenario& s) {
  ::unlink(with_extension(s.thread_path, "pending").c_str());
  write_file(s.thread_path, s.pristine);
}

void run_scenario(benchmark::State& state, std::optional<Scenario> Fixture::*which) {
  const Scenario& s = *(fixture().*which);
  const std::vector<std::string> action = {PT_PROGRAM, "group", s.action, s.dir, s.thread_hex,
                                           s.admin_hex};
  const std::vector<std::string> floor = {"/proc/self/exe", "--floor", s.dir, s.thread_path};
  Took action_total, floor_total;
  for (auto _ : state) {
    put_back(s);
    auto acted = timed_run(action, s.input_path);
    put_back(s);
    auto floored = timed_run(floor, "");
    if (!acted || !floored) {
      state.SkipWithError(!acted ? "the action failed" : "the floor failed");
      return;
    }
    state.SetIterationTime(acted->wall);
    action_total.wall += acted->wall;
    action_total.cpu += acted->cpu;
    floor_total.wall += floored->wall;
    floor_total.cpu += floored->cpu;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["action_ms"] = 1000 * action_total.wall / n;
  state.counters["floor_ms"] = 1000 * floor_total.wall / n;
  state.counters["ratio"] = action_total.wall / floor_total.wall;
  // Processor time alone, which other work on the machine disturbs less.
  state.counters["action_cpu_ms"] = 1000 * action_total.cpu / n;
  state.counters["floor_cpu_ms"] = 1000 * floor_total.cpu / n;
}

void BM_Receive128Members(benchmark::State& state) {
  run_scenario(state, &Fixture::receive_128);
}
void BM_Add128thMember(benchmark::State& state) { run_scenario(state, &Fixture::add_128); }
void BM_Receive255Events(benchmark::State& state) {
  run_scenario(state, &Fixture::receive_255_events);
}
BENCHMARK(BM_Receive128Members)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Add128thMember)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Receive255Events)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

// The floor of an action on DIR's Thread file PATH; exit status 0 when every
// step succeeded.
int floor_run(const std::string& dir, const std::string& path) {
  auto identity_lock = snapshot::lock(dir_entry(dir, IDENTITY_FILE));
  if (!identity_lock) return 1;
  auto key = load_wrapping_key(dir);
  if (!key) return 1;
  auto thread_lock = snapshot::lock(path);
  if (!thread_lock) return 1;
  auto plaintext = snapshot::load(path, key->bytes());
  if (!plaintext) return 1;
  return snapshot::save(path, key->bytes(), *plaintext) ? 0 : 1;
}

}  // namespace
}  // namespace pt

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--floor") return pt::floor_run(argv[2], argv[3]);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
