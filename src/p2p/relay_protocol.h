// The relay link protocol: what an endpoint and its relay say to each other on
// the one TCP (or TLS) connection between them. Sans-I/O: the sessions below
// take the bytes read from the connection and give the bytes to write; the
// Asio drivers (relay_link.h, relay_server.h) own the sockets.
//
// Opening. The endpoint sends an HTTP/1.1 request to the relay URL's path and
// query:
//
//   GET /?slot=3 HTTP/1.1
//   Host: relay.example
//   Connection: Upgrade
//   Upgrade: tavix-relay-link/1
//
// and the relay answers "HTTP/1.1 101 Switching Protocols" with the same
// Connection and Upgrade headers. From then on both sides speak frames.
//
// Frames. Every frame is
//
//   type (1 byte) | length (2 bytes, big-endian) | body (length bytes)
//
// and each direction admits its own types, each with a fixed body size or a
// bounded range:
//
//   type  name      direction         body
//   0x01  CHALLENGE relay -> endpoint 32 random bytes
//   0x02  ANSWER    endpoint -> relay endpoint id (32) | Ed25519 signature (64)
//   0x03  ACCEPTED  relay -> endpoint empty
//   0x04  REFUSED   relay -> endpoint empty; the relay then closes
//   0x05  SEND      endpoint -> relay destination id (32) | packet (1 to 65,503)
//   0x06  DELIVER   relay -> endpoint source id (32) | packet (1 to 65,503)
//   0x07  PING      endpoint -> relay empty
//   0x08  PONG      relay -> endpoint empty
//
// The signature of ANSWER is the endpoint's, over the label
// "TavixNet/RelayLinkChallenge/v1", one NUL byte and the 32 challenge bytes;
// the relay checks it against the id, which must be a valid Ed25519 point.
//
// Order. The relay sends CHALLENGE first and once; the endpoint answers with
// exactly one ANSWER; the relay replies ACCEPTED (the endpoint is online) or
// REFUSED. Only after ACCEPTED do SEND and DELIVER flow. Any other type, a
// length outside its bounds, or a frame out of this order ends the link; a
// header is judged before its body is buffered. The relay never looks inside
// a packet.
//
// Keepalive. Once online, an endpoint that has heard nothing for a while
// sends PING and the relay answers PONG, so that a front between them sees
// traffic and the endpoint learns when the link has silently died. Relays
// that predate these two types end the link on them, so the endpoint sends
// PING only when the upgrade answer carried the header
//
//   Tavix-Relay-Link-Ping: 1
//
// which such relays do not send. A relay answers several PINGs that arrive
// before its PONG is written with that one PONG.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "common/bytes.h"
#include "common/result.h"
#include "p2p/endpoint_id.h"

namespace pt::p2p {

inline constexpr std::string_view RELAY_LINK_UPGRADE = "tavix-relay-link/1";
inline constexpr std::string_view RELAY_LINK_CHALLENGE_LABEL = "TavixNet/RelayLinkChallenge/v1";
inline constexpr std::string_view RELAY_LINK_PING_HEADER = "Tavix-Relay-Link-Ping";

// An online endpoint that has read nothing from its relay for this long pings
// it: well below the 60 s after which nginx's proxy and common load balancers
// cut an idle connection, and rare enough to cost nothing (3 bytes each way).
inline constexpr std::chrono::seconds KEEPALIVE_INTERVAL{20};
// How long a PING may go unanswered, with nothing else read either, before
// the endpoint gives the link up and connects again. A live relay answers
// within a round trip.
inline constexpr std::chrono::seconds KEEPALIVE_TIMEOUT{10};

inline constexpr std::size_t FRAME_HEADER_SIZE = 3;
inline constexpr std::size_t MAX_FRAME_BODY = 0xFFFF;
inline constexpr std::size_t CHALLENGE_SIZE = 32;
inline constexpr std::size_t SIGNATURE_SIZE = 64;
inline constexpr std::size_t ANSWER_SIZE = 32 + SIGNATURE_SIZE;
// The largest packet a frame carries beside its 32-byte id.
inline constexpr std::size_t MAX_RELAY_PACKET = MAX_FRAME_BODY - 32;

enum class FrameType : std::uint8_t {
  Challenge = 0x01,
  Answer = 0x02,
  Accepted = 0x03,
  Refused = 0x04,
  Send = 0x05,
  Deliver = 0x06,
  Ping = 0x07,
  Pong = 0x08,
};

// Which side reads the frames: each admits only the types sent towards it.
enum class FrameDirection { ToRelay, ToEndpoint };

struct Frame {
  FrameType type;
  ByteView body;  // valid until the next push or shed()
};

// Splits a byte stream into frames. push() appends what was read; next()
// gives the next whole frame, nothing while one is incomplete, or the error
// of a malformed header (after which the stream is unusable). A caller that
// drains next() after each push keeps at most one partial frame beside the
// last read.
class FrameReader {
 public:
  explicit FrameReader(FrameDirection direction) : direction_(direction) {}

  void push(ByteView data);
  Result<std::optional<Frame>> next();
  // Bytes received but not yet given out as frames.
  std::size_t buffered() const { return buffer_.size() - start_; }
  // Bytes of storage held.
  std::size_t storage() const { return buffer_.capacity(); }
  // Gives back the storage beyond the bytes still buffered, and says how
  // much. Storage is kept from push to push: the owner sheds it once the
  // stream is quiet.
  std::size_t shed();

 private:
  FrameDirection direction_;
  Bytes buffer_;
  std::size_t start_ = 0;
};

// Frame writers: each appends one whole frame to `out`.
void write_frame(Bytes& out, FrameType type, ByteView body);
// SEND or DELIVER: the id, then the packet (1 to MAX_RELAY_PACKET bytes).
void write_packet_frame(Bytes& out, FrameType type, const EndpointId& id, ByteView packet);
inline std::size_t packet_frame_size(std::size_t packet) {
  return FRAME_HEADER_SIZE + 32 + packet;
}

// The bytes an endpoint signs to answer `challenge`.
Bytes challenge_message(ByteView challenge);

// The endpoint's side of one connection, from the first byte after the
// upgrade answer. push() takes what was read; next() gives the events in
// order (a PONG gives none). It fails on a malformed or misplaced frame and
// on REFUSED; the connection is then to be closed.
class EndpointSession {
 public:
  enum class State { AwaitChallenge, AwaitVerdict, Online };
  struct Event {
    enum class Kind { Online, Packet } kind;
    EndpointId from{};  // the sender of a packet
    ByteView packet{};  // valid until the next push
  };

  // `seed` is the endpoint's Ed25519 seed, `id` its public key.
  EndpointSession(const Bytes32& seed, const EndpointId& id)
      : seed_(seed), id_(id), reader_(FrameDirection::ToEndpoint) {}
  ~EndpointSession();
  EndpointSession(const EndpointSession&) = delete;
  EndpointSession& operator=(const EndpointSession&) = delete;

  void push(ByteView data) { reader_.push(data); }
  // The next event, or nothing until more bytes arrive. The ANSWER to the
  // challenge is appended to `out`. After a failure every call fails.
  Result<std::optional<Event>> next(Bytes& out);
  State state() const { return state_; }
  bool online() const { return state_ == State::Online; }

 private:
  Bytes32 seed_;
  EndpointId id_;
  FrameReader reader_;
  State state_ = State::AwaitChallenge;
  bool failed_ = false;
};

// When an online endpoint pings its relay, and when it gives the link up.
// The driver reports each read and, at wake(), asks what is due; the times
// are the caller's, so that tests drive it on a clock of their own.
class LinkKeepalive {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Due { Nothing, Ping, Dead };

  LinkKeepalive(Clock::time_point now, Clock::duration interval = KEEPALIVE_INTERVAL,
                Clock::duration timeout = KEEPALIVE_TIMEOUT)
      : interval_(interval), timeout_(timeout), heard_(now) {}

  // Bytes arrived from the relay.
  void heard(Clock::time_point now) {
    heard_ = now;
    pinged_ = false;
  }
  // A PING once `interval` has passed since the last read; the end of the
  // link once `timeout` has passed since that PING with nothing read.
  Due poll(Clock::time_point now);
  // When to poll next: nothing falls due before, whatever is heard meanwhile
  // (an answer to a PING makes the next one due an interval after it, which
  // may come before the timeout).
  Clock::time_point wake() const {
    return pinged_ ? ping_ + std::min(timeout_, interval_) : heard_ + interval_;
  }

 private:
  Clock::duration interval_;
  Clock::duration timeout_;
  Clock::time_point heard_;
  Clock::time_point ping_{};
  bool pinged_ = false;
};

// Whether the relay has room for a proven id (its bound on links).
class LinkAdmission {
 public:
  virtual bool admits(const EndpointId& id) const = 0;

 protected:
  ~LinkAdmission() = default;
};

// The relay's side of one connection: it opens with a challenge and takes the
// answer; forwarding what follows, and answering a PING, is the caller's
// (RelayCore).
class RelaySession {
 public:
  enum class State { AwaitAnswer, Online, Refused };
  struct Event {
    enum class Kind { Accepted, Send, Ping } kind;
    EndpointId id{};    // the proven id, or the destination of a packet
    ByteView packet{};  // valid until the next push or shed()
  };

  // `admission`, when given, must outlive the session.
  explicit RelaySession(const Bytes32& challenge, const LinkAdmission* admission = nullptr)
      : challenge_(challenge), admission_(admission), reader_(FrameDirection::ToRelay) {}

  // The CHALLENGE frame, written first.
  void start(Bytes& out) const;
  void push(ByteView data) { reader_.push(data); }
  // Gives back the read storage beyond what is buffered; the bytes given back.
  std::size_t shed() { return reader_.shed(); }
  // The next event, or nothing until more bytes arrive. A valid ANSWER gives
  // Accepted (and ACCEPTED goes to `out`); a bad one writes REFUSED and fails
  // with "relay link answer refused", and a valid one that `admission` has no
  // room for writes REFUSED and fails with "relay link capacity". A malformed
  // or misplaced frame fails too; after a failure the session reads nothing
  // more.
  Result<std::optional<Event>> next(Bytes& out);
  State state() const { return state_; }
  // The id the endpoint proved, once online.
  const EndpointId& endpoint() const { return endpoint_; }

 private:
  Bytes32 challenge_;
  const LinkAdmission* admission_;
  FrameReader reader_;
  State state_ = State::AwaitAnswer;
  bool failed_ = false;
  EndpointId endpoint_{};
};

}  // namespace pt::p2p
