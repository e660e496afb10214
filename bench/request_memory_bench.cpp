// Peak memory of the two serving programs for one request of the largest
// size: a Thread of two members made through the group actions, the local
// relay server (`relay-server`, port 0), and per round a fresh `serve` and a
// fresh `relay serve` of the member. Each gets one request whose payload is
// a JSON byte array (digits of one to three characters, as a packet's
// numbers are): a POST /message body of exactly 2 MiB (the ingress's body
// limit) sent by `curl`, and a relay Request of exactly 2 MiB serialised
// (the request capacity) sent from the administrator's delivering endpoint
// in this process. The member refuses both (the bytes are no MLS message),
// after reading and parsing them whole. Each process's peak resident set
// (VmHWM) is read from /proc before the request and once its answer came
// back, then the process is killed. The counters give the medians over the
// rounds in MiB; `*_growth_mib` is what the request added to the peak.
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "common/json_writer.h"
#include "membership/transport_key.h"
#include "net/http_routes.h"
#include "net/relay_setup.h"
#include "net/thread_builder.h"
#include "net/thread_request.h"
#include "p2p/deadline.h"
#include "p2p/endpoint.h"
#include "p2p/memory_link.h"
#include "program_runs.h"

namespace {

using namespace pt;
using namespace std::chrono_literals;
using Json = nlohmann::json;
namespace asio = boost::asio;

constexpr int ROUNDS = 3;

// A JSON array of numbers 0 to 255 whose text is exactly `size` bytes (at
// least 2): mostly three-digit numbers, the last ones chosen to fill.
std::string byte_array_text(std::size_t size) {
  std::string text = "[";
  unsigned next = 0;
  while (text.size() + 1 < size) {
    const std::size_t comma = text.size() == 1 ? 0 : 1;
    const std::size_t room = size - 1 - text.size() - comma;  // for this number's digits and after
    // Leave nothing, or room for one more number and its comma.
    std::size_t digits = 3;
    if (room <= 3) {
      digits = room;
    } else if (room - 3 < 2) {
      digits = 2;
    }
    next = (next * 37 + 11) % 256;
    const unsigned value = digits == 3 ? 100 + next % 156 : digits == 2 ? 10 + next % 90 : next % 10;
    if (comma) text += ',';
    text += std::to_string(value);
  }
  return text + "]";
}

// The member's two services, started fresh for each round.
struct Served {
  bench::Service http;
  bench::Service relay;
  std::string http_url;
  p2p::EndpointId relay_id;
};

struct Fixture {
  pt::testing::TempDir scratch;
  std::optional<pt::testing::ThreadBuilder> thread;
  bench::Service relay_server;
  std::string relay_url;
  std::string config_path;  // the relay configuration, for relay serve
  std::string body_path;    // the 2 MiB POST body
  std::optional<TransportKeyPair> admin_sender;
  std::string error;

  Fixture() {
    thread.emplace(scratch, 2);
    if (!thread->ok()) {
      error = thread->error();
      return;
    }
    Json peers = Json::array();
    for (const pt::testing::Participant& p : thread->people) {
      const std::string ids_path = scratch.file("ids.json");
      auto shown = bench::timed_run({PT_PROGRAM, "relay", "identity", p.dir}, "/dev/null", ids_path);
      const Json ids = Json::parse(bench::read_text(ids_path), nullptr, false);
      if (!shown || shown->status != 0 || !ids.is_object()) {
        error = "relay identity failed";
        return;
      }
      peers.push_back({{"identity", json::bytes_value(*hex_decode(p.identity))},
                       {"transport", ids["transport"]},
                       {"sender", ids["sender"]}});
    }
    config_path = scratch.file("relay.json");
    bench::write_text(config_path, peers.dump());
    body_path = scratch.file("body.json");
    bench::write_text(body_path, byte_array_text(net::INGRESS_BODY_LIMIT));
    auto sender = load_transport_identity(
        thread->people[0].dir + "/transport-sender.json", false);
    if (!sender) {
      error = sender.error().text();
      return;
    }
    admin_sender = std::move(sender).take();

    auto server = bench::Service::start({PT_RELAY_SERVER, "127.0.0.1:0"}, "/dev/null",
                                        bench::Service::LineOn::output);
    std::vector<bench::Service> started;
    if (server) started.push_back(std::move(*server));
    if (started.empty() || !bench::Service::ready(started, 30s)) {
      error = "relay-server did not start";
      return;
    }
    relay_server = std::move(started.front());
    relay_url = relay_server.line();
  }

  // Starts both, one after the other: each takes the member's locks while
  // it starts, and the other would find them held.
  std::optional<Served> serve() {
    const pt::testing::Participant& member = thread->people[1];
    std::vector<bench::Service> started;
    for (const std::vector<std::string>& argv :
         {std::vector<std::string>{PT_PROGRAM, "serve", member.dir, thread->thread,
                                   thread->administrator, "127.0.0.1:0"},
          std::vector<std::string>{PT_PROGRAM, "relay", "serve", member.dir, thread->thread,
                                   thread->administrator, relay_url}}) {
      auto service = bench::Service::start(argv, argv[1] == "relay" ? config_path : "/dev/null");
      if (!service) return std::nullopt;
      std::vector<bench::Service> one;
      one.push_back(std::move(*service));
      if (!bench::Service::ready(one, 30s)) return std::nullopt;
      started.push_back(std::move(one.front()));
    }
    const std::string http_prefix = "private Thread ingress listening on ";
    const std::string relay_prefix = "private Thread relay listening as ";
    if (!started[0].line().starts_with(http_prefix) || !started[1].line().starts_with(relay_prefix)) {
      return std::nullopt;
    }
    auto id = p2p::parse_endpoint_id(started[1].line().substr(relay_prefix.size()));
    if (!id) return std::nullopt;
    const std::string http_url = "http://" + started[0].line().substr(http_prefix.size());
    return Served{std::move(started[0]), std::move(started[1]), http_url, *id};
  }
};

double mib(std::uint64_t kib) { return static_cast<double>(kib) / 1024.0; }

void BM_PeakMemoryOfLargestRequest(benchmark::State& state) {
  Fixture f;
  if (!f.error.empty()) {
    state.SkipWithError(f.error.c_str());
    return;
  }
  // The administrator's delivering endpoint, online through the relay.
  p2p::testing::Runtime runtime;
  auto url = std::make_shared<const p2p::Url>(p2p::parse_url(f.relay_url).take());
  p2p::EndpointConfig config{SecretKey(f.admin_sender->seed), to_bytes(relay::PRIVATE_THREAD_ALPN), url,
                             relay::PRIVATE_THREAD_WINDOW, true};
  auto endpoint = runtime.run(p2p::build_endpoint(std::move(config)));
  if (!endpoint) {
    state.SkipWithError(endpoint.error().text().c_str());
    return;
  }
  auto online = runtime.run(p2p::with_deadline(5s, [](p2p::Endpoint e) -> asio::awaitable<Status> {
    co_await e.online();
    co_return Status{};
  }(*endpoint)));
  if (!online) {
    state.SkipWithError("the endpoint did not get online");
    return;
  }
  const std::size_t frame = relay::Request{relay::RequestAction::receive, "[]"}.serialize().size() - 2;
  const relay::Request request{relay::RequestAction::receive,
                               byte_array_text(relay::RELAY_REQUEST_CAPACITY - frame)};
  if (request.serialize().size() != relay::RELAY_REQUEST_CAPACITY) {
    state.SkipWithError("request size");
    return;
  }

  std::vector<double> http_idle, http_peak, relay_idle, relay_peak;
  std::string http_status;
  for (auto _ : state) {
    for (int round = 0; round < ROUNDS; ++round) {
      std::optional<Served> served = f.serve();
      if (!served) {
        state.SkipWithError("the services did not start");
        return;
      }
      http_idle.push_back(mib(bench::peak_rss_kib(served->http.pid())));
      relay_idle.push_back(mib(bench::peak_rss_kib(served->relay.pid())));
      const std::string status_path = f.scratch.file("status");
      auto posted = bench::timed_run({bench::find_program("curl"), "-q", "--silent", "--noproxy", "*", "--max-time", "120",
                                      "--output", "/dev/null", "--write-out", "%{http_code}", "--header",
                                      "Content-Type: application/json", "--data-binary", "@" + f.body_path,
                                      "--url", served->http_url + "/message"},
                                     "/dev/null", status_path);
      if (!posted || posted->status != 0) {
        state.SkipWithError("curl failed");
        return;
      }
      http_status = bench::read_text(status_path);
      // The answer (or the closed connection of a refusal) comes after the
      // member's action ended.
      (void)runtime.run(relay::send_thread_request(*endpoint, p2p::EndpointAddress(served->relay_id, url), request));
      http_peak.push_back(mib(bench::peak_rss_kib(served->http.pid())));
      relay_peak.push_back(mib(bench::peak_rss_kib(served->relay.pid())));
    }
  }
  runtime.run(endpoint->close());
  const double http = bench::median(http_peak);
  const double relay = bench::median(relay_peak);
  state.counters["serve_peak_mib"] = http;
  state.counters["serve_growth_mib"] = http - bench::median(http_idle);
  state.counters["relay_serve_peak_mib"] = relay;
  state.counters["relay_serve_growth_mib"] = relay - bench::median(relay_idle);
  state.SetLabel("POST answered " + http_status);
  std::printf("peak memory for one 2 MiB request: serve %.1f MiB (%.1f before it), relay serve %.1f MiB "
              "(%.1f before it); medians of %zu rounds\n",
              http, bench::median(http_idle), relay, bench::median(relay_idle), http_peak.size());
}

}  // namespace

BENCHMARK(BM_PeakMemoryOfLargestRequest)->Iterations(1)->Unit(benchmark::kMillisecond);
