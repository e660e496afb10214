// The endpoint's link to its one relay, on Asio: one TCP connection (TLS for
// an https relay, plain only for the loopback test form), opened with the
// upgrade and challenge of relay_protocol.h and re-opened after a loss with a
// short, bounded back-off.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/strand.hpp>

#include "common/bytes.h"
#include "common/result.h"
#include "p2p/datagram_link.h"
#include "p2p/endpoint_id.h"
#include "p2p/relay_protocol.h"

namespace boost::asio::ssl {
class context;
}

namespace pt::p2p {

// Where a relay listens: its URL taken apart.
struct RelayAddress {
  bool tls = false;
  std::string host;  // a name, an IPv4 address, or an IPv6 address in brackets
  std::uint16_t port = 0;
  std::string target;  // path and query, e.g. "/?slot=3"

  // The Host header: the host, with the port unless it is the scheme's.
  std::string host_header() const;
};

// The relay address of a URL's parts. The scheme is "https" (any host, port
// 443 when `port` is 0), or "http" only with host 127.0.0.1 and an explicit
// port; the host and target must be printable ASCII without blanks, and the
// target begins with "/".
Result<RelayAddress> make_relay_address(std::string_view scheme, std::string_view host,
                                        std::uint16_t port, std::string_view target);

struct Url;

// The relay address of a parsed relay URL, with the rules above; a user name
// or password is refused, and the fragment is not part of the request.
Result<RelayAddress> relay_address(const Url& url);

struct RelayLinkOptions {
  // Back-off between attempts: doubles from the first to the last (each
  // varied by up to a quarter), and starts again once a link got online.
  std::chrono::milliseconds first_retry{100};
  std::chrono::milliseconds max_retry{1000};
  // From the start of the connect until the relay has accepted the answer.
  std::chrono::milliseconds open_timeout{10000};
  // Outgoing frames waiting to be written; send() drops past either bound.
  std::size_t queue_frames = 1024;
  std::size_t queue_bytes = 1 << 20;
  // An online link to a relay that answers PING pings it after this long
  // without a read, and gives the link up after `keepalive_timeout` more of
  // silence (relay_protocol.h).
  std::chrono::milliseconds keepalive_interval = KEEPALIVE_INTERVAL;
  std::chrono::milliseconds keepalive_timeout = KEEPALIVE_TIMEOUT;
  // TLS settings for an https relay; none: the system's default certificate
  // verification. Tests give one that trusts their own certificate.
  std::shared_ptr<boost::asio::ssl::context> tls;
};

// A DatagramLink through one relay. Its public methods may be called from any
// thread; the receiver and the on_online handlers run on strand(). Dropping
// the last reference closes the link.
class RelayLink final : public DatagramLink {
 public:
  using Strand = boost::asio::strand<boost::asio::any_io_executor>;

  // Starts connecting at once. `seed` is the endpoint's Ed25519 seed.
  static Result<std::shared_ptr<RelayLink>> start(const boost::asio::any_io_executor& executor,
                                                  RelayAddress address, const Bytes32& seed,
                                                  RelayLinkOptions options = {});
  ~RelayLink() override;

  const EndpointId& id() const;
  // The strand every callback of the link runs on; a QUIC endpoint may run
  // its own work there too.
  const Strand& strand() const;

  // Packets of 1 to MAX_RELAY_PACKET bytes; others are dropped.
  void send(const EndpointId& to, ByteView packet) override;
  void set_receiver(Receiver receiver) override;
  bool online() const override;
  void on_online(std::function<void()> handler) override;
  void close() override;

  struct State;

 private:
  explicit RelayLink(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace pt::p2p
