// relay-probe: a raw client of a member's `relay serve` through a relay, for
// the end-to-end tests of the serving side's limits, where the program's own
// deliverer is too quick to be caught in the act.
//
//   relay-probe hold KEY-FILE RELAY PEER COUNT
//   relay-probe race KEY-FILE RELAY PEER        (requests on standard input)
//   relay-probe idle RELAY SECONDS KEEPALIVE-MS
//
// KEY-FILE is a transport key file (the endpoint the probe speaks as), RELAY
// the relay URL, PEER the serving endpoint id.
//
// hold: COUNT connections to PEER, each with its handshake done and no
// stream; prints "held COUNT" once all are up, then "ended after SECONDS s:
// TEXT" as each one ends (TEXT the endpoint library's text for how), and exits
// once all have ended.
//
// race: one connection and stream per line of standard input, the line's bytes
// written as the request; once every request is written, every send side is
// finished at the same moment, so that the requests end together at the
// serving side. Then one line per request in input order: "answer: BYTES" or
// "error: TEXT".
//
// idle: a bare relay link of a fresh key whose keepalive interval is
// KEEPALIVE-MS, for the fronts' idle timeouts; prints "online" once the relay
// has accepted it, then, after SECONDS in which nothing is sent, "lost N":
// how many times the link dropped meanwhile.
//
// A failure before that prints "error: TEXT" and exits with status 1.
#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/crypto.h"
#include "membership/transport_key.h"
#include "net/thread_request.h"
#include "p2p/deadline.h"
#include "p2p/endpoint.h"
#include "p2p/relay_link.h"
#include "p2p/url.h"

namespace {

namespace asio = boost::asio;
using namespace pt;
using Clock = std::chrono::steady_clock;

constexpr std::string_view USAGE =
    "usage: relay-probe hold KEY-FILE RELAY PEER COUNT | relay-probe race KEY-FILE RELAY PEER | "
    "relay-probe idle RELAY SECONDS KEEPALIVE-MS";
constexpr std::chrono::seconds ONLINE_LIMIT{10};

void say(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

asio::awaitable<void> pause(std::chrono::milliseconds delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::use_awaitable);
}

// Waits until `done` holds, looking every few milliseconds.
template <class P>
asio::awaitable<void> until(P done) {
  while (!done()) co_await pause(std::chrono::milliseconds(5));
}

struct Target {
  p2p::Endpoint endpoint;
  p2p::EndpointId peer;
};

// The probe's endpoint, online, and the peer it speaks to.
asio::awaitable<Result<Target>> reach(const std::string& key_file, const std::string& relay,
                                      const std::string& peer_text) {
  PT_CO_ASSIGN_OR_RETURN(TransportKeyPair key, load_transport_identity(key_file, false));
  PT_CO_ASSIGN_OR_RETURN(p2p::EndpointId peer, p2p::parse_endpoint_id(peer_text));
  PT_CO_ASSIGN_OR_RETURN(p2p::Url url, p2p::parse_url(relay));
  p2p::EndpointConfig config{key.seed, to_bytes(pt::relay::PRIVATE_THREAD_ALPN), std::make_shared<const p2p::Url>(url),
                             pt::relay::PRIVATE_THREAD_WINDOW, true};
  auto building = p2p::build_endpoint(std::move(config));
  PT_CO_ASSIGN_OR_RETURN(p2p::Endpoint endpoint, co_await std::move(building));
  auto online = [](p2p::Endpoint e) -> asio::awaitable<Status> {
    co_await e.online();
    co_return Status{};
  };
  auto waiting = p2p::with_deadline(ONLINE_LIMIT, online(endpoint));
  if (Status up = co_await std::move(waiting); !up) {
    co_await endpoint.close();
    co_return std::move(up).error();
  }
  co_return Target{std::move(endpoint), peer};
}

asio::awaitable<Status> hold(const Target& target, std::size_t count) {
  std::vector<p2p::Connection> held;
  for (std::size_t n = 0; n < count; ++n) {
    auto connecting = target.endpoint.connect(target.peer);
    PT_CO_ASSIGN_OR_RETURN(p2p::Connection connection, co_await std::move(connecting));
    held.push_back(std::move(connection));
  }
  const Clock::time_point up = Clock::now();
  say("held " + std::to_string(count));
  // The peer opens no stream: waiting for one ends with the connection.
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  auto left = std::make_shared<std::size_t>(count);
  for (p2p::Connection& connection : held) {
    auto waiting = [](p2p::Connection c, Clock::time_point since, std::shared_ptr<std::size_t> left)
        -> asio::awaitable<void> {
      auto accepting = c.accept_bidi();
      auto stream = co_await std::move(accepting);
      const double seconds = std::chrono::duration<double>(Clock::now() - since).count();
      char took[32];
      std::snprintf(took, sizeof took, "%.1f", seconds);
      say(std::string("ended after ") + took + " s: " +
          (stream ? std::string("a stream opened") : stream.error().text()));
      --*left;
    };
    asio::co_spawn(executor, waiting(connection, up, left), asio::detached);
  }
  co_await until([&] { return *left == 0; });
  co_return Status{};
}

struct Exchange {
  std::optional<p2p::Stream> stream;
  std::optional<std::string> outcome;
};

asio::awaitable<Status> race(const Target& target, const std::vector<std::string>& requests) {
  std::vector<p2p::Connection> connections;
  auto exchanges = std::make_shared<std::vector<Exchange>>(requests.size());
  for (std::size_t i = 0; i < requests.size(); ++i) {
    auto connecting = target.endpoint.connect(target.peer);
    PT_CO_ASSIGN_OR_RETURN(p2p::Connection connection, co_await std::move(connecting));
    auto opening = connection.open_bidi();
    PT_CO_ASSIGN_OR_RETURN(p2p::Stream stream, co_await std::move(opening));
    auto writing = stream.write_all(as_bytes(requests[i]));
    PT_CO_TRY(co_await std::move(writing));
    connections.push_back(std::move(connection));
    (*exchanges)[i].stream = std::move(stream);
  }
  // Every answer is awaited from now on, so that a close is seen as it comes.
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    auto reading = [](std::shared_ptr<std::vector<Exchange>> all, std::size_t i) -> asio::awaitable<void> {
      auto read = (*all)[i].stream->read_to_end(pt::relay::RELAY_RESPONSE_CAPACITY);
      auto answer = co_await std::move(read);
      (*all)[i].outcome = answer ? "answer: " + std::string(as_text(*answer)) : "error: " + answer.error().text();
    };
    asio::co_spawn(executor, reading(exchanges, i), asio::detached);
  }
  // The request bytes have arrived by now; only the ends are left to send.
  co_await pause(std::chrono::milliseconds(300));
  for (Exchange& exchange : *exchanges) {
    auto finishing = exchange.stream->finish();
    PT_CO_TRY(co_await std::move(finishing));
  }
  co_await until([&] {
    for (const Exchange& exchange : *exchanges) {
      if (!exchange.outcome) return false;
    }
    return true;
  });
  for (const Exchange& exchange : *exchanges) say(*exchange.outcome);
  for (const p2p::Connection& connection : connections) {
    connection.close(pt::relay::HANDLER_ENDED_CODE, pt::relay::HANDLER_ENDED);
  }
  co_return Status{};
}

asio::awaitable<int> probe(std::vector<std::string> words, std::vector<std::string> requests) {
  auto reaching = reach(words[1], words[2], words[3]);
  Result<Target> target = co_await std::move(reaching);
  if (!target) {
    say("error: " + target.error().text());
    co_return 1;
  }
  Status done;
  if (words[0] == "hold") {
    auto holding = hold(*target, std::stoul(words[4]));
    done = co_await std::move(holding);
  } else {
    auto racing = race(*target, requests);
    done = co_await std::move(racing);
  }
  co_await target->endpoint.close();
  if (!done) {
    say("error: " + done.error().text());
    co_return 1;
  }
  co_return 0;
}

int idle(const std::string& relay, int seconds, int keepalive_ms) {
  auto url = p2p::parse_url(relay);
  if (!url) {
    say("error: " + url.error().text());
    return 1;
  }
  auto address = p2p::relay_address(*url);
  if (!address) {
    say("error: " + address.error().text());
    return 1;
  }
  Bytes32 seed{};
  if (auto filled = crypto::random_fill(seed); !filled) {
    say("error: " + filled.error().text());
    return 1;
  }
  p2p::RelayLinkOptions options;
  options.keepalive_interval = std::chrono::milliseconds(keepalive_ms);
  asio::io_context io(1);
  auto work = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  auto started = p2p::RelayLink::start(io.get_executor(), std::move(*address), seed, options);
  int status = 1;
  if (!started) {
    say("error: " + started.error().text());
  } else {
    std::shared_ptr<p2p::RelayLink> link = std::move(started).take();
    const auto give_up = Clock::now() + ONLINE_LIMIT;
    while (!link->online() && Clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!link->online()) {
      say("error: not online");
    } else {
      say("online");
      int lost = 0;
      bool was_online = true;
      const auto end = Clock::now() + std::chrono::seconds(seconds);
      while (Clock::now() < end) {
        const bool now_online = link->online();
        if (was_online && !now_online) ++lost;
        was_online = now_online;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      say("lost " + std::to_string(lost));
      status = 0;
    }
    link->close();
  }
  work.reset();
  io.stop();
  runner.join();
  return status;
}

bool is_count(const std::string& word, std::size_t max_digits) {
  return !word.empty() && word.size() <= max_digits &&
         word.find_first_not_of("0123456789") == std::string::npos;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> words(argv + 1, argv + argc);
  if (words.size() == 4 && words[0] == "idle" && is_count(words[2], 3) && is_count(words[3], 6)) {
    return idle(words[1], std::stoi(words[2]), std::stoi(words[3]));
  }
  const bool holding = words.size() == 5 && words[0] == "hold" && is_count(words[4], 3);
  const bool racing = words.size() == 4 && words[0] == "race";
  if (!holding && !racing) {
    std::cerr << USAGE << "\n";
    return 2;
  }
  std::vector<std::string> requests;
  if (racing) {
    for (std::string line; std::getline(std::cin, line);) requests.push_back(line);
  }
  asio::io_context io(1);
  int status = 1;
  asio::co_spawn(io, probe(std::move(words), std::move(requests)), [&](const std::exception_ptr& e, int s) {
    status = e ? 1 : s;
    io.stop();
  });
  io.run();
  return status;
}
