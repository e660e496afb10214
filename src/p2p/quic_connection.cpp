/*
 * Runs one QUIC connection as a state machine over ngtcp2 and GnuTLS, plus stateless helpers that
 * read the ids of incoming packets and refuse an Initial without making a connection.
 * read_packet() and handle_expiry() feed the library; its callbacks fill the Stream records in
 * streams_ and the incoming_ queue, which send(), finish() and read() share with the caller.
 * write() drains queued chunks through next_send() and write_packets() into the sink, so it has to
 * follow every input. Failures go through fail() and send_close() or enter_draining(), moving
 * state_ from Handshaking or Established through Closing or Draining to Closed.
 */
#include "p2p/quic_connection.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sodium.h>

#include "common/crypto.h"

namespace pt::p2p::quic {
namespace {

// TLS 1.3 only, as QUIC requires, without the middlebox compatibility mode;
// key exchange by X25519 alone, so that a client computes the one key share
// the server takes (both ends are this library).
constexpr const char* PRIORITY = "NORMAL:-VERS-ALL:+VERS-TLS1.3:-GROUP-ALL:+GROUP-X25519:%DISABLE_TLS13_COMPAT_MODE";
// How many times a close is sent again while packets keep arriving.
constexpr std::uint64_t MAX_CLOSE_REPEATS = 16;
// The TLS alert that check_established() puts in its close when the peer's key was not proven or
// the negotiated protocol differs from wire_alpn_.
constexpr std::uint8_t ALERT_NO_APPLICATION_PROTOCOL = 120;
// Closes and refusals are small: the room they always had.
constexpr std::size_t CLOSE_BUFFER = NGTCP2_MAX_PMTUD_UDP_PAYLOAD_SIZE;
// QUIC's smallest datagram, which every Initial must fill.
constexpr std::size_t HANDSHAKE_PACKET_SIZE = NGTCP2_MAX_UDP_PAYLOAD_SIZE;

// PRIORITY parsed once for every session of the process (GnuTLS only reads
// it and counts the sessions that use it), or the code of its failure.
struct Priorities {
  // The gnutls_priority_init result; when non-zero, every init_tls() reports it instead of setting
  // priorities.
  int code = 0;
  gnutls_priority_t value = nullptr;
};

// A function-local static, so the string is parsed on first use, once, even with threads; a failed
// parse is kept and never retried.
const Priorities& priorities() {
  static const Priorities parsed = [] {
    Priorities p;
    p.code = gnutls_priority_init(&p.value, PRIORITY, nullptr);
    return p;
  }();
  return parsed;
}

// Copies only id.size bytes, so an id built by ConnectionId::from() keeps its length.
ngtcp2_cid to_cid(const ConnectionId& id) {
  ngtcp2_cid cid;
  ngtcp2_cid_init(&cid, id.data.data(), id.size);
  return cid;
}

// Printable ASCII of a peer's reason text; other bytes as \xNN.
std::string printable(std::string_view text) {
  // A backslash is escaped too, so "\x" in the output always marks an escape: '\\' (0x5c) becomes
  // "\x5c" and a newline becomes "\x0a".
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : text) {
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += HEX[c >> 4];
      out += HEX[c & 15];
    }
  }
  return out;
}

// Gives a view of either alternative without copying; the view lives only as long as the buffer in
// the variant.
ByteView view_of(const SendBuffer& buffer) {
  if (const auto* text = std::get_if<std::string>(&buffer)) return as_bytes(*text);
  return std::get<Bytes>(buffer);
}

// 24 bytes hold "0x", at most 16 hex digits of a 64-bit value and the terminator.
std::string hex_code(std::uint64_t code) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(code));
  return buf;
}

}  // namespace

// Input longer than NGTCP2_MAX_CIDLEN is cut to that length rather than rejected.
ConnectionId ConnectionId::from(ByteView bytes) {
  ConnectionId id;
  id.size = std::min(bytes.size(), id.data.size());
  std::copy_n(bytes.begin(), id.size, id.data.begin());
  return id;
}

// Every id this side makes is CID_SIZE random bytes; a failing random source ends the call with
// its error.
Result<ConnectionId> ConnectionId::random() {
  ConnectionId id;
  id.size = CID_SIZE;
  PT_TRY(crypto::random_fill(std::span(id.data.data(), id.size)));
  return id;
}

// CID_SIZE is the length assumed for a short header's destination id, which holds because every
// local id has that length.
std::optional<ConnectionId> destination_id(ByteView packet) {
  ngtcp2_version_cid vc;
  const int rv = ngtcp2_pkt_decode_version_cid(&vc, packet.data(), packet.size(), CID_SIZE);
  // A version negotiation result still carries readable ids, so it is routed like any other
  // packet.
  if (rv != 0 && rv != NGTCP2_ERR_VERSION_NEGOTIATION) return std::nullopt;
  // A long header may claim a longer id than QUIC allows; such a packet is dropped rather than
  // truncated.
  if (vc.dcidlen > NGTCP2_MAX_CIDLEN) return std::nullopt;
  return ConnectionId::from({vc.dcid, vc.dcidlen});
}

// Accepts only a plain first Initial: ngtcp2_accept() must take it as a connection opener, and an
// Initial with a token is refused.
std::optional<InitialHeader> parse_initial(ByteView packet) {
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, packet.data(), packet.size()) != 0) return std::nullopt;
  if (hd.type != NGTCP2_PKT_INITIAL || hd.token.len != 0) return std::nullopt;
  InitialHeader first;
  first.version = hd.version;
  first.dcid = ConnectionId::from({hd.dcid.data, hd.dcid.datalen});
  first.scid = ConnectionId::from({hd.scid.data, hd.scid.datalen});
  return first;
}

// A 31-byte name passes unchanged, while a 32-byte one already goes out as its hash prefix.
Bytes wire_alpn(ByteView alpn) {
  constexpr std::size_t LIMIT = 31;
  if (alpn.size() <= LIMIT) return to_bytes(alpn);
  std::string name = "#" + hex_encode(crypto::sha256(alpn));
  name.resize(LIMIT);
  return to_bytes(name);
}

// The answer goes to the id the client named as its own and comes from the id it chose for us, so
// dcid and scid are swapped here.
Result<Bytes> refusal_packet(const InitialHeader& first) {
  // The TLS layer is readied first because the close is protected with Initial keys that the
  // crypto library derives from `first`.
  PT_TRY(tls::initialise());
  std::uint8_t buf[CLOSE_BUFFER];
  const ngtcp2_cid dcid = to_cid(first.scid);
  const ngtcp2_cid scid = to_cid(first.dcid);
  const ngtcp2_ssize n = ngtcp2_crypto_write_connection_close(
      buf, sizeof buf, first.version, &dcid, &scid, NGTCP2_CONNECTION_REFUSED, nullptr, 0);
  // A zero or negative length means the buffer was too small or key derivation failed.
  if (n <= 0) return Error::other("refusal packet");
  return Bytes(buf, buf + n);
}

// ---- set-up -------------------------------------------------------------------

Connection::Connection(const Settings& settings, bool is_server)
    : settings_(settings), wire_alpn_(wire_alpn(settings.alpn)), is_server_(is_server) {
  // GnuTLS callbacks reach this object through conn_ref_, which init_tls() stores as the session
  // pointer.
  conn_ref_.get_conn = &Connection::get_conn;
  conn_ref_.user_data = this;
  // Two fixed loopback addresses: no packet ever travels on them.
  local_addr_.sin6_family = AF_INET6;
  local_addr_.sin6_addr = in6addr_loopback;
  // Each side's local port is the other's remote port, so both ends agree on the one path.
  local_addr_.sin6_port = htons(is_server ? 2 : 1);
  remote_addr_ = local_addr_;
  remote_addr_.sin6_port = htons(is_server ? 1 : 2);
  // path_ points into this object, so a Connection must not move; it is only made with new inside
  // a unique_ptr and copying is deleted.
  path_.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(&local_addr_);
  path_.local.addrlen = sizeof local_addr_;
  path_.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(&remote_addr_);
  path_.remote.addrlen = sizeof remote_addr_;
}

// Only what init() and init_tls() created is released; each pointer is reset to null on its failed
// creation.
Connection::~Connection() {
  if (conn_ != nullptr) ngtcp2_conn_del(conn_);
  if (session_ != nullptr) gnutls_deinit(session_);
}

Status Connection::init_tls() {
  // No session ticket is sent automatically by a server, and no EndOfEarlyData message is
  // expected, since QUIC carries neither.
  const unsigned flags = (is_server_ ? GNUTLS_SERVER | GNUTLS_NO_AUTO_SEND_TICKET : GNUTLS_CLIENT) |
                         GNUTLS_NO_END_OF_EARLY_DATA;
  if (int rc = gnutls_init(&session_, flags); rc != 0) {
    session_ = nullptr;
    return Error::other(std::string("tls: ") + gnutls_strerror(rc));
  }
  // ngtcp2's crypto layer hooks into the session before priorities, credentials and ALPN are
  // added.
  const int configured = is_server_ ? ngtcp2_crypto_gnutls_configure_server_session(session_)
                                    : ngtcp2_crypto_gnutls_configure_client_session(session_);
  if (configured != 0) return Error::other("tls: session set-up");
  const Priorities& parsed = priorities();
  // A failed parse takes the place of gnutls_priority_set's result, so its code reaches the error
  // text.
  if (int rc = parsed.code != 0 ? parsed.code : gnutls_priority_set(session_, parsed.value); rc != 0) {
    return Error::other(std::string("tls: ") + gnutls_strerror(rc));
  }
  if (int rc = gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, settings_.identity->credentials());
      rc != 0) {
    return Error::other(std::string("tls: ") + gnutls_strerror(rc));
  }
  // Without this a client could finish the handshake with no certificate and verify_peer() would
  // have no key to check.
  if (is_server_) gnutls_certificate_server_set_request(session_, GNUTLS_CERT_REQUIRE);
  // Runs during the handshake; its refusal fails the handshake before check_established() is
  // reached.
  gnutls_session_set_verify_function(session_, &Connection::verify_peer);
  const gnutls_datum_t alpn{wire_alpn_.data(), static_cast<unsigned>(wire_alpn_.size())};
  // With GNUTLS_ALPN_MANDATORY the handshake fails if no protocol is agreed; check_established()
  // still compares the name itself.
  if (int rc = gnutls_alpn_set_protocols(session_, &alpn, 1, GNUTLS_ALPN_MANDATORY); rc != 0) {
    return Error::other(std::string("tls: ") + gnutls_strerror(rc));
  }
  // Both ngtcp2's crypto callbacks and verify_peer() read this pointer to find the connection.
  gnutls_session_set_ptr(session_, &conn_ref_);
  return {};
}

Status Connection::init(const ngtcp2_cid& dcid, const ngtcp2_cid& scid, const ngtcp2_cid* original_dcid,
                        Timestamp now) {
  // TLS comes first because the ngtcp2 connection is bound to the session at the end.
  PT_TRY(init_tls());

  ngtcp2_callbacks callbacks{};
  if (is_server_) {
    // Only a server derives keys from a received client Initial; only a client sends the first
    // Initial and handles Retry.
    callbacks.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    callbacks.client_initial = ngtcp2_crypto_client_initial_cb;
    callbacks.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  callbacks.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  callbacks.encrypt = ngtcp2_crypto_encrypt_cb;
  callbacks.decrypt = ngtcp2_crypto_decrypt_cb;
  callbacks.hp_mask = ngtcp2_crypto_hp_mask_cb;
  callbacks.update_key = ngtcp2_crypto_update_key_cb;
  callbacks.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  callbacks.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  callbacks.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  callbacks.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  // The remaining callbacks point at this class's static members, which find this object through
  // the user data passed to the constructor.
  callbacks.handshake_completed = &Connection::on_handshake_completed;
  callbacks.recv_stream_data = &Connection::on_stream_data;
  callbacks.acked_stream_data_offset = &Connection::on_acked;
  callbacks.stream_open = &Connection::on_stream_open;
  callbacks.stream_close = &Connection::on_stream_close;
  callbacks.stream_reset = &Connection::on_stream_reset;
  callbacks.rand = &Connection::on_rand;
  callbacks.get_new_connection_id = &Connection::on_new_connection_id;
  callbacks.remove_connection_id = &Connection::on_remove_connection_id;

  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  // Starts the library's clock at the caller's time, the base for every timer it computes.
  settings.initial_ts = now;
  // Packets travel whole inside the relay's frames: no path MTU to find,
  // and no reason to cut the stream into datagram-sized pieces.
  settings.max_tx_udp_payload_size = MAX_PACKET_SIZE;
  settings.no_tx_udp_payload_size_shaping = 1;
  settings.no_pmtud = 1;

  // The library's defaults but for the stream limits and receive windows:
  // one bidirectional stream, no unidirectional one.
  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_streams_bidi = 1;
  params.initial_max_streams_uni = 0;
  params.initial_max_stream_data_bidi_local = settings_.window;
  params.initial_max_stream_data_bidi_remote = settings_.window;
  params.initial_max_stream_data_uni = settings_.window;
  params.initial_max_data = settings_.window;
  // Only a server passes the id the client first chose, which the transport parameters echo back
  // to prove it.
  if (original_dcid != nullptr) params.original_dcid = *original_dcid;

  const int rv =
      is_server_ ? ngtcp2_conn_server_new(&conn_, &dcid, &scid, &path_, NGTCP2_PROTO_VER_V1, &callbacks,
                                          &settings, &params, nullptr, this)
                 : ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path_, NGTCP2_PROTO_VER_V1, &callbacks,
                                          &settings, &params, nullptr, this);
  if (rv != 0) {
    // Cleared so that the destructor does not delete a connection that was never made.
    conn_ = nullptr;
    return Error::other(std::string("quic: ") + ngtcp2_strerror(rv));
  }
  // Binds the session so that ngtcp2 drives the handshake through it.
  ngtcp2_conn_set_tls_native_handle(conn_, session_);
  return {};
}

// The client picks both ids at random; the peer replaces the destination id with its own during
// the handshake.
Result<std::unique_ptr<Connection>> Connection::client(const Settings& settings, const EndpointId& remote,
                                                       Timestamp now) {
  std::unique_ptr<Connection> c(new Connection(settings, false));
  c->expected_ = remote;
  // scid_ is kept so that source_id() can give the caller the id to route replies by.
  PT_ASSIGN_OR_RETURN(c->scid_, ConnectionId::random());
  PT_ASSIGN_OR_RETURN(ConnectionId dcid, ConnectionId::random());
  PT_TRY(c->init(to_cid(dcid), to_cid(c->scid_), nullptr, now));
  return c;
}

// A server answers to the client's own id and reports the client's chosen id as the original
// destination id.
Result<std::unique_ptr<Connection>> Connection::server(const Settings& settings, const EndpointId& remote,
                                                       const InitialHeader& first, Timestamp now) {
  std::unique_ptr<Connection> c(new Connection(settings, true));
  c->expected_ = remote;
  PT_ASSIGN_OR_RETURN(c->scid_, ConnectionId::random());
  const ngtcp2_cid original = to_cid(first.dcid);
  PT_TRY(c->init(to_cid(first.scid), to_cid(c->scid_), &original, now));
  return c;
}

// ---- packets and timers -----------------------------------------------------------

void Connection::read_packet(ByteView packet, Timestamp now) {
  // A closing connection never reads: each arriving packet only decides whether the saved close
  // goes out again.
  if (state_ == State::Closing) {
    // The peer has not seen the close yet: repeat it, ever more rarely.
    ++packets_while_closing_;
    // True on the 1st, 2nd, 4th, 8th packet and so on up to the 65,536th, so the repeats thin out
    // as packets keep coming.
    if ((packets_while_closing_ & (packets_while_closing_ - 1)) == 0 &&
        packets_while_closing_ <= (std::uint64_t{1} << MAX_CLOSE_REPEATS)) {
      close_pending_ = true;
    }
    return;
  }
  // Draining and Closed connections drop packets silently.
  if (!live()) return;
  const int rv = ngtcp2_conn_read_pkt(conn_, &path_, nullptr, packet.data(), packet.size(), now);
  if (rv != 0) {
    fail(rv, now);
    return;
  }
  // The handshake may have completed in this packet; the peer and protocol checks run only here.
  check_established(now);
}

void Connection::handle_expiry(Timestamp now) {
  // Closing and Draining only wait out end_at_; the library's timers are no longer run.
  if (state_ == State::Closing || state_ == State::Draining) {
    if (now >= end_at_) state_ = State::Closed;
    return;
  }
  if (!live()) return;
  const int rv = ngtcp2_conn_handle_expiry(conn_, now);
  if (rv != 0) fail(rv, now);
}

Timestamp Connection::expiry() const {
  switch (state_) {
    case State::Handshaking:
    case State::Established:
      return ngtcp2_conn_get_expiry(conn_);
    case State::Closing:
    case State::Draining:
      return end_at_;
    case State::Closed:
      break;
  }
  return NO_EXPIRY;
}

// Streams are tried in id order and the first with data or an unsent fin wins. chunks_offset is
// the stream offset of the first kept chunk; with chunks of 10 and 20 bytes at offset 0 and 15
// sent, the first chunk is skipped and one vector of 15 bytes starts 5 bytes into the second. At
// most 16 vectors are filled.
std::size_t Connection::next_send(std::int64_t& id, Stream*& s, std::array<ngtcp2_vec, 16>& vecs,
                                  bool& fin) {
  for (auto& [stream_id, candidate] : streams_) {
    // A stream blocked by flow control is skipped until the next write pass resets blocked.
    if (candidate.send_done || candidate.blocked) continue;
    const bool data = candidate.sent < candidate.queued;
    if (!data && !(candidate.fin_queued && !candidate.fin_sent)) continue;
    id = stream_id;
    s = &candidate;
    std::size_t count = 0;
    std::uint64_t offset = candidate.chunks_offset;
    for (const SendBuffer& buffer : candidate.chunks) {
      const ByteView chunk = view_of(buffer);
      const std::uint64_t end = offset + chunk.size();
      if (end > candidate.sent) {
        const std::size_t skip = static_cast<std::size_t>(candidate.sent > offset ? candidate.sent - offset : 0);
        vecs[count].base = const_cast<std::uint8_t*>(chunk.data()) + skip;
        vecs[count].len = chunk.size() - skip;
        if (++count == vecs.size()) break;
      }
      offset = end;
    }
    // The fin goes with the last bytes, or alone.
    fin = candidate.fin_queued && (count == 0 || offset == candidate.queued);
    return count;
  }
  id = -1;
  s = nullptr;
  fin = false;
  return 0;
}

void Connection::write(const PacketSink& sink, Timestamp now) {
  // A pending application close is sent on this pass, once only: send_close() moves the state to
  // Closing or Closed.
  if (state_ != State::Closing && live() && application_close_) {
    // Whatever arrived is acknowledged before the close: at the latest time
    // the library would have delayed the acknowledgement to, it goes out
    // now. Else a peer still waiting for its last data to be acknowledged
    // would only hear of the close.
    const ngtcp2_duration delay =
        established() ? ngtcp2_conn_get_local_transport_params(conn_)->max_ack_delay : 0;
    now += delay;
    write_packets(sink, now);
    // write_packets() may have failed the connection, which then already has a close of its own.
    if (live()) {
      ngtcp2_connection_close_error ccerr;
      ngtcp2_connection_close_error_set_application_error(
          &ccerr, application_close_->code,
          reinterpret_cast<const std::uint8_t*>(application_close_->reason.data()),
          application_close_->reason.size());
      send_close(ccerr, now);
    }
  }
  if (state_ == State::Closing) {
    // close_pending_ is set by send_close() and by repeats in read_packet(), so each packet that
    // arrives earns at most one copy.
    if (close_pending_ && !close_packet_.empty()) sink(close_packet_);
    close_pending_ = false;
    return;
  }
  write_packets(sink, now);
}

void Connection::write_packets(const PacketSink& sink, Timestamp now) {
  if (!live()) return;
  // Flow-control limits may have grown since the last pass, so every stream gets another try.
  for (auto& entry : streams_) entry.second.blocked = false;

  std::uint8_t buf[MAX_PACKET_SIZE];
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi;
  std::array<ngtcp2_vec, 16> vecs;
  bool carried_data = false;  // stream bytes or a fin
  for (;;) {
    std::int64_t id = -1;
    Stream* s = nullptr;
    bool fin = false;
    const std::size_t count = next_send(id, s, vecs, fin);
    // The MORE flag asks the library to keep the packet open for more frames, which it signals
    // with NGTCP2_ERR_WRITE_MORE.
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    if (fin) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    ngtcp2_ssize written = -1;
    // The library pads a datagram that carries an Initial to all the room
    // it is given: the handshake's, up to the client's last Initial (which
    // goes with its Finished), keeps to the smallest QUIC allows.
    const std::size_t room = handshake_datagrams_ ? HANDSHAKE_PACKET_SIZE : sizeof buf;
    const ngtcp2_ssize n = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, buf, room, &written, flags,
                                                     id, vecs.data(), count, now);
    // written is the count of stream bytes the library took; it can be under what was offered, and
    // the rest is offered again on the next turn.
    if (s != nullptr && written >= 0) {
      carried_data = true;
      s->sent += static_cast<std::uint64_t>(written);
      // The fin counts as sent only when it went out with the last queued byte.
      if (fin && s->sent == s->queued) s->fin_sent = true;
    }
    if (n == NGTCP2_ERR_WRITE_MORE) continue;
    // The stream is skipped for the rest of this pass; other streams still get their turn.
    if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
      s->blocked = true;
      continue;
    }
    if (n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) {
      // This side never shuts a send side itself: the peer stopped it.
      s->send_done = true;
      s->stopped = true;
      continue;
    }
    // Any other library error ends the connection, which then sends nothing more here.
    if (n < 0) {
      fail(static_cast<int>(n), now);
      return;
    }
    // Zero means the library has nothing more to send now.
    if (n == 0) break;
    // The first datagram after establishment already uses the full room; before that, sizes stay
    // at the handshake's.
    if (established()) handshake_datagrams_ = false;
    sink({buf, static_cast<std::size_t>(n)});
  }
  // Pacing starts once the handshake has measured the round trip: paced from
  // the library's initial guess of it, the client's second flight would wait
  // tens of milliseconds behind its first Initial. It paces stream data: a
  // pass of acknowledgements alone would only set a next sending time that
  // has passed already, and the timer would wake at once to send nothing.
  if (state_ == State::Established && carried_data) ngtcp2_conn_update_pkt_tx_time(conn_, now);
}

// ---- ending -----------------------------------------------------------------------

void Connection::check_established(Timestamp now) {
  // Runs after every packet read, but does its checks once, on the first read after the library
  // reports the handshake done.
  if (state_ != State::Handshaking || !ngtcp2_conn_get_handshake_completed(conn_)) return;
  gnutls_datum_t selected{};
  // The agreed protocol must equal wire_alpn_ byte for byte; a missing or different name fails.
  const bool alpn_ok = gnutls_alpn_get_selected_protocol(session_, &selected) == 0 &&
                       selected.size == wire_alpn_.size() &&
                       std::equal(wire_alpn_.begin(), wire_alpn_.end(), selected.data);
  if (!peer_verified_ || !alpn_ok) {
    // A failed key check takes precedence in the message; either way the peer sees the same alert.
    local_failure_ = peer_verified_ ? "handshake failed: application protocol" : "handshake failed: peer unproven";
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, ALERT_NO_APPLICATION_PROTOCOL,
                                                                nullptr, 0);
    send_close(ccerr, now);
    return;
  }
  state_ = State::Established;
}

// Maps a library error to the end of the connection: the peer's close, a silent end, or a close
// sent by this side.
void Connection::fail(int liberr, Timestamp now) {
  // The peer closed: its error and reason are kept as close_info_, and this side only drains.
  if (liberr == NGTCP2_ERR_DRAINING) {
    ngtcp2_connection_close_error ccerr;
    ngtcp2_conn_get_connection_close_error(conn_, &ccerr);
    CloseInfo info;
    info.by_peer = true;
    info.application = ccerr.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION;
    info.code = ccerr.error_code;
    if (ccerr.reason != nullptr) info.reason.assign(reinterpret_cast<const char*>(ccerr.reason), ccerr.reasonlen);
    close_info_ = std::move(info);
    enter_draining(now);
    return;
  }
  // Ends at once with no close sent; close_info_ is empty, so failure() reports local_failure_.
  if (liberr == NGTCP2_ERR_DROP_CONN || liberr == NGTCP2_ERR_IDLE_CLOSE ||
      liberr == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
    // Ended without a word to the peer.
    if (local_failure_.empty()) {
      local_failure_ = liberr == NGTCP2_ERR_HANDSHAKE_TIMEOUT ? "handshake timed out"
                       : liberr == NGTCP2_ERR_IDLE_CLOSE      ? "connection idle"
                                                              : "connection dropped";
    }
    close_info_ = CloseInfo{};
    state_ = State::Closed;
    return;
  }
  ngtcp2_connection_close_error ccerr;
  // A handshake failure is sent as the TLS alert the library recorded.
  if (liberr == NGTCP2_ERR_CRYPTO) {
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, ngtcp2_conn_get_tls_alert(conn_), nullptr,
                                                                0);
    if (local_failure_.empty()) {
      // A check of our own (the application protocol) leaves no library
      // error, only the alert it sends.
      const int tls_error = ngtcp2_conn_get_tls_error(conn_);
      const char* alert =
          gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(ngtcp2_conn_get_tls_alert(conn_)));
      // The library's TLS error text is used when there is one or the alert has no name; otherwise
      // the alert's name.
      local_failure_ = std::string("handshake failed: ") +
                       (tls_error != 0 || alert == nullptr ? gnutls_strerror(tls_error) : alert);
    }
  } else {
    ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, liberr, nullptr, 0);
    if (local_failure_.empty()) local_failure_ = std::string("connection failed: ") + ngtcp2_strerror(liberr);
  }
  // Every branch that reaches here tells the peer, whatever local_failure_ says.
  send_close(ccerr, now);
}

// Keeps the first recorded reason in close_info_, so a later failure does not overwrite a close
// already reported.
void Connection::send_close(const ngtcp2_connection_close_error& ccerr, Timestamp now) {
  if (!close_info_) {
    CloseInfo info;
    info.application = ccerr.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION;
    info.code = ccerr.error_code;
    if (ccerr.reason != nullptr) info.reason.assign(reinterpret_cast<const char*>(ccerr.reason), ccerr.reasonlen);
    close_info_ = std::move(info);
  }
  std::uint8_t buf[CLOSE_BUFFER];
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  const ngtcp2_ssize n =
      ngtcp2_conn_write_connection_close(conn_, &ps.path, nullptr, buf, sizeof buf, &ccerr, now);
  // No close could be built, so the connection ends without a closing period.
  if (n <= 0) {
    // Nothing was ever sent that the peer would need to hear the end of.
    state_ = State::Closed;
    return;
  }
  // The packet is saved so that write() and read_packet() can resend it without the library.
  close_packet_.assign(buf, buf + n);
  close_pending_ = true;
  state_ = State::Closing;
  // Closing lasts three probe timeouts from now, after which handle_expiry() moves to Closed.
  end_at_ = now + 3 * ngtcp2_conn_get_pto(conn_);
}

// A draining connection sends nothing and waits the same three probe timeouts as a closing one.
void Connection::enter_draining(Timestamp now) {
  state_ = State::Draining;
  end_at_ = now + 3 * ngtcp2_conn_get_pto(conn_);
}

void Connection::close(std::uint64_t code, std::string_view reason) {
  // Only records the request: write() acknowledges what arrived and then sends the close.
  if (!live() || application_close_) return;
  application_close_ = CloseInfo{false, true, code, std::string(reason)};
}

Error Connection::failure() const {
  // This side's own reason comes first, then the recorded close, then a generic text when neither
  // exists.
  if (!local_failure_.empty()) return Error::other(local_failure_);
  if (!close_info_) return Error::other("connection not open");
  const CloseInfo& info = *close_info_;
  if (!info.by_peer) return Error::other("connection closed");
  if (info.application) {
    std::string text = "connection closed by peer with code " + std::to_string(info.code);
    if (!info.reason.empty()) text += ": " + printable(info.reason);
    return Error::other(std::move(text));
  }
  if (info.code == NGTCP2_CONNECTION_REFUSED) return Error::other("connection refused");
  if (info.code == NGTCP2_NO_ERROR) return Error::other("connection closed by peer");
  // A code of NGTCP2_CRYPTO_ERROR plus an alert carries the alert in its low byte, which is named
  // when GnuTLS knows it.
  if ((info.code & ~std::uint64_t{0xff}) == NGTCP2_CRYPTO_ERROR) {
    const char* alert = gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(info.code & 0xff));
    return Error::other(std::string("handshake refused by peer: ") + (alert != nullptr ? alert : hex_code(info.code)));
  }
  return Error::other("connection closed by peer with transport error " + hex_code(info.code));
}

// ---- streams ----------------------------------------------------------------------

Connection::Stream* Connection::stream(std::int64_t id) {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : &it->second;
}

const Connection::Stream* Connection::stream(std::int64_t id) const {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : &it->second;
}

// Fails with failure() until established, including while still handshaking.
Result<std::optional<std::int64_t>> Connection::open_bidi_stream() {
  if (!established()) return failure();
  std::int64_t id = -1;
  const int rv = ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr);
  // The peer's stream limit is a wait, not an error: an empty optional tells the caller to try
  // later.
  if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) return std::optional<std::int64_t>();
  if (rv != 0) return Error::other(std::string("open stream: ") + ngtcp2_strerror(rv));
  // Creates the stream's record so that send() finds it.
  streams_[id];
  return std::optional<std::int64_t>(id);
}

// Holds only bidirectional streams the peer opened, oldest first.
std::optional<std::int64_t> Connection::take_incoming_stream() {
  if (incoming_.empty()) return std::nullopt;
  const std::int64_t id = incoming_.front();
  incoming_.pop_front();
  return id;
}

Status Connection::send(std::int64_t id, SendBuffer data) {
  if (!live()) return failure();
  Stream* s = stream(id);
  // An unknown stream, a queued fin, or an ended send side all refuse more data.
  if (s == nullptr || s->fin_queued || s->send_done) return Error::other("stream closed for writing");
  const std::size_t size = view_of(data).size();
  // Empty data is accepted but not queued, so no chunk is ever empty.
  if (size == 0) return {};
  s->queued += size;
  s->chunks.push_back(std::move(data));
  return {};
}

// A repeated finish only sets the flag again; it is refused once the send side has ended.
Status Connection::finish(std::int64_t id) {
  if (!live()) return failure();
  Stream* s = stream(id);
  if (s == nullptr || s->send_done) return Error::other("stream closed for writing");
  s->fin_queued = true;
  return {};
}

std::uint64_t Connection::unsent(std::int64_t id) const {
  const Stream* s = stream(id);
  return s == nullptr ? 0 : s->queued - s->sent;
}

// A peer reset is reported before any bytes still buffered.
Result<Connection::ReadProgress> Connection::read(std::int64_t id, Bytes& out, std::size_t max) {
  Stream* s = stream(id);
  if (s == nullptr) return Error::other("no such stream");
  if (s->reset_code) return Error::other("stream reset by peer with code " + std::to_string(*s->reset_code));
  ReadProgress progress;
  const std::size_t available = s->received.size() - s->read_from;
  progress.bytes = std::min(available, max);
  out.insert(out.end(), s->received.begin() + static_cast<std::ptrdiff_t>(s->read_from),
             s->received.begin() + static_cast<std::ptrdiff_t>(s->read_from + progress.bytes));
  s->read_from += progress.bytes;
  // Once everything is read the buffer is emptied, so received does not grow without bound.
  if (s->read_from == s->received.size()) {
    s->received.clear();
    s->read_from = 0;
  }
  progress.fin = s->fin_received && s->received.empty();
  // Credit equal to the bytes read goes back to both the stream and the connection window; an
  // ended connection grants none.
  if (progress.bytes > 0 && live()) {
    ngtcp2_conn_extend_max_stream_offset(conn_, id, progress.bytes);
    ngtcp2_conn_extend_max_offset(conn_, progress.bytes);
  }
  // A read with nothing to give on an ended connection reports why it ended, not an empty result.
  if (!progress.fin && progress.bytes == 0 && !live()) return failure();
  return progress;
}

bool Connection::stopped(std::int64_t id) const {
  const Stream* s = stream(id);
  return s != nullptr && s->stopped;
}

bool Connection::acknowledged(std::int64_t id) const {
  const Stream* s = stream(id);
  // send_done alone also covers a stream closed without its fin; this requires the fin sent or the
  // peer's stop.
  return s != nullptr && s->send_done && (s->fin_sent || s->stopped);
}

// ---- callbacks --------------------------------------------------------------------

ngtcp2_conn* Connection::get_conn(ngtcp2_crypto_conn_ref* ref) {
  return static_cast<Connection*>(ref->user_data)->conn_;
}

// Returning -1 makes GnuTLS fail the handshake; local_failure_ then holds the reason.
int Connection::verify_peer(gnutls_session_t session) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  auto* self = static_cast<Connection*>(ref->user_data);
  auto id = tls::peer_endpoint_id(session);
  if (!id) {
    self->local_failure_ = id.error().context("handshake failed: ").text();
    return -1;
  }
  // sodium_memcmp compares in constant time over the length of the peer's key.
  if (sodium_memcmp(id->key.data(), self->expected_.key.data(), id->key.size()) != 0) {
    self->local_failure_ = self->is_server_ ? "handshake failed: peer is not the endpoint the relay named"
                                            : "handshake failed: peer is not the endpoint dialled";
    return -1;
  }
  // remote_ and peer_verified_ are set only here, and check_established() closes the connection
  // without them.
  self->remote_ = *id;
  self->peer_verified_ = true;
  return 0;
}

// Establishment is decided by check_established() after the packet is read, not here.
int Connection::on_handshake_completed(ngtcp2_conn*, void*) { return 0; }

int Connection::on_stream_open(ngtcp2_conn*, std::int64_t id, void* user) {
  auto* self = static_cast<Connection*>(user);
  self->streams_[id];
  // Only bidirectional streams are offered to the caller; the transport parameters allow the peer
  // none of the other kind.
  if (ngtcp2_is_bidi_stream(id)) self->incoming_.push_back(id);
  return 0;
}

int Connection::on_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t,
                               const std::uint8_t* data, std::size_t size, void* user, void*) {
  auto* self = static_cast<Connection*>(user);
  // operator[] makes the record if the stream had none; the bytes are appended in the order they
  // are delivered.
  Stream& s = self->streams_[id];
  s.received.insert(s.received.end(), data, data + size);
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s.fin_received = true;
  return 0;
}

int Connection::on_acked(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t size, void* user,
                         void*) {
  Stream* s = static_cast<Connection*>(user)->stream(id);
  if (s == nullptr) return 0;
  // acked only grows, so an older acknowledgement arriving late changes nothing.
  s->acked = std::max(s->acked, offset + size);
  // Drops chunks whose last byte is acknowledged: with acked 25 and chunks of 10 and 20 at offset
  // 0, the first goes and chunks_offset becomes 10.
  while (!s->chunks.empty() && s->chunks_offset + view_of(s->chunks.front()).size() <= s->acked) {
    s->chunks_offset += view_of(s->chunks.front()).size();
    s->chunks.pop_front();
  }
  // The send side ends once the fin was sent and every queued byte acknowledged.
  if (s->fin_sent && s->acked == s->queued) s->send_done = true;
  return 0;
}

int Connection::on_stream_close(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t code,
                                void* user, void*) {
  Stream* s = static_cast<Connection*>(user)->stream(id);
  if (s == nullptr) return 0;
  // Whatever is still queued is dropped; the library no longer reads it.
  s->send_done = true;
  s->chunks.clear();
  // A stream that closed before its finished data was fully acknowledged counts as stopped.
  if (!(s->fin_sent && s->acked == s->queued)) s->stopped = true;
  // A fully received stream keeps reading as finished, not as reset, even when closed with an
  // error code.
  if ((flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) && !s->fin_received) s->reset_code = code;
  return 0;
}

int Connection::on_stream_reset(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t code, void* user,
                                void*) {
  Stream* s = static_cast<Connection*>(user)->stream(id);
  if (s != nullptr) s->reset_code = code;
  return 0;
}

int Connection::on_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t size,
                                     void* user) {
  auto* self = static_cast<Connection*>(user);
  // A length over the QUIC maximum is refused, since ConnectionId cannot hold it.
  if (size > NGTCP2_MAX_CIDLEN) return NGTCP2_ERR_CALLBACK_FAILURE;
  ConnectionId id;
  id.size = size;
  // Both the id and its stateless reset token come from the cryptographic random source; either
  // failing fails the callback.
  if (!crypto::random_fill(std::span(id.data.data(), size)) ||
      !crypto::random_fill(std::span(token, NGTCP2_STATELESS_RESET_TOKENLEN))) {
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  ngtcp2_cid_init(cid, id.data.data(), size);
  // Tells the caller so that packets addressed to the new id are routed here.
  if (self->hooks_.id_issued) self->hooks_.id_issued(id);
  return 0;
}

int Connection::on_remove_connection_id(ngtcp2_conn*, const ngtcp2_cid* cid, void* user) {
  auto* self = static_cast<Connection*>(user);
  // Lets the caller stop routing by an id the connection no longer uses.
  if (self->hooks_.id_retired) self->hooks_.id_retired(ConnectionId::from({cid->data, cid->datalen}));
  return 0;
}

void Connection::on_rand(std::uint8_t* dest, std::size_t size, const ngtcp2_rand_ctx*) {
  // Only for non-cryptographic choices of the library.
  randombytes_buf(dest, size);
}

}  // namespace pt::p2p::quic
