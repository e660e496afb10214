// The cost of a durable action through the command line, beside its floor.
//
// Each benchmark runs the built program as a child on a Thread file made for
// it: `group receive` of a message by a member of a Thread of 16, 64 and 128
// members, `group add` of the 128th member by the administrator, and `group
// receive` by a member whose history holds 255 Events. Its floor, run in the
// same process slot in alternation with it, is the program durable_floor
// (durable_floor.cpp): process start with libc, libstdc++, libcrypto and
// libsodium only, the identity directory check, the identity lock, the
// wrapping key, the unseal of the identity file, the Thread lock, the unseal
// of the Thread file, one strict check per distinct key and one strict
// verification per signature of the membership log and the Event history
// (shared out over a few threads, as the restore checks a log or a history
// it has not seen), and one seal of the same plaintext (its two fsyncs and
// the rename). The floor learns what to verify from a side file written at
// set-up from the saved Thread (durable_checks.h), so it parses nothing of
// the Thread; both sides start from the same pristine Thread file, put back
// before every run outside the timing. The counters give the median of each
// side over the iterations and the ratio of the medians; the processor time
// (user and system) beside it, which other work on the machine disturbs
// less.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/experiment_agents.h"
#include "common/fatal.h"
#include "common/json_writer.h"
#include "durable_checks.h"
#include "identity/identity_command.h"
#include "identity/identity_dir.h"
#include "membership/event.h"
#include "membership/membership.h"
#include "mls/codec.h"
#include "program_runs.h"
#include "thread/governed.h"
#include "thread/records.h"
#include "thread/snapshot.h"

namespace pt {
namespace {

template <class T>
T must(Result<T> result, const char* step) {
  if (!result) fatal(std::string(step) + ": " + result.error().text());
  return std::move(result).take();
}

// One scripted action: an identity directory whose Thread file is put back
// to `pristine` before each run, the action word and its standard input,
// and the floor's side file of signature checks.
struct Scenario {
  std::string dir;
  std::string thread_path;
  Bytes pristine;
  std::string action;
  std::string input_path;
  std::string checks_path;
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

// What a restore of `governed` verifies, for the floor: the keys found
// strict (the administrator at genesis, each Change's member, the signer of
// each Change and Event, and the identity's own key when it is opened) and
// every signature of the log and the history with the bytes it signs.
std::string signature_checks(const Governed& governed, const Bytes32& identity_key) {
  std::set<Bytes32> keys{governed.administrator, identity_key};
  std::vector<Bytes> messages;  // owns what the checks view
  std::vector<std::pair<Bytes32, const Bytes*>> signed_by;  // key, signature
  for (const Change& change : governed.changes) {
    const Bytes32 signer =
        change.action == ChangeAction::leave ? change.member : governed.administrator;
    keys.insert(change.member);
    keys.insert(signer);
    messages.push_back(change_signing_bytes(change));
    signed_by.emplace_back(signer, &change.signature);
    if (change.action == ChangeAction::add) {
      messages.push_back(join_consent_bytes(change));
      signed_by.emplace_back(change.member, &change.consent);
    }
  }
  for (const Event& event : governed.agent.history) {
    keys.insert(event.author);
    messages.push_back(must(event_signing_bytes(event), "event bytes"));
    signed_by.emplace_back(event.author, &event.signature);
  }
  bench::SignatureChecks checks;
  checks.keys.assign(keys.begin(), keys.end());
  for (std::size_t i = 0; i < messages.size(); ++i) {
    checks.checks.push_back({signed_by[i].first, messages[i], *signed_by[i].second});
  }
  return bench::encode_checks(checks);
}

// An identity directory holding `governed` as its Thread file, with the
// action's input and the floor's checks beside it.
Scenario make_scenario(const Scratch& scratch, const std::string& name, const Governed& governed,
                       const Bytes32& thread, std::string action, const std::string& input) {
  Scenario s;
  s.dir = scratch.file(name);
  must(identity_command("init", s.dir), "identity init");
  const SecretKey key = must(load_wrapping_key(s.dir), "wrapping key");
  const LocalIdentity identity = must(load_identity(s.dir, key.bytes()), "identity");
  Bytes32 identity_key{};
  std::copy(identity.agent.signer.public_key.begin(), identity.agent.signer.public_key.end(),
            identity_key.begin());
  s.thread_path = thread_path(s.dir, thread);
  if (auto saved = governed.save(s.thread_path, key.bytes()); !saved) {
    fatal("save: " + saved.error().text());
  }
  s.pristine = read_file(s.thread_path);
  s.action = std::move(action);
  s.input_path = scratch.file(name + ".input");
  write_file(s.input_path, as_bytes(input));
  s.checks_path = scratch.file(name + ".checks");
  write_file(s.checks_path, as_bytes(signature_checks(governed, identity_key)));
  s.thread_hex = hex_encode(thread);
  s.admin_hex = hex_encode(governed.administrator);
  return s;
}

std::string bytes_json(ByteView bytes) { return json::bytes_value(bytes).dump(); }

struct Fixture {
  Scratch scratch;
  std::optional<Scenario> receive_16;
  std::optional<Scenario> receive_64;
  std::optional<Scenario> receive_128;
  std::optional<Scenario> add_128;
  std::optional<Scenario> receive_255_events;
};

// A Thread of `members` keys: the administrator, members - 2 members who
// never join, then the last added member joined from its Welcome, who is to
// receive a message of the administrator. With `add`, also the
// administrator's add of that last member, before it was made.
void build_thread(Fixture& f, std::size_t members, std::optional<Scenario>& receive,
                  std::optional<Scenario>* add) {
  const Bytes32 thread = EXPERIMENT_THREAD;  // the Thread of from_welcome
  Governed admin = must(Governed::create(cli::new_agent(), thread), "create");
  for (std::size_t i = 0; i + 2 < members; ++i) {
    Agent member = cli::new_agent();
    const Change change = cli::invitation(admin, member);
    must(admin.add(change, cli::key_package(member)), "add");
  }

  Agent joining = cli::new_agent();
  const Change change = cli::invitation(admin, joining);
  const mls::KeyPackage package = cli::key_package(joining);
  const std::string size = std::to_string(members);
  if (add != nullptr) {
    Invitation invitation{admin.administrator, admin.changes, change.clone()};
    nlohmann::json request = nlohmann::json::object();
    request["invitation"] = invitation.to_value();
    auto encoded = mls::encode(package);
    if (!encoded) fatal("encode: " + encoded.error().text());
    request["package"] = json::bytes_value(*encoded);
    *add = make_scenario(f.scratch, "add-" + size, admin, thread, "add", request.dump());
  }

  std::vector<Bytes> batch = must(admin.add(change, package), "add");
  Governed member =
      cli::from_welcome(std::move(joining), batch[1], admin.administrator, admin.changes);
  const Bytes message = must(admin.agent.send(as_bytes("hello")), "send");
  receive = make_scenario(f.scratch, "receive-" + size, member, thread, "receive",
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
    build_thread(*made, 16, made->receive_16, nullptr);
    build_thread(*made, 64, made->receive_64, nullptr);
    build_thread(*made, 128, made->receive_128, &made->add_128);
    build_long_history(*made);
    return made;
  }();
  return *f;
}

void put_back(const Scenario& s) {
  ::unlink(with_extension(s.thread_path, "pending").c_str());
  write_file(s.thread_path, s.pristine);
}

void run_scenario(benchmark::State& state, std::optional<Scenario> Fixture::*which) {
  const Scenario& s = *(fixture().*which);
  const std::vector<std::string> action = {PT_PROGRAM, "group", s.action, s.dir, s.thread_hex,
                                           s.admin_hex};
  const std::vector<std::string> floor = {PT_DURABLE_FLOOR, s.dir, s.thread_path, s.checks_path};
  bench::Beside runs;
  for (auto _ : state) {
    put_back(s);
    auto acted = bench::timed_run(action, s.input_path);
    put_back(s);
    auto floored = bench::timed_run(floor);
    if (!acted || acted->status != 0 || !floored || floored->status != 0) {
      state.SkipWithError(!acted || acted->status != 0 ? "the action failed" : "the floor failed");
      return;
    }
    state.SetIterationTime(acted->wall);
    runs.add(*acted, *floored);
  }
  const double action_ms = runs.ms();
  const double floor_ms = runs.floor_ms();
  state.counters["action_ms"] = action_ms;
  state.counters["floor_ms"] = floor_ms;
  state.counters["ratio"] = action_ms / floor_ms;
  state.counters["action_cpu_ms"] = runs.cpu_ms();
  state.counters["floor_cpu_ms"] = runs.floor_cpu_ms();
}

void BM_Receive16Members(benchmark::State& state) { run_scenario(state, &Fixture::receive_16); }
void BM_Receive64Members(benchmark::State& state) { run_scenario(state, &Fixture::receive_64); }
void BM_Receive128Members(benchmark::State& state) {
  run_scenario(state, &Fixture::receive_128);
}
void BM_Add128thMember(benchmark::State& state) { run_scenario(state, &Fixture::add_128); }
void BM_Receive255Events(benchmark::State& state) {
  run_scenario(state, &Fixture::receive_255_events);
}
BENCHMARK(BM_Receive16Members)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Receive64Members)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Receive128Members)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Add128thMember)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Receive255Events)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace pt
