// `relay deliver` beside `group deliver`: one message from the administrator
// to every other member of a Thread, through a relay on loopback to each
// member's `relay serve`, and over HTTP on loopback to each member's `serve`.
// Both sides are the built program, on two identical copies of the Thread's
// directories, one pass of each in alternation per round; the counters give
// the time per target of each and their ratio. Run with 7 and with 31
// serving members on one relay, to show how a pass grows with its targets.
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "common/json_writer.h"
#include "common/process.h"
#include "common/temp_dir.h"
#include "identity/group_action.h"
#include "identity/identity_dir.h"
#include "membership/transport_key.h"
#include "net/relay_setup.h"
#include "net/thread_builder.h"
#include "p2p/relay_server.h"

namespace {

using namespace pt;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr int ROUNDS = 5;
constexpr std::size_t REPORT_LIMIT = 1 << 20;

double seconds_since(Clock::time_point began) {
  return std::chrono::duration<double>(Clock::now() - began).count();
}

// One line from `fd`, within 30 seconds.
std::optional<std::string> read_line(int fd) {
  std::string line;
  const auto until = Clock::now() + std::chrono::seconds(30);
  while (Clock::now() < until) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, 100) <= 0) continue;
    char c = 0;
    if (::read(fd, &c, 1) != 1) return std::nullopt;
    if (c == '\n') return line;
    line.push_back(c);
  }
  return std::nullopt;
}

// A long-running command of the program: killed when dropped. Its standard
// error stays open behind its start-up line.
struct Service {
  process::Child child;
  File error;
  std::string line;
};

std::optional<Service> start_service(const std::vector<std::string>& args, std::string_view input) {
  auto pipe = process::make_pipe();
  if (!pipe) return std::nullopt;
  auto child = process::spawn(PT_PROGRAM, args, pipe->write.get());
  pipe->write.reset();
  if (!child) return std::nullopt;
  if (!write_all(child->input().get(), as_bytes(input))) return std::nullopt;
  child->input().reset();
  auto line = read_line(pipe->read.get());
  if (!line) return std::nullopt;
  return Service{std::move(child).take(), std::move(pipe->read), *line};
}

// A one-shot command of the program: its report, or nothing when it failed.
std::optional<Json> command(const std::vector<std::string>& args, std::string_view input) {
  auto child = process::spawn(PT_PROGRAM, args);
  if (!child) return std::nullopt;
  auto outcome = process::communicate(*child, as_bytes(input), File(), REPORT_LIMIT);
  if (!outcome || !outcome->status.success()) return std::nullopt;
  return Json::parse(as_text(outcome->out), nullptr, false);
}

// The Thread, its two copies with a serve per member, and the relay.
struct Fixture {
  explicit Fixture(std::size_t serving) {
    pt::testing::ThreadBuilder made(scratch, serving + 1);
    if (!made.ok()) {
      error = made.error();
      return;
    }
    thread = made.thread;
    admin = made.administrator;
    for (std::size_t i = 0; i < made.people.size(); ++i) {
      const pt::testing::Participant& p = made.people[i];
      for (auto* copy : {&http, &relay}) {
        const std::string dir = scratch.file((copy == &http ? "http" : "relay") + std::to_string(i));
        std::filesystem::copy(p.dir, dir, std::filesystem::copy_options::recursive);
        copy->push_back({dir, p.identity});
      }
    }
    if (!start_relay()) return;

    Json relay_peers = Json::array();
    for (const pt::testing::Participant& p : relay) {
      auto transport = load_transport_identity(dir_entry(p.dir, "transport.json"), true);
      auto sender = load_transport_identity(dir_entry(p.dir, "transport-sender.json"), true);
      if (!transport || !sender) {
        error = "transport keys";
        return;
      }
      relay_peers.push_back({{"identity", json::bytes_value(*hex_decode(p.identity))},
                             {"transport", relay::hex_id(transport->public_key)},
                             {"sender", relay::hex_id(sender->public_key)}});
    }
    relay_config = relay_peers.dump();

    Json http_peers = Json::array();
    for (std::size_t i = 1; i < http.size(); ++i) {
      auto serve = start_service({"serve", http[i].dir, thread, admin, "127.0.0.1:0"}, "");
      const std::string prefix = "private Thread ingress listening on ";
      if (!serve || !serve->line.starts_with(prefix)) {
        error = "serve did not start";
        return;
      }
      http_peers.push_back({{"identity", json::bytes_value(*hex_decode(http[i].identity))},
                            {"url", "http://" + serve->line.substr(prefix.size())}});
      services.push_back(std::move(*serve));
      auto relayed = start_service({"relay", "serve", relay[i].dir, thread, admin, relay_url},
                                   relay_config);
      if (!relayed || !relayed->line.starts_with("private Thread relay listening as ")) {
        error = "relay serve did not start";
        return;
      }
      services.push_back(std::move(*relayed));
    }
    http_config = http_peers.dump();
  }

  ~Fixture() {
    services.clear();
    if (server) server->stop();
    io.stop();
    if (runner.joinable()) runner.join();
  }

  bool start_relay() {
    auto started = p2p::RelayServer::start(io.get_executor(), {});
    if (!started) {
      error = started.error().text();
      return false;
    }
    server = std::move(started).take();
    relay_url = server->url();
    runner = std::thread([this] { io.run(); });
    return true;
  }

  // The administrator of `copy` sends one message.
  bool send(const std::vector<pt::testing::Participant>& copy, int round) {
    const std::string text = "\"round " + std::to_string(round) + "\"";
    return run_group_action("send", copy[0].dir, thread, admin, as_bytes(text)).ok();
  }

  pt::testing::TempDir scratch;
  std::string thread;
  std::string admin;
  std::vector<pt::testing::Participant> http;   // delivered to over HTTP
  std::vector<pt::testing::Participant> relay;  // delivered to through the relay
  std::string http_config;
  std::string relay_config;
  boost::asio::io_context io;
  std::unique_ptr<p2p::RelayServer> server;
  std::thread runner;
  std::string relay_url;
  std::vector<Service> services;
  std::string error;
};

void BM_RelayDeliverBesideGroupDeliver(benchmark::State& state) {
  const auto serving = static_cast<std::size_t>(state.range(0));
  Fixture fixture(serving);
  if (!fixture.error.empty()) {
    state.SkipWithError(fixture.error.c_str());
    return;
  }
  double http_seconds = 0;
  double relay_seconds = 0;
  std::size_t targets = 0;
  for (auto _ : state) {
    for (int round = 0; round < ROUNDS; ++round) {
      if (!fixture.send(fixture.http, round) || !fixture.send(fixture.relay, round)) {
        state.SkipWithError("send failed");
        return;
      }
      auto began = Clock::now();
      auto http = command({"group", "deliver", fixture.http[0].dir, fixture.thread, fixture.admin},
                          fixture.http_config);
      http_seconds += seconds_since(began);
      began = Clock::now();
      auto relayed = command({"relay", "deliver", fixture.relay[0].dir, fixture.thread,
                              fixture.admin, fixture.relay_url},
                             fixture.relay_config);
      relay_seconds += seconds_since(began);
      if (!http || !http->is_object() || (*http)["complete"] != true) {
        state.SkipWithError(http ? http->dump().c_str() : "group deliver failed");
        return;
      }
      if (!relayed || !relayed->is_object() || (*relayed)["complete"] != true) {
        state.SkipWithError(relayed ? relayed->dump().c_str() : "relay deliver failed");
        return;
      }
      targets += serving;
    }
  }
  const double passes = static_cast<double>(targets / serving);
  state.counters["http_ms_per_target"] = http_seconds * 1000 / static_cast<double>(targets);
  state.counters["relay_ms_per_target"] = relay_seconds * 1000 / static_cast<double>(targets);
  state.counters["relay_over_http"] = relay_seconds / http_seconds;
  state.counters["http_pass_ms"] = http_seconds * 1000 / passes;
  state.counters["relay_pass_ms"] = relay_seconds * 1000 / passes;
}

}  // namespace

BENCHMARK(BM_RelayDeliverBesideGroupDeliver)
    ->Arg(7)
    ->Arg(31)
    ->ArgName("serving")
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
