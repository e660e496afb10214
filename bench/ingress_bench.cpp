// The HTTP ingress and the delivery to it, on a Thread of 16 members. Each
// benchmark runs its whole workload once and prints its ratio beside its
// aim:
//
// - Receive: distinct valid messages posted one after another to one
//   member's ingress over HTTP/1.1 (keep-alive) and over HTTP/2, beside the
//   same messages applied by calling the group action directly; each run
//   starts from its own copy of the same member directory, and the three
//   kinds of run take turns for five rounds. Ratio: the median over the
//   rounds of the ingress run's time over the direct run's of the same
//   round (aim at most 1.2); rates from each kind's median time.
// - Busy: h2load with 64 clients against the ingress while a job holds the
//   worker slot, beside the same load on an unrouted path; the answers are
//   counted by their exact status from h2load's per-request log. Ratio: 404
//   answers per second over 429 answers per second (aim at most 1.5).
// - Deliver: `group deliver` of one message to the 15 other members'
//   ingresses, per target, beside a bare curl POST of the same packet to the
//   ingresses of an identical copy of the Thread. Ratio: deliver time over
//   bare curl time (aim at most 1.3).
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <nlohmann/json.hpp>

#include "common/process.h"
#include "identity/group_action.h"
#include "identity/identity_dir.h"
#include "net/delivery.h"
#include "net/h2_client.h"
#include "net/ingress.h"
#include "net/socket_client.h"
#include "net/thread_builder.h"
#include "thread/governed.h"

namespace {

using namespace pt;
namespace asio = boost::asio;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr std::size_t MEMBERS = 16;
constexpr std::size_t MESSAGES_PER_SENDER = 16;  // 15 senders: 240 messages

double seconds_since(Clock::time_point began) {
  return std::chrono::duration<double>(Clock::now() - began).count();
}

void copy_dir(const std::string& from, const std::string& to) {
  std::filesystem::copy(from, to, std::filesystem::copy_options::recursive);
}

// The 16-member Thread, made once, and the messages for its first member.
struct Setup {
  pt::testing::TempDir scratch;
  std::optional<pt::testing::ThreadBuilder> thread;
  std::vector<std::string> packets;  // JSON byte arrays, in sending order
  std::string error;

  Setup() {
    thread.emplace(scratch, MEMBERS);
    if (!thread->ok()) {
      error = thread->error();
      return;
    }
    // Each sender other than the receiver makes its messages in memory, in
    // order; none is saved, so its file stays as it was.
    std::vector<std::vector<Bytes>> by_sender;
    const Bytes32 id = *parse_hex32(thread->thread);
    for (std::size_t s = 0; s < MEMBERS; ++s) {
      if (s == 1) continue;
      const pt::testing::Participant& sender = thread->people[s];
      auto key = load_wrapping_key(sender.dir);
      auto governed = Governed::restore(thread_path(sender.dir, id), key->bytes(),
                                        *parse_hex32(thread->administrator), id);
      if (!governed) {
        error = governed.error().text();
        return;
      }
      std::vector<Bytes>& mine = by_sender.emplace_back();
      for (std::size_t m = 0; m < MESSAGES_PER_SENDER; ++m) {
        const std::string text = "message " + std::to_string(m) + " of " + std::to_string(s);
        auto packet = governed->agent.send(as_bytes(text));
        if (!packet) {
          error = packet.error().text();
          return;
        }
        mine.push_back(std::move(packet).take());
      }
    }
    for (std::size_t m = 0; m < MESSAGES_PER_SENDER; ++m) {
      for (const auto& mine : by_sender) packets.push_back(Json(mine[m]).dump());
    }
  }

  const pt::testing::Participant& receiver() const { return thread->people[1]; }

  // A fresh copy of the receiver's directory.
  std::string receiver_copy(const std::string& name) {
    const std::string dir = scratch.file(name);
    copy_dir(receiver().dir, dir);
    return dir;
  }
};

Setup& setup() {
  static Setup made;
  return made;
}

// An ingress served in this process.
struct LocalIngress {
  explicit LocalIngress(std::unique_ptr<net::ServiceRuntime>& runtime, const std::string& dir,
                        const Setup& s) {
    state = net::make_ingress_state(dir, s.thread->thread, s.thread->administrator);
    auto acceptor =
        net::bind_listener(runtime->io_context(), {asio::ip::address_v4::loopback(), 0});
    listener.emplace(std::move(acceptor).take());
    port = listener->local_address()->port();
    asio::co_spawn(runtime->executor(), net::run_ingress(*runtime, *listener, state),
                   asio::detached);
  }
  std::shared_ptr<const net::IngressState> state;
  std::optional<net::LimitedListener> listener;
  std::uint16_t port = 0;
};

std::unique_ptr<net::ServiceRuntime> runtime_or_skip(benchmark::State& state) {
  auto runtime = net::build_service_runtime();
  if (!runtime) state.SkipWithError("no runtime");
  return runtime ? std::move(runtime).take() : nullptr;
}

bool ready(benchmark::State& state) {
  if (!setup().error.empty()) {
    state.SkipWithError(setup().error.c_str());
    return false;
  }
  return true;
}

// One run of every message into a fresh copy of the receiver: its
// duration, or nothing when a message was refused.
using ReceiveRun = std::function<std::optional<double>(const std::string& dir)>;

std::optional<double> receive_direct(const std::string& dir) {
  Setup& s = setup();
  const auto began = Clock::now();
  for (const std::string& packet : s.packets) {
    if (!run_group_action("receive", dir, s.thread->thread, s.thread->administrator,
                          as_bytes(packet))) {
      return std::nullopt;
    }
  }
  return seconds_since(began);
}

// One HTTP/1.1 keep-alive client; a connection closed by the server is
// opened again and the unanswered request sent again.
int http1_post(File& fd, std::uint16_t port, const std::string& path, const std::string& body) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (!fd.is_open()) fd = pt::testing::connect_loopback(port);
    pt::testing::send_text(fd, "POST " + path + " HTTP/1.1\r\nHost: b\r\nContent-Length: " +
                               std::to_string(body.size()) + "\r\n\r\n" + body);
    std::string in;
    char buffer[65536];
    for (;;) {
      const std::size_t head_end = in.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        const std::size_t length_at = in.find("Content-Length: ");
        const std::size_t length = std::stoul(in.substr(length_at + 16));
        if (in.size() >= head_end + 4 + length) return std::stoi(in.substr(9, 3));
      }
      const ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
      if (n <= 0) break;
      in.append(buffer, static_cast<std::size_t>(n));
    }
    fd.reset();
  }
  return 0;
}

std::optional<double> receive_http1(const std::string& dir) {
  Setup& s = setup();
  auto runtime = net::build_service_runtime();
  if (!runtime) return std::nullopt;
  LocalIngress ingress(*runtime, dir, s);
  File fd;
  const auto began = Clock::now();
  for (const std::string& packet : s.packets) {
    // A request cut off by the connection's lifetime is sent again; its
    // job may still hold the slot for a moment (429).
    int status = 0;
    for (int attempt = 0; attempt < 1000 && status != 200; ++attempt) {
      status = http1_post(fd, ingress.port, "/message", packet);
      if (status == 429) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (status != 200) return std::nullopt;
  }
  const double took = seconds_since(began);
  fd.reset();
  (*runtime)->shutdown();
  return took;
}

// HTTP/2: one request at a time over one connection, opened again when the
// server closes it.
std::optional<double> receive_http2(const std::string& dir) {
  Setup& s = setup();
  auto runtime = net::build_service_runtime();
  if (!runtime) return std::nullopt;
  LocalIngress ingress(*runtime, dir, s);
  const auto began = Clock::now();
  std::size_t next = 0;
  while (next < s.packets.size()) {
    File fd = pt::testing::connect_loopback(ingress.port);
    pt::testing::H2Client client;
    char buffer[65536];
    bool open = true;
    while (open && next < s.packets.size()) {
      const std::int32_t id = client.submit("POST", "/message", s.packets[next]);
      while (!client.responses[id].closed) {
        pt::testing::send_text(fd, client.take_output());
        const ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
        if (n <= 0) {
          open = false;
          break;
        }
        client.receive(std::string_view(buffer, static_cast<std::size_t>(n)));
      }
      const int status = client.responses[id].status;
      if (status == 200) {
        ++next;
      } else if (status == 429) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      } else if (status != 0) {
        return std::nullopt;
      }
    }
  }
  const double took = seconds_since(began);
  (*runtime)->shutdown();
  return took;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void BM_ReceiveOverhead(benchmark::State& state) {
  if (!ready(state)) return;
  Setup& s = setup();
  constexpr int ROUNDS = 5;
  struct Kind {
    const char* name;
    ReceiveRun run;
    std::vector<double> seconds;  // one per round
  };
  std::vector<Kind> kinds = {
      {"direct", receive_direct, {}}, {"http1", receive_http1, {}}, {"http2", receive_http2, {}}};
  int copy = 0;
  for (auto _ : state) {
    for (int round = 0; round < ROUNDS; ++round) {
      for (Kind& kind : kinds) {
        const std::string dir = s.receiver_copy("receive" + std::to_string(copy++));
        const std::optional<double> took = kind.run(dir);
        std::filesystem::remove_all(dir);
        if (!took) {
          state.SkipWithError((std::string(kind.name) + ": a message was refused").c_str());
          return;
        }
        kind.seconds.push_back(*took);
      }
    }
  }
  // Each round's ingress runs against the direct run of the same round,
  // made moments before under the same load.
  auto overhead = [&](const Kind& kind) {
    std::vector<double> ratios;
    for (std::size_t round = 0; round < kind.seconds.size(); ++round) {
      ratios.push_back(kind.seconds[round] / kinds[0].seconds[round]);
    }
    return median(std::move(ratios));
  };
  const double messages = static_cast<double>(s.packets.size());
  std::vector<double> rates;
  for (const Kind& kind : kinds) {
    rates.push_back(messages / median(kind.seconds));
    state.counters[std::string(kind.name) + "_per_s"] = rates.back();
  }
  const double http1 = overhead(kinds[1]);
  const double http2 = overhead(kinds[2]);
  state.counters["ratio_http1"] = http1;
  state.counters["ratio_http2"] = http2;
  std::printf("receive: %.0f messages/s direct, %.0f over HTTP/1.1, %.0f over HTTP/2; "
              "overhead %.2fx HTTP/1.1, %.2fx HTTP/2 (aim at most 1.2x)\n",
              rates[0], rates[1], rates[2], http1, http2);
}

// One h2load run: how long it took, the answers of the one status counted
// from its per-request log, and all the answers logged.
struct Load {
  double seconds = 0;
  std::size_t of_status = 0;
  std::size_t answers = 0;
  double per_second() const { return static_cast<double>(of_status) / seconds; }
};

constexpr int LOAD_REQUESTS = 40000;

std::optional<Load> h2load(std::uint16_t port, const std::string& path, const std::string& body_file,
                           const std::string& log_file, int status) {
  const std::vector<std::string> args = {"-n", std::to_string(LOAD_REQUESTS), "-c", "64", "-m", "1",
                                         "-d", body_file, "--log-file=" + log_file,
                                         "http://127.0.0.1:" + std::to_string(port) + path};
  auto child = process::spawn("h2load", args);
  if (!child) return std::nullopt;
  child->input().reset();
  auto out = read_bounded(child->output().get(), 1 << 20);
  if (!out || !child->wait()) return std::nullopt;
  const std::string text(as_text(*out));
  std::smatch m;
  Load load;
  if (!std::regex_search(text, m, std::regex(R"(finished in ([0-9.]+)(m?s),)"))) return std::nullopt;
  load.seconds = std::stod(m[1]) / (m[2] == "ms" ? 1000.0 : 1.0);
  // Rows: start time, status, time to the end of the response.
  std::ifstream log(log_file);
  std::string start;
  int code = 0;
  std::string rest;
  while (log >> start >> code && std::getline(log, rest)) {
    ++load.answers;
    load.of_status += code == status;
  }
  std::filesystem::remove(log_file);
  return load;
}

void BM_BusyBesideNotFound(benchmark::State& state) {
  if (!ready(state)) return;
  Setup& s = setup();
  auto runtime = runtime_or_skip(state);
  if (!runtime) return;
  LocalIngress ingress(runtime, s.receiver_copy("busy"), s);
  const std::string body_file = s.scratch.file("body");
  std::FILE* f = std::fopen(body_file.c_str(), "wb");
  std::fwrite(s.packets[0].data(), 1, s.packets[0].size(), f);
  std::fclose(f);
  // A job on the blocking thread holds the worker slot until both loads
  // have run.
  std::atomic<bool> release{false};
  std::optional<net::Permit> permit = ingress.state->worker_slot->try_acquire();
  auto hold = [&, held = std::move(*permit)]() mutable {
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    held.release();
    return 0;
  };
  asio::co_spawn(
      runtime->executor(),
      [&runtime, hold = std::move(hold)]() mutable -> asio::awaitable<void> {
        (void)co_await runtime->run_blocking(std::move(hold));
      },
      asio::detached);
  std::optional<Load> busy;
  std::optional<Load> not_found;
  for (auto _ : state) {
    busy = h2load(ingress.port, "/message", body_file, s.scratch.file("busy.log"), 429);
    pt::testing::eventually([&] { return ingress.listener->free_slots() == net::CONNECTION_SLOTS; });
    not_found = h2load(ingress.port, "/nothing", body_file, s.scratch.file("404.log"), 404);
  }
  release = true;
  runtime->shutdown();
  if (!busy || !not_found || busy->of_status == 0 || not_found->of_status == 0) {
    state.SkipWithError("h2load did not run");
    return;
  }
  const double ratio = not_found->per_second() / busy->per_second();
  state.counters["busy_429_per_s"] = busy->per_second();
  state.counters["not_found_404_per_s"] = not_found->per_second();
  state.counters["ratio_404_over_429"] = ratio;
  state.SetLabel("429: " + std::to_string(busy->of_status) + " of " +
                 std::to_string(busy->answers) + " | 404: " + std::to_string(not_found->of_status) +
                 " of " + std::to_string(not_found->answers));
  std::printf("busy: %.0f 429 answers/s (%zu of %zu answers), %.0f 404 answers/s (%zu of %zu); "
              "ratio %.2fx (aim at most 1.5x)\n",
              busy->per_second(), busy->of_status, busy->answers, not_found->per_second(),
              not_found->of_status, not_found->answers, ratio);
}

// The delivery benchmark's two identical Threads, each member with its own
// ingress in this process.
void BM_DeliverBesideBareCurl(benchmark::State& state) {
  if (!ready(state)) return;
  Setup& s = setup();
  auto runtime = runtime_or_skip(state);
  if (!runtime) return;
  // Two copies of every directory: A is delivered to, B gets bare posts.
  std::vector<pt::testing::Participant> a;
  std::vector<pt::testing::Participant> b;
  for (std::size_t i = 0; i < MEMBERS; ++i) {
    const pt::testing::Participant& p = s.thread->people[i];
    for (auto* copy : {&a, &b}) {
      const std::string dir = s.scratch.file((copy == &a ? "a" : "b") + std::to_string(i));
      copy_dir(p.dir, dir);
      copy->push_back({dir, p.identity});
    }
  }
  std::vector<std::unique_ptr<LocalIngress>> a_ingress;
  std::vector<std::unique_ptr<LocalIngress>> b_ingress;
  Json peers = Json::array();
  for (std::size_t i = 1; i < MEMBERS; ++i) {
    a_ingress.push_back(std::make_unique<LocalIngress>(runtime, a[i].dir, s));
    b_ingress.push_back(std::make_unique<LocalIngress>(runtime, b[i].dir, s));
    peers.push_back({{"identity", Json::parse(Json(*hex_decode(a[i].identity)).dump())},
                     {"url", "http://127.0.0.1:" + std::to_string(a_ingress.back()->port)}});
  }
  const std::string config = peers.dump();
  const std::string& thread = s.thread->thread;
  const std::string& admin = s.thread->administrator;
  double deliver_seconds = 0;
  double bare_seconds = 0;
  std::size_t targets = 0;
  constexpr int ROUNDS = 5;
  for (auto _ : state) {
    for (int round = 0; round < ROUNDS; ++round) {
      const std::string text = "\"delivered " + std::to_string(round) + "\"";
      auto sent = run_group_action("send", a[0].dir, thread, admin, as_bytes(text));
      if (!sent) {
        state.SkipWithError(sent.error().text().c_str());
        return;
      }
      const std::string packet = nlohmann::json::parse(sent->text)["batch"][0].dump();
      // Bare curl: the same packet to B's members, which have not seen it.
      auto began = Clock::now();
      for (const auto& ingress : b_ingress) {
        auto child = process::spawn("curl", delivery::curl_arguments(
                                                "http://127.0.0.1:" + std::to_string(ingress->port),
                                                "message"));
        if (!child) continue;
        (void)write_all(child->input().get(), as_bytes(packet));
        child->input().reset();
        (void)read_bounded(child->output().get(), delivery::RECEIPT_RESPONSE_CAPACITY + 1);
        (void)child->wait();
      }
      bare_seconds += seconds_since(began);
      began = Clock::now();
      auto report = delivery::deliver_outbox(a[0].dir, thread, admin, as_bytes(config));
      deliver_seconds += seconds_since(began);
      if (!report || (*report)["batch_delivered"] != true) {
        state.SkipWithError(report ? report->dump().c_str() : report.error().text().c_str());
        return;
      }
      targets += b_ingress.size();
    }
  }
  runtime->shutdown();
  state.counters["deliver_ms_per_target"] = deliver_seconds * 1000 / static_cast<double>(targets);
  state.counters["bare_curl_ms_per_target"] = bare_seconds * 1000 / static_cast<double>(targets);
  state.counters["ratio"] = deliver_seconds / bare_seconds;
  std::printf("deliver: %.2f ms per target, bare curl %.2f ms; ratio %.2fx (aim at most 1.3x)\n",
              deliver_seconds * 1000 / static_cast<double>(targets),
              bare_seconds * 1000 / static_cast<double>(targets), deliver_seconds / bare_seconds);
}

}  // namespace

BENCHMARK(BM_ReceiveOverhead)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BusyBesideNotFound)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeliverBesideBareCurl)->Iterations(1)->Unit(benchmark::kMillisecond);
