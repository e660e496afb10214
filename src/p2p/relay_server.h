// The relay server on Asio: it listens on one address, upgrades a link
// request on any path to the relay link protocol (relay_protocol.h) and feeds
// the RelayCore, and answers POST .../trial/private/start as the enrollment
// coordinator (relay_enrollment.h). The relay-server program runs it; tests
// run it in-process.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "common/result.h"
#include "p2p/relay_admission.h"
#include "p2p/relay_core.h"

namespace pt::p2p {

struct RelayServerOptions {
  boost::asio::ip::tcp::endpoint listen{boost::asio::ip::make_address("127.0.0.1"), 0};
  // The relay's URL as clients address it (e.g. "https://relay.example/"),
  // the base of every lease. Empty: "http://" and the Host the enrolling
  // client reached the relay at, with its path.
  std::string public_url;
  RelayLimits limits;
  // Connections opening at once; one over a bound is answered 503 and closed
  // as it is accepted.
  AdmissionLimits admission;
  // From the accept until the request has been read, and for a link until
  // its answer has been accepted.
  std::chrono::milliseconds open_timeout{10000};
  // A link keeps its buffers from read to read and write to write; this often
  // the links with nothing being written give theirs back, so that a quiet
  // one holds none for long. A link is never closed for being quiet: one
  // that only receives sends nothing, and a pinging one speaks every 20 s.
  std::chrono::milliseconds shed_period{1000};
};

class RelayServer {
 public:
  // Binds and starts serving on a strand of `executor`. The observer, when
  // given, sees every packet the relay passes on (on the server's strand).
  static Result<std::unique_ptr<RelayServer>> start(const boost::asio::any_io_executor& executor,
                                                    RelayServerOptions options,
                                                    RelayCore::Observer observer = {});
  // Stops.
  ~RelayServer();
  RelayServer(const RelayServer&) = delete;
  RelayServer& operator=(const RelayServer&) = delete;

  boost::asio::ip::tcp::endpoint local_endpoint() const { return bound_; }
  // "http://ADDRESS:PORT/" of the bound address.
  std::string url() const;

  // Closes the listener and every connection, and returns once they are
  // closed. May be called from any thread but one that runs the executor's
  // handlers outside the server's strand.
  void stop();
  // Counters of the forwarding core, read on the strand (the same caveat).
  RelayStats stats();
  std::size_t links();
  // Connections accepted and not yet linked.
  std::size_t opening();

  struct State;

 private:
  RelayServer(std::shared_ptr<State> state, boost::asio::ip::tcp::endpoint bound)
      : state_(std::move(state)), bound_(bound) {}
  std::shared_ptr<State> state_;
  boost::asio::ip::tcp::endpoint bound_;
};

}  // namespace pt::p2p
