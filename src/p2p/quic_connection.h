// One QUIC connection over libngtcp2 with TLS 1.3 through GnuTLS, as a
// state machine that never touches a socket or a clock: packets and timer
// expiries go in, packets come out through a sink. The caller runs write()
// after every read_packet() and handle_expiry() (and after queueing stream
// data or a close), then re-arms one timer at expiry().
//
// There are no network addresses: every packet travels on one fixed
// synthetic path, and the caller routes incoming packets to a connection by
// the peer that sent them and their destination connection id (all local
// connection ids are CID_SIZE bytes long).
//
// Identity: each side presents the self-signed certificate of its endpoint
// key. A client accepts only the key of the endpoint id it dialled; a server
// requires a client certificate and accepts only the key of the endpoint id
// the caller names as the sender of the packets.
// The application protocol must be exactly the configured one.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include "common/bytes.h"
#include "common/result.h"
#include "p2p/endpoint_id.h"
#include "p2p/tls_identity.h"

namespace pt::p2p::quic {

// Nanoseconds of the caller's monotonic clock.
using Timestamp = std::uint64_t;
inline constexpr Timestamp NO_EXPIRY = UINT64_MAX;

// The largest packet this side sends once the handshake is done, as the
// relay's frames carry it (relay_protocol.h). The peer's own limit, its
// max_udp_payload_size (the library's default, 65,527), is larger.
inline constexpr std::size_t MAX_PACKET_SIZE = 65'503;

// Length of every connection id this side issues.
inline constexpr std::size_t CID_SIZE = 16;

struct ConnectionId {
  std::array<std::uint8_t, NGTCP2_MAX_CIDLEN> data{};
  std::size_t size = 0;

  ByteView bytes() const { return {data.data(), size}; }
  static ConnectionId from(ByteView bytes);
  static Result<ConnectionId> random();
};

// The fields of a client's first Initial packet that a server needs to
// answer it, with or without making a connection.
struct InitialHeader {
  std::uint32_t version = 0;
  ConnectionId dcid;  // chosen by the client, not by us
  ConnectionId scid;  // the client's own id
};

// The destination connection id of any packet, or nothing when the header
// cannot be read.
std::optional<ConnectionId> destination_id(ByteView packet);
// The header of a packet that may open a connection, or nothing.
std::optional<InitialHeader> parse_initial(ByteView packet);
// A CONNECTION_CLOSE with the transport error CONNECTION_REFUSED answering
// `first`, made without any connection state.
Result<Bytes> refusal_packet(const InitialHeader& first);

// The name the handshake's ALPN extension carries for `alpn`: itself when it
// fits the TLS library's limit of 31 bytes, else "#" and the first 30
// lower-case hexadecimal digits of its SHA-256, so that a longer identifier
// still has to match exactly.
Bytes wire_alpn(ByteView alpn);

struct Settings {
  std::shared_ptr<const tls::Identity> identity;
  Bytes alpn;
  // Receive window of each stream and of the whole connection.
  std::uint64_t window = 0;
};

// Why a connection ended.
struct CloseInfo {
  bool by_peer = false;
  bool application = false;  // an application close, else a transport error
  std::uint64_t code = 0;
  std::string reason;
};

using PacketSink = std::function<void(ByteView packet)>;

// Bytes handed to a stream, kept as given (either kind of buffer) until the
// peer has acknowledged them.
using SendBuffer = std::variant<Bytes, std::string>;

class Connection {
 public:
  enum class State { Handshaking, Established, Closing, Draining, Closed };

  // Told about the connection ids issued and retired after the first, so
  // that the caller can route packets addressed to them.
  struct Hooks {
    std::function<void(const ConnectionId&)> id_issued;
    std::function<void(const ConnectionId&)> id_retired;
  };

  static Result<std::unique_ptr<Connection>> client(const Settings& settings, const EndpointId& remote,
                                                    Timestamp now);
  // Answers `first`, sent by `remote`.
  static Result<std::unique_ptr<Connection>> server(const Settings& settings, const EndpointId& remote,
                                                    const InitialHeader& first, Timestamp now);

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  void set_hooks(Hooks hooks) { hooks_ = std::move(hooks); }
  // The id this side chose first; the peer addresses its packets to it.
  const ConnectionId& source_id() const { return scid_; }

  void read_packet(ByteView packet, Timestamp now);
  void handle_expiry(Timestamp now);
  // The write loop: gives the sink every packet that can be sent now.
  void write(const PacketSink& sink, Timestamp now);
  // When handle_expiry() is due next; NO_EXPIRY once closed.
  Timestamp expiry() const;

  State state() const { return state_; }
  bool established() const { return state_ == State::Established; }
  // Open or handshaking: the connection can still make progress.
  bool live() const { return state_ == State::Handshaking || state_ == State::Established; }
  // The key the peer proved; meaningful once established.
  const EndpointId& remote_id() const { return remote_; }
  const std::optional<CloseInfo>& close_info() const { return close_info_; }
  // The error of operations that find the connection ended.
  Error failure() const;

  // Streams. Ids are the library's.
  // A new bidirectional stream, or nothing while the peer's limit holds it back.
  Result<std::optional<std::int64_t>> open_bidi_stream();
  // The next bidirectional stream the peer opened, in order.
  std::optional<std::int64_t> take_incoming_stream();
  // Queues bytes to send; they stay owned here until acknowledged.
  Status send(std::int64_t stream, SendBuffer data);
  Status finish(std::int64_t stream);
  // Bytes queued by send() that no packet carries yet.
  std::uint64_t unsent(std::int64_t stream) const;
  // The send side ended before its end was acknowledged: the peer stopped
  // the stream, or it was reset. Nothing queued is sent any more.
  bool stopped(std::int64_t stream) const;

  struct ReadProgress {
    std::size_t bytes = 0;  // moved into `out` by this call
    bool fin = false;       // the peer finished and everything was read
  };
  // Moves at most `max` received bytes to the end of `out` and grants the
  // peer that much more flow-control credit.
  Result<ReadProgress> read(std::int64_t stream, Bytes& out, std::size_t max);
  // The stream was finished and the peer acknowledged all of it, or the
  // peer stopped it.
  bool acknowledged(std::int64_t stream) const;

  // Closes with an application error code and reason; the next write()
  // acknowledges what has arrived and sends the close. Only the first close
  // counts; none once the connection is ending.
  void close(std::uint64_t code, std::string_view reason);

  // For tests and diagnostics only.
  ngtcp2_conn* native() { return conn_; }

 private:
  struct Stream {
    // Send side: the bytes not yet acknowledged, in the chunks given to
    // send(); the library keeps pointers into them.
    std::deque<SendBuffer> chunks;
    std::uint64_t chunks_offset = 0;
    std::uint64_t queued = 0;
    std::uint64_t sent = 0;
    std::uint64_t acked = 0;
    bool fin_queued = false;
    bool fin_sent = false;
    bool send_done = false;  // acknowledged to the end, stopped or closed
    bool stopped = false;    // by the peer (STOP_SENDING) or a reset, before the end
    bool blocked = false;    // by flow control, for the current write pass
    // Receive side.
    Bytes received;
    std::size_t read_from = 0;
    bool fin_received = false;
    std::optional<std::uint64_t> reset_code;
  };

  Connection(const Settings& settings, bool is_server);
  Status init_tls();
  Status init(const ngtcp2_cid& dcid, const ngtcp2_cid& scid, const ngtcp2_cid* original_dcid,
              Timestamp now);
  Stream* stream(std::int64_t id);
  const Stream* stream(std::int64_t id) const;
  void check_established(Timestamp now);
  void fail(int liberr, Timestamp now);
  void send_close(const ngtcp2_connection_close_error& ccerr, Timestamp now);
  void write_packets(const PacketSink& sink, Timestamp now);
  void enter_draining(Timestamp now);
  // Picks the data of the next stream that has something to send.
  std::size_t next_send(std::int64_t& id, Stream*& s, std::array<ngtcp2_vec, 16>& vecs, bool& fin);

  // ngtcp2 and GnuTLS callbacks.
  static int on_handshake_completed(ngtcp2_conn*, void* self);
  static int on_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t offset,
                            const std::uint8_t* data, std::size_t size, void* self, void*);
  static int on_acked(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t size, void* self,
                      void*);
  static int on_stream_open(ngtcp2_conn*, std::int64_t id, void* self);
  static int on_stream_close(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t code,
                             void* self, void*);
  static int on_stream_reset(ngtcp2_conn*, std::int64_t id, std::uint64_t final_size, std::uint64_t code,
                             void* self, void*);
  static int on_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t size,
                                  void* self);
  static int on_remove_connection_id(ngtcp2_conn*, const ngtcp2_cid* cid, void* self);
  static void on_rand(std::uint8_t* dest, std::size_t size, const ngtcp2_rand_ctx*);
  static ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref);
  static int verify_peer(gnutls_session_t session);

  Settings settings_;
  Bytes wire_alpn_;
  bool is_server_;
  EndpointId expected_;  // the id dialled (client), or named as the sender (server)
  EndpointId remote_;
  bool peer_verified_ = false;
  ConnectionId scid_;
  Hooks hooks_;

  ngtcp2_conn* conn_ = nullptr;
  gnutls_session_t session_ = nullptr;
  ngtcp2_crypto_conn_ref conn_ref_{};
  // The fixed synthetic path every packet travels on.
  ngtcp2_sockaddr_in6 local_addr_{};
  ngtcp2_sockaddr_in6 remote_addr_{};
  ngtcp2_path path_{};

  State state_ = State::Handshaking;
  // Until the first datagram sent once established.
  bool handshake_datagrams_ = true;
  std::optional<CloseInfo> close_info_;
  std::string local_failure_;  // set when this side gave up
  std::optional<CloseInfo> application_close_;  // asked for, not yet sent
  Bytes close_packet_;
  bool close_pending_ = false;
  std::uint64_t packets_while_closing_ = 0;
  Timestamp end_at_ = NO_EXPIRY;

  std::map<std::int64_t, Stream> streams_;
  std::deque<std::int64_t> incoming_;
};

}  // namespace pt::p2p::quic
