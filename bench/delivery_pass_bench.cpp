// One delivery pass of a large Thread, per target, beside its per-target
// floor measured in the same run.
//
// The Thread (16, 64 or 128 members) is built once per size through the
// library: every member has an identity directory made by `identity init`,
// its signing key is the identity's, and its own Thread file joined from the
// Welcome of its add and brought up to date with every later commit, so each
// member's program can apply the message; the administrator then sends one
// message, left pending in its outbox. The pristine Thread files of every
// member are put back before each run (pass or floor), outside the timing,
// so that every run delivers the same packet to members that have not seen
// it.
//
// - GroupDeliver: a real `serve` per member on loopback, and `group deliver`
//   of the administrator timed as a whole process (start, the outbox, one
//   `curl` per target, the member's "receive" behind it, the
//   administrator's "delivered", then "ack" and the second outbox).
// - RelayDeliver: one local `relay-server` (port 0), a real `relay serve`
//   per member on it, and `relay deliver` of the administrator timed as a
//   whole process (start, the endpoint online through the relay, the outbox,
//   one connection per target, the member's "receive", the administrator's
//   "delivered", "ack" and the second outbox).
//
// The floor of one target, run after each pass on the same files: the
// member's and the administrator's locked unseal and sealed save, each the
// identity lock, the wrapping key, the unseal of the identity file, the
// Thread lock, the unseal of the Thread file and the seal of the same
// plaintext with its two fsyncs and the rename (thread/snapshot, in this
// process); plus a bare exchange of the same bytes with no group work
// behind it:
// - HTTP: `curl` with the delivery's own arguments posting the same packet
//   body to the ingress's own HTTP server (listener, connection slots and
//   HTTP/1.1 driver, on a service runtime in this process) whose responder
//   answers with the member's own receive answer, recorded at set-up.
// - Relay: one exchange through the same `relay-server` between two
//   endpoints of this process, as bench_p2p_exchange_bench runs it: a fresh
//   connection, the same Request (the packet as a "receive") and the
//   member's recorded answer.
// Both sides thus start one `curl` per HTTP target and make one connection
// per relay target; the pass alone pays its process start, the outbox and
// "ack" (once per pass) and whatever each action does beyond the unseal and
// the save. Rounds alternate pass and floor; the counters give the medians
// over the rounds: the pass, the time per target, the floor per target (and
// its two parts) and the ratio of the medians (aim at most 1.5). Beside them
// the same in processor time, which other work on the machine disturbs
// less, of every process taking part: for the pass the program, the curl
// runs it waits for, every serving process and the relay server; for the
// floor this process, its curl runs and the same services. At exit, the
// growth from 16 to 128 members of the time per target and of the floor is
// printed beside its aim (at most 1.25, or no faster than the floor when
// the floor grows more). Select cases with --benchmark_filter, for example
// GroupDeliver/members:16; 128 members start 127 services per path, which
// all die with this process.
#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <nlohmann/json.hpp>

#include "cli/experiment_agents.h"
#include "common/crypto.h"
#include "common/fatal.h"
#include "common/json_value.h"
#include "common/json_writer.h"
#include "common/temp_dir.h"
#include "identity/group_action.h"
#include "identity/identity_command.h"
#include "identity/identity_dir.h"
#include "net/delivery.h"
#include "net/http_server.h"
#include "net/ingress.h"
#include "net/thread_request.h"
#include "p2p/deadline.h"
#include "p2p/endpoint.h"
#include "p2p/memory_link.h"
#include "program_runs.h"
#include "thread/governed.h"
#include "thread/snapshot.h"

namespace {

using namespace pt;
using namespace std::chrono_literals;
using Json = nlohmann::json;
namespace asio = boost::asio;

constexpr int ROUNDS = 5;
// Services started at once: more would make the last of them wait long
// enough for a relay serve to miss its deadline to get online.
constexpr std::size_t START_BATCH = 8;
constexpr auto START_LIMIT = 300s;

template <class T>
T must(Result<T> result, const char* step) {
  if (!result) fatal(std::string(step) + ": " + result.error().text());
  return std::move(result).take();
}

void must_do(Status status, const char* step) {
  if (!status) fatal(std::string(step) + ": " + status.error().text());
}

struct Person {
  std::string dir;
  std::string thread_file;
  std::string identity_hex;
  std::string pristine;  // the sealed Thread file before the pass
  std::string answer;    // a member's answer to the receive of the packet
  std::string transport_hex;
  std::string sender_hex;
};

// A Thread on disk and what both passes need of it.
class BuiltThread {
 public:
  explicit BuiltThread(std::size_t members) {
    build(members);
    record_answers();
    make_relay_keys();
  }

  const std::vector<Person>& people() const { return people_; }
  const Person& admin() const { return people_.front(); }
  const std::string& thread_hex() const { return thread_hex_; }
  const std::string& admin_hex() const { return admin_hex_; }
  const std::string& packet() const { return packet_; }
  const std::string& packet_path() const { return packet_path_; }
  const std::string& relay_config_path() const { return relay_config_path_; }
  std::string file(const std::string& name) const { return scratch_.file(name); }

  // Every Thread file as it was before the pass.
  void put_back() const {
    for (const Person& p : people_) {
      ::unlink(with_extension(p.thread_file, "pending").c_str());
      if (!bench::replace_file(p.thread_file, p.pristine)) fatal("put back " + p.thread_file);
    }
  }

 private:
  void build(std::size_t members) {
    std::vector<Agent> agents;
    std::vector<SecretKey> keys;
    for (std::size_t i = 0; i < members; ++i) {
      Person p;
      p.dir = scratch_.file("p" + std::to_string(i));
      must(identity_command("init", p.dir), "identity init");
      keys.push_back(must(load_wrapping_key(p.dir), "wrapping key"));
      LocalIdentity identity = must(load_identity(p.dir, keys.back().bytes()), "identity");
      p.identity_hex = hex_encode(identity.agent.signer.public_key);
      p.thread_file = thread_path(p.dir, EXPERIMENT_THREAD);
      agents.push_back(std::move(identity.agent));
      people_.push_back(std::move(p));
    }
    thread_hex_ = hex_encode(EXPERIMENT_THREAD);
    admin_hex_ = people_.front().identity_hex;

    // Each add is carried to every member joined so far, and the newcomer
    // joins from its Welcome, as the deliveries would carry them.
    Governed admin = must(Governed::create(std::move(agents[0]), EXPERIMENT_THREAD), "create");
    std::vector<Governed> joined;
    for (std::size_t i = 1; i < members; ++i) {
      const Change change = cli::invitation(admin, agents[i]);
      std::vector<Bytes> batch =
          must(admin.commit_addition(change, cli::key_package(agents[i])), "add");
      for (Governed& member : joined) {
        if (!must(member.accept_commit(change, batch[0]), "commit")) fatal("commit not taken");
      }
      Governed fresh = cli::from_welcome(std::move(agents[i]), batch[1], admin.administrator,
                                         admin.changes);
      fresh.delivery.joined_welcome = crypto::sha256(batch[1]);
      joined.push_back(std::move(fresh));
      must_do(admin.retire_batch(batch), "ack");
    }
    const Bytes packet = must(admin.send_message(as_bytes("one message to every member")), "send");
    packet_ = json::bytes_value(packet).dump();
    packet_path_ = scratch_.file("packet.json");
    bench::write_text(packet_path_, packet_);

    must_do(admin.save(people_[0].thread_file, keys[0].bytes()), "save");
    for (std::size_t i = 1; i < members; ++i) {
      must_do(joined[i - 1].save(people_[i].thread_file, keys[i].bytes()), "save");
    }
    for (Person& p : people_) p.pristine = bench::read_text(p.thread_file);
  }

  // Each member's answer to the packet, as its service gives it.
  void record_answers() {
    for (std::size_t i = 1; i < people_.size(); ++i) {
      Person& p = people_[i];
      auto answer = run_group_action("receive", p.dir, thread_hex_, admin_hex_, as_bytes(packet_));
      p.answer = must(std::move(answer), "receive").text;
    }
    put_back();
  }

  // The two transport key files of every member, made by `relay identity`,
  // and the relay configuration naming them all.
  void make_relay_keys() {
    Json peers = Json::array();
    const std::string ids_path = scratch_.file("ids.json");
    for (Person& p : people_) {
      auto shown = bench::timed_run({PT_PROGRAM, "relay", "identity", p.dir}, "/dev/null", ids_path);
      const Json ids = Json::parse(bench::read_text(ids_path), nullptr, false);
      if (!shown || shown->status != 0 || !ids.is_object()) fatal("relay identity failed");
      p.transport_hex = ids["transport"].get<std::string>();
      p.sender_hex = ids["sender"].get<std::string>();
      peers.push_back({{"identity", json::bytes_value(*hex_decode(p.identity_hex))},
                       {"transport", p.transport_hex},
                       {"sender", p.sender_hex}});
    }
    relay_config_path_ = scratch_.file("relay.json");
    bench::write_text(relay_config_path_, peers.dump());
  }

  pt::testing::TempDir scratch_;
  std::vector<Person> people_;  // the administrator first
  std::string thread_hex_;
  std::string admin_hex_;
  std::string packet_;
  std::string packet_path_;
  std::string relay_config_path_;
};

BuiltThread& built(std::size_t members) {
  static std::map<std::size_t, std::unique_ptr<BuiltThread>> made;
  auto& slot = made[members];
  if (!slot) slot = std::make_unique<BuiltThread>(members);
  return *slot;
}

struct RelayServer {
  std::string url;
  pid_t pid = -1;
};

// The local relay server, started once for every relay case.
const RelayServer* relay_server() {
  static std::optional<bench::Service> server;
  static RelayServer running;
  if (!server) {
    auto started = bench::Service::start({PT_RELAY_SERVER, "127.0.0.1:0"}, "/dev/null",
                                         bench::Service::LineOn::output);
    if (!started) return nullptr;
    std::vector<bench::Service> one;
    one.push_back(std::move(*started));
    if (!bench::Service::ready(one, 30s)) return nullptr;
    running = {one.front().line(), one.front().pid()};
    server = std::move(one.front());
  }
  return &running;
}

std::vector<pid_t> pids(const std::vector<bench::Service>& services) {
  std::vector<pid_t> all;
  for (const bench::Service& s : services) all.push_back(s.pid());
  return all;
}

// Starts one service per member, START_BATCH at a time, each ready before
// the next batch starts; nothing when one did not start with a line
// beginning with `prefix`.
template <class Args>
std::optional<std::vector<bench::Service>> start_services(const BuiltThread& t, Args args,
                                                          const std::string& input,
                                                          const std::string& prefix) {
  std::vector<bench::Service> all;
  for (std::size_t first = 1; first < t.people().size(); first += START_BATCH) {
    std::vector<bench::Service> batch;
    for (std::size_t i = first; i < std::min(first + START_BATCH, t.people().size()); ++i) {
      auto started = bench::Service::start(args(t.people()[i]), input);
      if (!started) return std::nullopt;
      batch.push_back(std::move(*started));
    }
    if (!bench::Service::ready(batch, START_LIMIT)) return std::nullopt;
    for (bench::Service& s : batch) {
      if (!s.line().starts_with(prefix)) return std::nullopt;
      all.push_back(std::move(s));
    }
  }
  return all;
}

// One side's locked unseal and sealed save of its identity and Thread files.
bool unseal_and_seal(const Person& p) {
  const std::string identity_file = dir_entry(p.dir, IDENTITY_FILE);
  auto identity_lock = snapshot::lock(identity_file);
  if (!identity_lock) return false;
  auto key = load_wrapping_key(p.dir);
  if (!key) return false;
  auto identity = snapshot::load(identity_file, key->bytes());
  if (!identity) return false;
  auto thread_lock = snapshot::lock(p.thread_file);
  if (!thread_lock) return false;
  auto plaintext = snapshot::load(p.thread_file, key->bytes());
  if (!plaintext) return false;
  return snapshot::save(p.thread_file, key->bytes(), *plaintext).ok();
}

// The answer the floor's server gives to the exchange under way.
class CurrentAnswer {
 public:
  void set(const std::string& answer) {
    std::lock_guard lock(mutex_);
    answer_ = answer;
  }
  std::string get() const {
    std::lock_guard lock(mutex_);
    return answer_;
  }

 private:
  mutable std::mutex mutex_;
  std::string answer_;
};

// The rounds of one case, in seconds.
struct Rounds {
  std::vector<double> pass;
  std::vector<double> floor_durable;   // per target
  std::vector<double> floor_exchange;  // per target
  // Processor time, every process taking part: the pass per target, and
  // the floor per target.
  std::vector<double> pass_cpu;
  std::vector<double> floor_cpu;
};

// Medians of both paths' cases, for the growth printed at exit.
class Summary {
 public:
  void record(const std::string& path, std::size_t members, double per_target, double floor) {
    figures_[path][members] = {per_target, floor};
  }
  ~Summary() {
    for (const auto& [path, by_size] : figures_) {
      const auto small = by_size.find(16);
      const auto large = by_size.find(128);
      if (small == by_size.end() || large == by_size.end()) continue;
      const double growth = large->second.first / small->second.first;
      const double floor_growth = large->second.second / small->second.second;
      std::fprintf(stderr,
                   "%s: per target at 128 members %.2fx per target at 16, the floor %.2fx "
                   "(aim at most %.2fx)\n",
                   path.c_str(), growth, floor_growth, std::max(1.25, floor_growth));
    }
  }

 private:
  std::map<std::string, std::map<std::size_t, std::pair<double, double>>> figures_;
};
Summary summary;

void report(benchmark::State& state, const std::string& path, std::size_t members,
            const Rounds& r) {
  const double targets = static_cast<double>(members - 1);
  std::vector<double> floors;
  for (std::size_t i = 0; i < r.pass.size(); ++i) {
    floors.push_back(r.floor_durable[i] + r.floor_exchange[i]);
  }
  const double pass_ms = 1000 * bench::median(r.pass);
  const double per_target_ms = pass_ms / targets;
  const double floor_ms = 1000 * bench::median(floors);
  state.counters["pass_ms"] = pass_ms;
  state.counters["ms_per_target"] = per_target_ms;
  state.counters["floor_ms_per_target"] = floor_ms;
  state.counters["floor_durable_ms"] = 1000 * bench::median(r.floor_durable);
  state.counters["floor_exchange_ms"] = 1000 * bench::median(r.floor_exchange);
  state.counters["ratio"] = per_target_ms / floor_ms;
  const double pass_cpu_ms = 1000 * bench::median(r.pass_cpu);
  const double floor_cpu_ms = 1000 * bench::median(r.floor_cpu);
  state.counters["cpu_ms_per_target"] = pass_cpu_ms;
  state.counters["floor_cpu_ms_per_target"] = floor_cpu_ms;
  state.counters["cpu_ratio"] = pass_cpu_ms / floor_cpu_ms;
  summary.record(path, members, per_target_ms, floor_ms);
  std::printf("%s, %zu members: %.2f ms per target (pass %.0f ms), floor %.2f ms per target "
              "(unseal and seal %.2f, exchange %.2f); %.2fx (aim at most 1.5x); processor time "
              "per target %.2f ms, floor %.2f ms, %.2fx; medians of %zu rounds\n",
              path.c_str(), members, per_target_ms, pass_ms, floor_ms,
              1000 * bench::median(r.floor_durable), 1000 * bench::median(r.floor_exchange),
              per_target_ms / floor_ms, pass_cpu_ms, floor_cpu_ms, pass_cpu_ms / floor_cpu_ms,
              r.pass.size());
}

// The pass's report must say the batch went to every target.
bool complete(const std::string& report_path) {
  const Json report = Json::parse(bench::read_text(report_path), nullptr, false);
  return report.is_object() && report.contains("complete") && report["complete"] == true;
}

// One target's bare exchange for the floor, to be answered with `answer`:
// its wall-clock time and the processor time of any program it ran, or
// nothing when it failed or brought another answer.
using FloorExchange = std::function<std::optional<bench::Took>(const std::string& answer)>;

// The processor time the long-running processes `pids` have used so far.
double cpu_of(const std::vector<pid_t>& pids) {
  double sum = 0;
  for (pid_t pid : pids) sum += bench::process_cpu_seconds(pid);
  return sum;
}

// The rounds of one case, then its report: each round the pass `deliver`
// (its peers on standard input from `input`) timed as a whole process, then
// the floor of every target on the same pristine files. The processor time
// of each side counts every process taking part: for the pass, the program
// with the programs it waited for (curl) and the long-running `services`;
// for the floor, this process (unseal, seal and the floor's own servers),
// the programs it ran and the same `services` (the relay server's share of
// a relay exchange).
void run_rounds(benchmark::State& state, const BuiltThread& t, const std::string& path,
                const std::vector<std::string>& deliver, const std::string& input,
                const std::vector<pid_t>& services, const FloorExchange& exchange) {
  const std::string report_path = t.file("report.json");
  const std::size_t targets = t.people().size() - 1;
  const auto per_target = [targets](double total) { return total / static_cast<double>(targets); };
  Rounds r;
  for (auto _ : state) {
    for (int round = 0; round < ROUNDS; ++round) {
      t.put_back();
      const double services_before = cpu_of(services);
      auto passed = bench::timed_run(deliver, input, report_path);
      if (!passed || passed->status != 0 || !complete(report_path)) {
        state.SkipWithError((path + ": " + bench::read_text(report_path)).c_str());
        return;
      }
      r.pass.push_back(passed->wall);
      r.pass_cpu.push_back(per_target(passed->cpu + cpu_of(services) - services_before));
      t.put_back();
      const double floor_services_before = cpu_of(services);
      const double own_before = bench::own_cpu_seconds();
      double durable = 0;
      double exchanged = 0;
      double programs_cpu = 0;
      for (std::size_t i = 1; i <= targets; ++i) {
        const Person& member = t.people()[i];
        const auto began = bench::Clock::now();
        const bool sealed = unseal_and_seal(member) && unseal_and_seal(t.admin());
        durable += bench::seconds_since(began);
        const std::optional<bench::Took> took = exchange(member.answer);
        if (!sealed || !took) {
          state.SkipWithError("the floor failed");
          return;
        }
        exchanged += took->wall;
        programs_cpu += took->cpu;
      }
      r.floor_durable.push_back(per_target(durable));
      r.floor_exchange.push_back(per_target(exchanged));
      r.floor_cpu.push_back(per_target(programs_cpu + bench::own_cpu_seconds() - own_before +
                                       cpu_of(services) - floor_services_before));
    }
  }
  report(state, path, targets + 1, r);
}

// The floor servers' answers, the one set for the exchange under way. Plain
// functions given a pointer: a handler lambda that is itself a coroutine
// would keep its captures in a closure that the caller may not keep.
asio::awaitable<Result<Bytes>> current_answer(const CurrentAnswer* current) {
  co_return to_bytes(current->get());
}
asio::awaitable<net::HttpAnswer> answer_http(const CurrentAnswer* current) {
  co_return net::HttpAnswer{200, std::string(net::JSON_CONTENT_TYPE), current->get(), {}};
}

void BM_GroupDeliver(benchmark::State& state) {
  const auto members = static_cast<std::size_t>(state.range(0));
  const BuiltThread& t = built(members);
  const std::string listening = "private Thread ingress listening on ";
  auto services = start_services(
      t,
      [&](const Person& p) {
        return std::vector<std::string>{PT_PROGRAM, "serve", p.dir, t.thread_hex(), t.admin_hex(),
                                        "127.0.0.1:0"};
      },
      "/dev/null", listening);
  if (!services) {
    state.SkipWithError("serve did not start");
    return;
  }
  Json peers = Json::array();
  for (std::size_t i = 1; i < t.people().size(); ++i) {
    peers.push_back({{"identity", json::bytes_value(*hex_decode(t.people()[i].identity_hex))},
                     {"url", "http://" + (*services)[i - 1].line().substr(listening.size())}});
  }
  const std::string peers_path = t.file("http-peers.json");
  bench::write_text(peers_path, peers.dump());

  // The floor's server: the ingress's HTTP stack answering the recorded
  // answer without any group work.
  auto runtime = must(net::build_service_runtime(), "runtime");
  auto listener = must(net::listen_ingress(*runtime, {asio::ip::address_v4::loopback(), 0}), "listen");
  const std::string floor_url =
      "http://127.0.0.1:" + std::to_string(must(listener.local_address(), "address").port());
  CurrentAnswer current;  // outlives the runtime's threads, shut down below
  net::Responder responder = [&current](net::HttpRequest) -> asio::awaitable<net::HttpAnswer> {
    return answer_http(&current);
  };
  asio::co_spawn(runtime->executor(), net::serve_http(listener, responder), asio::detached);
  std::vector<std::string> curl = delivery::curl_arguments(floor_url, "message");
  curl.insert(curl.begin(), bench::find_program("curl"));

  const std::vector<std::string> deliver = {PT_PROGRAM, "group", "deliver", t.admin().dir,
                                            t.thread_hex(), t.admin_hex()};
  const std::string reply_path = t.file("reply.json");
  run_rounds(state, t, "group deliver", deliver, peers_path, pids(*services),
             [&](const std::string& answer) -> std::optional<bench::Took> {
               current.set(answer);
               auto posted = bench::timed_run(curl, t.packet_path(), reply_path);
               if (!posted || posted->status != 0 || bench::read_text(reply_path) != answer) {
                 return std::nullopt;
               }
               return posted;
             });
  runtime->shutdown();
}

// The relay floor's two endpoints, online through the relay server; the
// server answers every connection of the client with the current answer.
class FloorPair {
 public:
  explicit FloorPair(const std::string& relay) {
    url_ = std::make_shared<const p2p::Url>(must(p2p::parse_url(relay), "relay URL"));
    auto server = open();
    auto client = open();
    if (!server || !client) {
      error_ = !server ? server.error().text() : client.error().text();
      return;
    }
    server_ = *server;
    client_ = *client;
    allowed_.push_back(client_->id());
    asio::co_spawn(runtime_.executor(), serve_loop(*server_, &allowed_, &current_), asio::detached);
  }
  ~FloorPair() {
    if (client_) runtime_.run(client_->close());
    if (server_) runtime_.run(server_->close());
  }

  const std::string& error() const { return error_; }
  CurrentAnswer& current() { return current_; }

  // One exchange of `request`: its answer, or nothing.
  std::optional<std::string> exchange(const relay::Request& request) {
    auto answer = runtime_.run(
        relay::send_thread_request(*client_, p2p::EndpointAddress(server_->id(), url_), request));
    if (!answer) return std::nullopt;
    return std::string(as_text(*answer));
  }

 private:
  Result<p2p::Endpoint> open() {
    p2p::EndpointConfig config{std::nullopt, to_bytes(relay::PRIVATE_THREAD_ALPN), url_,
                               relay::PRIVATE_THREAD_WINDOW, true};
    PT_ASSIGN_OR_RETURN(p2p::Endpoint endpoint, runtime_.run(p2p::build_endpoint(std::move(config))));
    PT_TRY(runtime_.run(p2p::with_deadline(5s, [](p2p::Endpoint e) -> asio::awaitable<Status> {
      co_await e.online();
      co_return Status{};
    }(endpoint))));
    return endpoint;
  }

  static asio::awaitable<void> serve_one(p2p::Incoming incoming, const std::vector<p2p::EndpointId>* allowed,
                                         const CurrentAnswer* current) {
    auto connection = co_await incoming.accept();
    if (!connection) co_return;
    relay::RequestHandler handler = [current](relay::Request) { return current_answer(current); };
    co_await relay::serve_thread_request(*connection, *allowed, std::move(handler));
  }

  static asio::awaitable<void> serve_loop(p2p::Endpoint server, const std::vector<p2p::EndpointId>* allowed,
                                          const CurrentAnswer* current) {
    const auto executor = co_await asio::this_coro::executor;
    while (auto incoming = co_await server.accept()) {
      asio::co_spawn(executor, serve_one(std::move(*incoming), allowed, current), asio::detached);
    }
  }

  std::shared_ptr<const p2p::Url> url_;
  // Used by the serving tasks: declared before the runtime, so that they
  // are gone only once its threads have ended.
  std::vector<p2p::EndpointId> allowed_;
  CurrentAnswer current_;
  p2p::testing::Runtime runtime_;
  std::optional<p2p::Endpoint> server_;
  std::optional<p2p::Endpoint> client_;
  std::string error_;
};

void BM_RelayDeliver(benchmark::State& state) {
  const auto members = static_cast<std::size_t>(state.range(0));
  const BuiltThread& t = built(members);
  const RelayServer* relay = relay_server();
  if (relay == nullptr) {
    state.SkipWithError("relay-server did not start");
    return;
  }
  auto services = start_services(
      t,
      [&](const Person& p) {
        return std::vector<std::string>{PT_PROGRAM, "relay", "serve", p.dir, t.thread_hex(),
                                        t.admin_hex(), relay->url};
      },
      t.relay_config_path(), "private Thread relay listening as ");
  if (!services) {
    state.SkipWithError("relay serve did not start");
    return;
  }
  FloorPair pair(relay->url);
  if (!pair.error().empty()) {
    state.SkipWithError(pair.error().c_str());
    return;
  }
  const relay::Request request{relay::RequestAction::receive, t.packet()};

  const std::vector<std::string> deliver = {PT_PROGRAM, "relay", "deliver", t.admin().dir,
                                            t.thread_hex(), t.admin_hex(), relay->url};
  std::vector<pid_t> watched = pids(*services);
  watched.push_back(relay->pid);
  run_rounds(state, t, "relay deliver", deliver, t.relay_config_path(), watched,
             [&](const std::string& answer) -> std::optional<bench::Took> {
               pair.current().set(answer);
               const auto began = bench::Clock::now();
               const std::optional<std::string> got = pair.exchange(request);
               bench::Took took;
               took.wall = bench::seconds_since(began);
               if (got != answer) return std::nullopt;
               return took;
             });
}

}  // namespace

BENCHMARK(BM_GroupDeliver)->ArgName("members")->Arg(16)->Arg(64)->Arg(128)->Iterations(1)->Unit(
    benchmark::kMillisecond);
BENCHMARK(BM_RelayDeliver)->ArgName("members")->Arg(16)->Arg(64)->Arg(128)->Iterations(1)->Unit(
    benchmark::kMillisecond);
