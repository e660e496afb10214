// The connection engine driven by hand: packets handed from one side to the
// other in memory, time advanced only when both sides are idle.
#include "p2p/quic_connection.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <initializer_list>

#include "common/crypto.h"

namespace pt::p2p::quic {
namespace {

constexpr std::uint64_t WINDOW = 2'097'152;

Bytes alpn(std::string_view text) { return to_bytes(text); }

std::shared_ptr<const tls::Identity> identity(std::uint8_t fill) {
  Bytes32 seed{};
  seed.fill(fill);
  return tls::Identity::create(seed).take();
}

struct Pair {
  Settings client_settings;
  Settings server_settings;
  EndpointId dialled;
  EndpointId sender;  // whom the server takes the client's packets to come from
  std::unique_ptr<Connection> client;
  std::unique_ptr<Connection> server;
  std::deque<Bytes> to_server;
  std::deque<Bytes> to_client;
  std::vector<Bytes> seen;  // every packet, both ways
  Timestamp t = 1'000'000'000;
  // Refuse the first Initial instead of making a server connection.
  bool refuse = false;
  // Given each side's TLS session before that side reads or writes a packet.
  std::function<void(gnutls_session_t)> adjust_client_tls;
  std::function<void(gnutls_session_t)> adjust_server_tls;

  Pair(std::string_view client_alpn = "test/1", std::string_view server_alpn = "test/1") {
    client_settings = {identity(1), alpn(client_alpn), WINDOW};
    server_settings = {identity(2), alpn(server_alpn), WINDOW};
    dialled = server_settings.identity->id();
    sender = client_settings.identity->id();
  }

  void start() {
    client = Connection::client(client_settings, dialled, t).take();
    if (adjust_client_tls) adjust_client_tls(tls_session(*client));
  }

  static gnutls_session_t tls_session(Connection& c) {
    return static_cast<gnutls_session_t>(ngtcp2_conn_get_tls_native_handle(c.native()));
  }

  // Moves packets until neither side has anything to say.
  void pump() {
    for (int round = 0; round < 100000; ++round) {
      client->write([&](ByteView p) { to_server.emplace_back(p.begin(), p.end()); }, t);
      if (server) server->write([&](ByteView p) { to_client.emplace_back(p.begin(), p.end()); }, t);
      if (to_server.empty() && to_client.empty()) return;
      while (!to_server.empty()) {
        Bytes p = std::move(to_server.front());
        to_server.pop_front();
        seen.push_back(p);
        if (!server) {
          auto first = parse_initial(p);
          ASSERT_TRUE(first.has_value());
          if (refuse) {
            to_client.push_back(refusal_packet(*first).take());
            continue;
          }
          server = Connection::server(server_settings, sender, *first, t).take();
          if (adjust_server_tls) adjust_server_tls(tls_session(*server));
        }
        server->read_packet(p, t);
      }
      while (!to_client.empty()) {
        seen.push_back(to_client.front());
        client->read_packet(to_client.front(), t);
        to_client.pop_front();
      }
      t += 100000;  // 0.1 ms a round trip
    }
    FAIL() << "the two sides never went quiet";
  }

  // Runs packets and timers until the handshake has ended one way or the other.
  void handshake() {
    start();
    pump();
    for (int i = 0; i < 20 && client->state() == Connection::State::Handshaking; ++i) tick();
    for (int i = 0; i < 20 && server && server->state() == Connection::State::Handshaking; ++i) tick();
  }

  // Lets timers run: advances to the earliest expiry and handles it.
  void tick() {
    Timestamp next = client->expiry();
    if (server) next = std::min(next, server->expiry());
    if (next == NO_EXPIRY) return;
    t = std::max(t, next);
    client->handle_expiry(t);
    if (server) server->handle_expiry(t);
    pump();
  }
};

TEST(QuicConnection, HandshakeProvesBothKeysAndSetsTheLimits) {
  Pair pair;
  pair.start();
  // Packets alone complete it: no flight waits for a timer.
  pair.pump();
  ASSERT_TRUE(pair.client->established()) << pair.client->failure().text();
  ASSERT_TRUE(pair.server->established()) << pair.server->failure().text();
  EXPECT_EQ(pair.client->remote_id(), pair.server_settings.identity->id());
  EXPECT_EQ(pair.server->remote_id(), pair.client_settings.identity->id());

  // What each side allows the other: one bidirectional stream, no
  // unidirectional one, both windows the configured size, the rest the
  // library's defaults.
  for (Connection* c : {pair.client.get(), pair.server.get()}) {
    ngtcp2_transport_params defaults;
    ngtcp2_transport_params_default(&defaults);
    const ngtcp2_transport_params* remote = ngtcp2_conn_get_remote_transport_params(c->native());
    ASSERT_NE(remote, nullptr);
    EXPECT_EQ(remote->initial_max_streams_bidi, 1u);
    EXPECT_EQ(remote->initial_max_streams_uni, 0u);
    EXPECT_EQ(remote->initial_max_stream_data_bidi_local, WINDOW);
    EXPECT_EQ(remote->initial_max_stream_data_bidi_remote, WINDOW);
    EXPECT_EQ(remote->initial_max_data, WINDOW);
    EXPECT_EQ(remote->max_idle_timeout, defaults.max_idle_timeout);
    EXPECT_EQ(remote->max_ack_delay, defaults.max_ack_delay);
    EXPECT_EQ(remote->max_udp_payload_size, defaults.max_udp_payload_size);
    EXPECT_EQ(remote->active_connection_id_limit, defaults.active_connection_id_limit);
    EXPECT_EQ(ngtcp2_conn_get_streams_bidi_left(c->native()), 1u);
    EXPECT_EQ(ngtcp2_conn_get_streams_uni_left(c->native()), 0u);
    // One key exchange, the one both offer.
    auto* session = static_cast<gnutls_session_t>(ngtcp2_conn_get_tls_native_handle(c->native()));
    EXPECT_EQ(gnutls_group_get(session), GNUTLS_GROUP_X25519);
  }
}

TEST(QuicConnection, LongApplicationProtocol) {
  const std::string_view alpn = "tavix/experimental-private-thread/vexo/1";
  EXPECT_EQ(as_text(wire_alpn(as_bytes(alpn))), "#" + hex_encode(crypto::sha256(as_bytes(alpn))).substr(0, 30));
  EXPECT_EQ(as_text(wire_alpn(as_bytes("exactly-thirty-one-bytes-long!!"))), "exactly-thirty-one-bytes-long!!");
  EXPECT_EQ(wire_alpn(as_bytes("exactly-thirty-two-bytes-long!!!")).size(), 31u);
  Pair pair(alpn, alpn);
  pair.handshake();
  EXPECT_TRUE(pair.client->established()) << pair.client->failure().text();
  EXPECT_TRUE(pair.server->established()) << pair.server->failure().text();
}

TEST(QuicConnection, CertificateIsOnlyInTheEncryptedHandshake) {
  // The certificates travel inside the encrypted handshake: neither key
  // appears in any packet.
  Pair pair;
  pair.handshake();
  ASSERT_TRUE(pair.server->established());
  for (const auto* id : {&pair.client_settings.identity->id(), &pair.server_settings.identity->id()}) {
    for (const Bytes& p : pair.seen) {
      EXPECT_EQ(std::search(p.begin(), p.end(), id->key.begin(), id->key.end()), p.end());
    }
  }
}

TEST(QuicConnection, HandshakeFailures) {
  // Whose key one side expects instead of the other's.
  enum class Wrong { nothing, dialled, sender };
  struct Case {
    const char* name;
    std::string_view client_alpn;
    std::string_view server_alpn;
    Wrong wrong;
    const char* client_error;
    const char* server_error;
  };
  const Case cases[] = {
      {"wrong id", "test/1", "test/1", Wrong::dialled, "handshake failed: peer is not the endpoint dialled",
       "handshake refused by peer: Certificate is bad"},
      {"wrong sender", "test/1", "test/1", Wrong::sender, "handshake refused by peer: Certificate is bad",
       "handshake failed: peer is not the endpoint the relay named"},
      {"wrong alpn", "test/2", "test/1", Wrong::nothing, "handshake refused by peer: No supported application protocol could be negotiated",
       "handshake failed: No supported application protocol could be negotiated"},
      {"alpn prefix", "test/", "test/1", Wrong::nothing, "handshake refused by peer: No supported application protocol could be negotiated",
       "handshake failed: No supported application protocol could be negotiated"},
      // Identifiers too long for the TLS library's ALPN go as their digest
      // form, which must match as exactly.
      {"long alpn", "tavix/experimental-private-thread/vexo/2", "tavix/experimental-private-thread/vexo/1",
       Wrong::nothing, "handshake refused by peer: No supported application protocol could be negotiated",
       "handshake failed: No supported application protocol could be negotiated"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair pair(c.client_alpn, c.server_alpn);
    if (c.wrong == Wrong::dialled) pair.dialled = identity(3)->id();
    if (c.wrong == Wrong::sender) pair.sender = identity(3)->id();
    pair.handshake();
    for (int i = 0; i < 10; ++i) pair.tick();
    EXPECT_FALSE(pair.client->established());
    EXPECT_EQ(pair.client->failure().text(), c.client_error);
    ASSERT_TRUE(pair.server);
    EXPECT_FALSE(pair.server->established());
    EXPECT_EQ(pair.server->failure().text(), c.server_error);
    EXPECT_EQ(pair.client->state(), Connection::State::Closed);
    EXPECT_EQ(pair.server->state(), Connection::State::Closed);
  }
}

// Takes any certificate, in place of the engine's check of the peer's key.
int accept_any_certificate(gnutls_session_t) { return 0; }

// Offers or accepts any of `names` without insisting on one, in place of the
// engine's one mandatory protocol.
void allow_protocols(gnutls_session_t session, std::initializer_list<std::string_view> names) {
  std::vector<gnutls_datum_t> list;
  for (std::string_view name : names) {
    list.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(name.data())),
                    static_cast<unsigned>(name.size())});
  }
  ASSERT_EQ(gnutls_alpn_set_protocols(session, list.data(), static_cast<unsigned>(list.size()), 0), 0);
}

TEST(QuicConnection, OwnCheckAfterTheHandshakeHoldsWhenTheTlsChecksAreLoosened) {
  // One side's TLS session takes a peer it should not (any key, or another
  // protocol than the configured one): the handshake completes, and only the
  // engine's own check of its outcome keeps that side from establishing.
  enum class Loosened { key, protocol };
  struct Case {
    const char* name;
    bool client;  // the side whose session is loosened, else the server
    Loosened loosened;
    std::string_view client_alpn;
    std::string_view server_alpn;
    const char* error;  // of the loosened side
  };
  const Case cases[] = {
      {"client takes any key", true, Loosened::key, "test/1", "test/1", "handshake failed: peer unproven"},
      {"server takes any key", false, Loosened::key, "test/1", "test/1", "handshake failed: peer unproven"},
      {"client takes another protocol", true, Loosened::protocol, "test/1", "test/2",
       "handshake failed: application protocol"},
      {"server takes another protocol", false, Loosened::protocol, "test/2", "test/1",
       "handshake failed: application protocol"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair pair(c.client_alpn, c.server_alpn);
    auto& adjust = c.client ? pair.adjust_client_tls : pair.adjust_server_tls;
    if (c.loosened == Loosened::key) {
      // The loosened side expects a key the peer does not hold.
      (c.client ? pair.dialled : pair.sender) = identity(3)->id();
      adjust = [](gnutls_session_t s) { gnutls_session_set_verify_function(s, &accept_any_certificate); };
    } else {
      adjust = [](gnutls_session_t s) { allow_protocols(s, {"test/1", "test/2"}); };
    }
    pair.handshake();
    ASSERT_TRUE(pair.server);
    Connection& loosened = c.client ? *pair.client : *pair.server;
    Connection& other = c.client ? *pair.server : *pair.client;
    EXPECT_FALSE(loosened.established());
    EXPECT_EQ(loosened.failure().text(), c.error);
    // The other side hears of it and ends too.
    for (int i = 0; i < 10; ++i) pair.tick();
    EXPECT_EQ(loosened.state(), Connection::State::Closed);
    EXPECT_EQ(other.state(), Connection::State::Closed);
  }
}

TEST(QuicConnection, RefusalBeforeAnyStateIsSeenAsRefused) {
  Pair pair;
  pair.refuse = true;
  pair.handshake();
  EXPECT_FALSE(pair.server);
  EXPECT_EQ(pair.client->state(), Connection::State::Draining);
  EXPECT_EQ(pair.client->failure().text(), "connection refused");
  ASSERT_TRUE(pair.client->close_info());
  EXPECT_TRUE(pair.client->close_info()->by_peer);
  EXPECT_FALSE(pair.client->close_info()->application);
  EXPECT_EQ(pair.client->close_info()->code, NGTCP2_CONNECTION_REFUSED);
}

// Reads everything a stream has for now.
Bytes drain(Connection& c, std::int64_t id, bool& fin) {
  Bytes out;
  auto progress = c.read(id, out, SIZE_MAX);
  EXPECT_TRUE(progress.ok());
  fin = progress.ok() && progress->fin;
  return out;
}

TEST(QuicConnection, OneExchangeOnOneStreamIsAcknowledged) {
  Pair pair;
  pair.handshake();
  auto opened = pair.client->open_bidi_stream();
  ASSERT_TRUE(opened.ok() && opened->has_value());
  const std::int64_t id = **opened;
  // The second bidirectional stream is held back by the peer's limit.
  auto second = pair.client->open_bidi_stream();
  ASSERT_TRUE(second.ok());
  EXPECT_FALSE(second->has_value());
  std::int64_t uni = -1;
  EXPECT_EQ(ngtcp2_conn_open_uni_stream(pair.client->native(), &uni, nullptr), NGTCP2_ERR_STREAM_ID_BLOCKED);

  Bytes request(300'000);
  for (std::size_t i = 0; i < request.size(); ++i) request[i] = static_cast<std::uint8_t>(i * 7);
  ASSERT_TRUE(pair.client->send(id, Bytes(request)).ok());
  ASSERT_TRUE(pair.client->finish(id).ok());
  Bytes got;
  bool fin = false;
  std::optional<std::int64_t> incoming;
  for (int i = 0; i < 1000 && !fin; ++i) {
    pair.pump();
    if (!incoming) incoming = pair.server->take_incoming_stream();
    if (incoming) {
      Bytes part = drain(*pair.server, *incoming, fin);
      got.insert(got.end(), part.begin(), part.end());
    }
    if (!fin) pair.tick();
  }
  ASSERT_TRUE(fin);
  EXPECT_EQ(got, request);
  EXPECT_EQ(*incoming, id);
  EXPECT_FALSE(pair.server->take_incoming_stream().has_value());

  const Bytes answer = to_bytes("answer");
  ASSERT_TRUE(pair.server->send(*incoming, Bytes(answer)).ok());
  ASSERT_TRUE(pair.server->finish(*incoming).ok());
  pair.pump();
  Bytes back = drain(*pair.client, id, fin);
  EXPECT_TRUE(fin);
  EXPECT_EQ(back, answer);
  EXPECT_TRUE(pair.client->acknowledged(id));
  // A close at once still acknowledges the answer first (rather than
  // leaving it to the delay timer), so the server learns that it arrived.
  pair.client->close(0, "handler ended");
  pair.pump();
  EXPECT_TRUE(pair.server->acknowledged(*incoming));
  EXPECT_FALSE(pair.server->stopped(*incoming));
  EXPECT_EQ(pair.server->state(), Connection::State::Draining);
}

// The handshake keeps QUIC's smallest datagram, padding included; stream data
// afterwards fills packets up to what a relay frame carries.
TEST(QuicConnection, PacketsGrowToTheRelayFrameOnlyAfterTheHandshake) {
  Pair pair;
  pair.handshake();
  ASSERT_TRUE(pair.client->established() && pair.server->established());
  ASSERT_FALSE(pair.seen.empty());
  EXPECT_EQ(pair.seen.front().size(), NGTCP2_MAX_UDP_PAYLOAD_SIZE);  // the client's first Initial
  for (const Bytes& p : pair.seen) EXPECT_LE(p.size(), NGTCP2_MAX_UDP_PAYLOAD_SIZE);

  const std::int64_t id = **pair.client->open_bidi_stream();
  pair.seen.clear();
  ASSERT_TRUE(pair.client->send(id, Bytes(300'000, 'r')).ok());
  ASSERT_TRUE(pair.client->finish(id).ok());
  bool fin = false;
  for (int i = 0; i < 1000 && !fin; ++i) {
    pair.pump();
    if (auto incoming = pair.server->take_incoming_stream()) {
      EXPECT_EQ(*incoming, id);
    }
    (void)drain(*pair.server, id, fin);
    if (!fin) pair.tick();
  }
  ASSERT_TRUE(fin);
  std::size_t largest = 0;
  for (const Bytes& p : pair.seen) largest = std::max(largest, p.size());
  EXPECT_EQ(largest, MAX_PACKET_SIZE);
}

TEST(QuicConnection, StreamStoppedByThePeerEndsTheWaitForItsAcknowledgement) {
  // The client stops reading the answer (STOP_SENDING) at some point of the
  // server's answering; the server's wait for the acknowledgement of its
  // finished send side then ends too, fin sent or not.
  struct Case {
    const char* name;
    std::size_t before_stop;  // answer bytes sent before the stop
    std::size_t after_stop;   // and after it
  };
  const Case cases[] = {
      {"before any answer", 0, 6},
      {"within the answer", 3, 3},
      {"after the whole answer, before the fin", 6, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair pair;
    pair.handshake();
    const std::int64_t id = **pair.client->open_bidi_stream();
    ASSERT_TRUE(pair.client->send(id, to_bytes("request")).ok());
    ASSERT_TRUE(pair.client->finish(id).ok());
    pair.pump();
    ASSERT_EQ(pair.server->take_incoming_stream(), id);
    bool fin = false;
    EXPECT_EQ(drain(*pair.server, id, fin), to_bytes("request"));
    EXPECT_TRUE(fin);

    if (c.before_stop > 0) {
      ASSERT_TRUE(pair.server->send(id, Bytes(c.before_stop, 'a')).ok());
    }
    pair.pump();
    ASSERT_EQ(ngtcp2_conn_shutdown_stream_read(pair.client->native(), id, 7), 0);
    pair.pump();
    // What the server sends from here on goes nowhere.
    if (c.after_stop > 0) (void)pair.server->send(id, Bytes(c.after_stop, 'a'));
    (void)pair.server->finish(id);
    pair.pump();
    EXPECT_TRUE(pair.server->stopped(id));
    EXPECT_TRUE(pair.server->acknowledged(id));
    EXPECT_TRUE(pair.server->established());
  }
}

TEST(QuicConnection, ApplicationCloseCarriesCodeAndReason) {
  Pair pair;
  pair.handshake();
  ASSERT_TRUE(pair.server->established());
  pair.server->close(0, "handler ended");
  pair.server->close(1, "a second close counts for nothing");
  pair.pump();
  EXPECT_EQ(pair.server->state(), Connection::State::Closing);
  EXPECT_EQ(pair.client->state(), Connection::State::Draining);
  const auto& info = pair.client->close_info();
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->by_peer);
  EXPECT_TRUE(info->application);
  EXPECT_EQ(info->code, 0u);
  EXPECT_EQ(info->reason, "handler ended");
  EXPECT_EQ(pair.client->failure().text(), "connection closed by peer with code 0: handler ended");
  EXPECT_EQ(pair.server->failure().text(), "connection closed");
  // Both ends forget the connection after the closing period.
  for (int i = 0; i < 10; ++i) pair.tick();
  EXPECT_EQ(pair.client->state(), Connection::State::Closed);
  EXPECT_EQ(pair.server->state(), Connection::State::Closed);
  EXPECT_EQ(pair.client->expiry(), NO_EXPIRY);
}

}  // namespace
}  // namespace pt::p2p::quic
