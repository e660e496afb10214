// Relay link frames in both directions. The first byte chooses what reads the
// rest, and in how large pieces it arrives:
//   mode & 3 == 0: the frame readers of both directions; each frame they give
//                  must write back to exactly the bytes it came from;
//   mode & 3 == 1: an endpoint's session, as bytes from a relay;
//   mode & 3 == 2: the relay's core, as bytes from a new link;
//   mode & 3 == 3: the same after a valid answer, so that sends are read.
// In the core a second, proper link receives what is forwarded to it (a link
// may also address its own id); queues are small so that the bound is
// reached too. However many PINGs the fuzzed link
// sends without reading, at most one PONG waits for it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "common/crypto.h"
#include "p2p/relay_core.h"
#include "p2p/relay_protocol.h"

namespace {

using namespace pt;
using namespace pt::p2p;

Bytes32 filled(std::uint8_t value) {
  Bytes32 out{};
  out.fill(value);
  return out;
}

void check(bool condition) {
  if (!condition) std::abort();
}

template <class F>
void in_pieces(ByteView data, std::size_t piece, F&& take) {
  for (std::size_t at = 0; at < data.size(); at += piece) {
    take(data.subspan(at, std::min(piece, data.size() - at)));
  }
}

void readers(ByteView data, std::size_t piece) {
  for (FrameDirection direction : {FrameDirection::ToRelay, FrameDirection::ToEndpoint}) {
    FrameReader reader(direction);
    std::size_t consumed = 0;
    bool failed = false;
    in_pieces(data, piece, [&](ByteView part) {
      if (failed) return;
      reader.push(part);
      for (;;) {
        auto frame = reader.next();
        if (!frame) {
          failed = true;
          return;
        }
        if (!*frame) return;
        Bytes again;
        write_frame(again, (*frame)->type, (*frame)->body);
        check(consumed + again.size() <= data.size());
        check(std::memcmp(again.data(), data.data() + consumed, again.size()) == 0);
        consumed += again.size();
      }
    });
    if (!failed) check(consumed + reader.buffered() == data.size());
  }
}

void endpoint(ByteView data, std::size_t piece) {
  static const Bytes32 seed = filled(1);
  static const EndpointId id{crypto::ed25519_public(seed).take()};
  EndpointSession session(seed, id);
  Bytes out;
  bool failed = false;
  in_pieces(data, piece, [&](ByteView part) {
    if (failed) return;
    session.push(part);
    for (;;) {
      auto event = session.next(out);
      if (!event) {
        failed = true;
        return;
      }
      if (!*event) return;
      if ((*event)->kind == EndpointSession::Event::Kind::Packet) {
        check(!(*event)->packet.empty() && (*event)->packet.size() <= MAX_RELAY_PACKET);
        check(session.online());
      }
    }
  });
  // At most one answer was written.
  check(out.empty() || out.size() == FRAME_HEADER_SIZE + ANSWER_SIZE);
}

Bytes answer_for(const Bytes32& seed, const Bytes32& challenge) {
  const EndpointId id{crypto::ed25519_public(seed).take()};
  Bytes body(id.key.begin(), id.key.end());
  append(body, crypto::ed25519_sign(seed, challenge_message(challenge)).take());
  Bytes frame;
  write_frame(frame, FrameType::Answer, body);
  return frame;
}

// How many frames of each type wait on `link`; they must all read as frames
// towards an endpoint.
struct Queued {
  std::uint64_t deliver = 0;
  std::uint64_t pong = 0;
};

Queued queued_frames(RelayCore& core, LinkHandle link) {
  Bytes queued;
  core.take_output(link, queued);
  FrameReader reader(FrameDirection::ToEndpoint);
  reader.push(queued);
  Queued count;
  for (;;) {
    auto frame = reader.next();
    check(frame.ok());
    if (!*frame) break;
    if ((*frame)->type == FrameType::Deliver) ++count.deliver;
    if ((*frame)->type == FrameType::Pong) ++count.pong;
  }
  check(reader.buffered() == 0);
  return count;
}

void relay(ByteView data, std::size_t piece, bool answered) {
  RelayCore core(RelayLimits{.queue_frames = 8, .queue_bytes = 4096});
  // The fuzzed link may address the proper link or, once answered, itself.
  static const EndpointId peer_id{crypto::ed25519_public(filled(1)).take()};
  std::uint64_t to_peer = 0;
  std::uint64_t to_self = 0;
  core.set_observer([&](const EndpointId&, const EndpointId& to, ByteView packet) {
    check(!packet.empty() && packet.size() <= MAX_RELAY_PACKET);
    ++(to == peer_id ? to_peer : to_self);
  });
  // The proper link: key 1, so that a fuzzed send can address it.
  static const Bytes peer_answer = answer_for(filled(1), filled(0x10));
  static const Bytes link_answer = answer_for(filled(2), filled(0x20));
  const LinkHandle peer = core.open(filled(0x10));
  core.receive(peer, peer_answer);
  check(core.endpoint(peer) == peer_id);

  const LinkHandle link = core.open(filled(0x20));
  if (answered) core.receive(link, link_answer);
  in_pieces(data, piece, [&](ByteView part) { core.receive(link, part); });
  core.take_ready();

  // Whatever reached the proper link reads back as its own session would;
  // what the fuzzed link sent itself is gone if it failed afterwards.
  const Queued at_peer = queued_frames(core, peer);
  check(at_peer.deliver == to_peer && at_peer.deliver <= 8);
  check(core.stats().forwarded == to_peer + to_self);
  const Queued at_link = queued_frames(core, link);
  check(at_link.deliver <= to_self && at_link.deliver <= 8);
  check(at_link.pong <= 1);
  core.close(link);
  core.close(peer);
  check(core.links() == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t mode = data[0];
  const ByteView rest(data + 1, size - 1);
  const std::size_t piece = 1 + static_cast<std::size_t>(mode >> 2) * 61;
  switch (mode & 3) {
    case 0:
      readers(rest, piece);
      break;
    case 1:
      endpoint(rest, piece);
      break;
    default:
      relay(rest, piece, (mode & 3) == 3);
      break;
  }
  return 0;
}
