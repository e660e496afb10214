/*
 * The relay link protocol's sans-I/O side: FrameReader turns read bytes into frames, the writers
 * append frames to an output buffer, and the two sessions run the opening handshake over a reader
 * of their own. Each session pulls frames through session_frame, which latches the first failure
 * so every later call fails too. EndpointSession signs the CHALLENGE and appends its ANSWER to
 * `out`; RelaySession verifies that ANSWER and appends ACCEPTED or REFUSED. LinkKeepalive only
 * compares times the caller passes in and does no I/O.
 */
#include "p2p/relay_protocol.h"

#include <algorithm>
#include <cstring>

#include "common/crypto.h"

namespace pt::p2p {
namespace {

// Inclusive bounds on a body's length, compared against the 16-bit length in the header.
struct BodyBounds {
  std::size_t min;
  std::size_t max;
};

// The body sizes a type admits in a direction; nothing for a type that does
// not travel that way.
std::optional<BodyBounds> bounds_of(FrameDirection direction, std::uint8_t type) {
  // A reader bound for the relay admits only ANSWER, SEND and PING; a type meant for the other
  // direction gets nothing here, so next() fails on the header alone.
  if (direction == FrameDirection::ToRelay) {
    switch (static_cast<FrameType>(type)) {
      case FrameType::Answer:
        return BodyBounds{ANSWER_SIZE, ANSWER_SIZE};
      case FrameType::Send:
        // The 32-byte destination id plus at least one packet byte, so a SEND carrying an id and
        // no packet is refused.
        return BodyBounds{32 + 1, MAX_FRAME_BODY};
      case FrameType::Ping:
        return BodyBounds{0, 0};
      default:
        return std::nullopt;
    }
  }
  switch (static_cast<FrameType>(type)) {
    case FrameType::Challenge:
      return BodyBounds{CHALLENGE_SIZE, CHALLENGE_SIZE};
    case FrameType::Accepted:
    case FrameType::Refused:
    case FrameType::Pong:
      return BodyBounds{0, 0};
    case FrameType::Deliver:
      return BodyBounds{32 + 1, MAX_FRAME_BODY};
    default:
      return std::nullopt;
  }
}

// Reads the first 32 bytes of `body`; each type it is used on (ANSWER, SEND, DELIVER) has a
// minimum body length above 32, so those bytes are always there.
EndpointId id_at(ByteView body) {
  EndpointId id;
  std::memcpy(id.key.data(), body.data(), id.key.size());
  return id;
}

Error out_of_order() { return Error::other("relay link frame out of order"); }

// The reader's next frame for a session; any failure, the reader's or a
// session's before, fails this and every later call.
Result<std::optional<Frame>> session_frame(FrameReader& reader, bool& failed) {
  // Once failed, the reader is never touched again, even if more bytes were pushed.
  if (failed) return Error::other("relay link closed");
  auto frame = reader.next();
  // Only an error latches the failure; an empty optional just means the frame is incomplete.
  if (!frame) failed = true;
  return frame;
}

}  // namespace

void FrameReader::push(ByteView data) {
  // An empty push leaves the buffer untouched, so views into the last frame stay valid.
  if (data.empty()) return;
  // Drop what was handed out before; the views of the last frame end here.
  if (start_ > 0) {
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_));
    start_ = 0;
  }
  buffer_.insert(buffer_.end(), data.begin(), data.end());
}

std::size_t FrameReader::shed() {
  // Capacity is measured before and after, and the difference is what is returned.
  const std::size_t held = buffer_.capacity();
  // Nothing to give back when no frame has been consumed and the buffer is already full to
  // capacity.
  if (start_ == 0 && buffer_.size() == held) return 0;
  // A fresh vector holding only the unconsumed bytes; swapping it in frees the old storage and
  // invalidates every frame view handed out earlier.
  Bytes kept(buffer_.begin() + static_cast<std::ptrdiff_t>(start_), buffer_.end());
  buffer_.swap(kept);
  start_ = 0;
  return held - buffer_.capacity();
}

Result<std::optional<Frame>> FrameReader::next() {
  const std::size_t available = buffer_.size() - start_;
  // Not even a header yet: an empty optional, not an error.
  if (available < FRAME_HEADER_SIZE) return std::optional<Frame>();
  const std::uint8_t* header = buffer_.data() + start_;
  const auto bounds = bounds_of(direction_, header[0]);
  if (!bounds) return Error::other("relay link frame type");
  // Big-endian length: a header of 06 01 00 gives 0x0100, which is 256 body bytes.
  const std::size_t length = (std::size_t{header[1]} << 8) | header[2];
  if (length < bounds->min || length > bounds->max) {
    return Error::other("relay link frame length");
  }
  // The header was judged first, so a bad length fails before its body is waited for; a good
  // header with a partial body waits.
  if (available < FRAME_HEADER_SIZE + length) return std::optional<Frame>();
  Frame frame{static_cast<FrameType>(header[0]), ByteView(header + FRAME_HEADER_SIZE, length)};
  // The frame is consumed by moving start_ forward instead of erasing, so its body view stays
  // valid until the next push or shed().
  start_ += FRAME_HEADER_SIZE + length;
  return std::optional<Frame>(frame);
}

void write_frame(Bytes& out, FrameType type, ByteView body) {
  out.push_back(static_cast<std::uint8_t>(type));
  // High byte, then low byte; only the low 16 bits of the size are written.
  out.push_back(static_cast<std::uint8_t>(body.size() >> 8));
  out.push_back(static_cast<std::uint8_t>(body.size()));
  append(out, body);
}

void write_packet_frame(Bytes& out, FrameType type, const EndpointId& id, ByteView packet) {
  // The id counts toward the length: a packet of MAX_RELAY_PACKET bytes gives 32 + 65,503 =
  // 65,535.
  const std::size_t length = 32 + packet.size();
  out.push_back(static_cast<std::uint8_t>(type));
  out.push_back(static_cast<std::uint8_t>(length >> 8));
  out.push_back(static_cast<std::uint8_t>(length));
  append(out, id.key);
  append(out, packet);
}

Bytes challenge_message(ByteView challenge) {
  // The sized construction zero-fills, and the byte between label and challenge is never written,
  // so it stays the NUL separator.
  Bytes message(RELAY_LINK_CHALLENGE_LABEL.size() + 1 + challenge.size());
  std::memcpy(message.data(), RELAY_LINK_CHALLENGE_LABEL.data(), RELAY_LINK_CHALLENGE_LABEL.size());
  std::memcpy(message.data() + RELAY_LINK_CHALLENGE_LABEL.size() + 1, challenge.data(),
              challenge.size());
  return message;
}

// Wipes the seed so the secret does not stay in freed memory.
EndpointSession::~EndpointSession() { crypto::wipe(seed_); }

Result<std::optional<EndpointSession::Event>> EndpointSession::next(Bytes& out) {
  // Looping lets a CHALLENGE or a PONG, neither of which is an event, be consumed without
  // returning to the caller.
  for (;;) {
    auto frame = session_frame(reader_, failed_);
    if (!frame) return std::move(frame).error();
    if (!*frame) return std::optional<Event>();
    const Frame& f = **frame;
    switch (state_) {
      case State::AwaitChallenge: {
        // Every break falls through to the out-of-order failure below the switch.
        if (f.type != FrameType::Challenge) break;
        auto signature = crypto::ed25519_sign(seed_, challenge_message(f.body));
        if (!signature) {
          failed_ = true;
          return std::move(signature).error();
        }
        Bytes body;
        body.reserve(ANSWER_SIZE);
        append(body, id_.key);
        append(body, *signature);
        write_frame(out, FrameType::Answer, body);
        state_ = State::AwaitVerdict;
        // No event for the ANSWER: the loop reads on, so an ACCEPTED that arrived in the same read
        // is reported by this same call.
        continue;
      }
      case State::AwaitVerdict:
        if (f.type == FrameType::Accepted) {
          state_ = State::Online;
          return std::optional<Event>(Event{Event::Kind::Online});
        }
        if (f.type == FrameType::Refused) {
          failed_ = true;
          return Error::other("relay refused the endpoint");
        }
        break;
      case State::Online:
        if (f.type == FrameType::Pong) continue;
        if (f.type != FrameType::Deliver) break;
        // The source id and a packet view into the reader's buffer, valid until the next push.
        return std::optional<Event>(
            Event{Event::Kind::Packet, id_at(f.body), f.body.subspan(32)});
    }
    failed_ = true;
    return out_of_order();
  }
}

LinkKeepalive::Due LinkKeepalive::poll(Clock::time_point now) {
  // With interval 20 s and timeout 10 s and a last read at 0: poll(20 s) gives Ping, poll(29 s)
  // gives Nothing, poll(30 s) gives Dead unless heard() came in between.
  if (pinged_) return now < ping_ + timeout_ ? Due::Nothing : Due::Dead;
  if (now < heard_ + interval_) return Due::Nothing;
  pinged_ = true;
  ping_ = now;
  return Due::Ping;
}

void RelaySession::start(Bytes& out) const { write_frame(out, FrameType::Challenge, challenge_); }

Result<std::optional<RelaySession::Event>> RelaySession::next(Bytes& out) {
  auto frame = session_frame(reader_, failed_);
  if (!frame) return std::move(frame).error();
  if (!*frame) return std::optional<Event>();
  const Frame& f = **frame;
  // The ANSWER is taken only while awaiting it, so a second ANSWER falls to the out-of-order
  // failure.
  if (state_ == State::AwaitAnswer && f.type == FrameType::Answer) {
    const EndpointId id = id_at(f.body);
    const ByteView signature = f.body.subspan(32);
    const bool proven = is_valid_endpoint_key(id.key) &&
                        crypto::ed25519_verify(id.key, challenge_message(challenge_), signature);
    // Admission is asked only for a proven id, which is why the error text says capacity only when
    // the proof held.
    if (!proven || (admission_ != nullptr && !admission_->admits(id))) {
      write_frame(out, FrameType::Refused, {});
      state_ = State::Refused;
      failed_ = true;
      return Error::other(proven ? "relay link capacity" : "relay link answer refused");
    }
    endpoint_ = id;
    state_ = State::Online;
    write_frame(out, FrameType::Accepted, {});
    return std::optional<Event>(Event{Event::Kind::Accepted, id});
  }
  // For SEND the id is the destination, not the sender; the sender is endpoint().
  if (state_ == State::Online && f.type == FrameType::Send) {
    return std::optional<Event>(Event{Event::Kind::Send, id_at(f.body), f.body.subspan(32)});
  }
  if (state_ == State::Online && f.type == FrameType::Ping) {
    return std::optional<Event>(Event{Event::Kind::Ping});
  }
  // Anything else fails, including SEND or PING before ACCEPTED and any frame after REFUSED.
  failed_ = true;
  return out_of_order();
}

}  // namespace pt::p2p
