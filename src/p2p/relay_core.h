// The relay's forwarding core, without sockets: the links it holds, the id
// each has proven, and the frames waiting to be written on each. The server
// driver (relay_server.h) feeds it what it reads and writes what it queues.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "common/bytes.h"
#include "p2p/endpoint_id.h"
#include "p2p/relay_protocol.h"

namespace pt::p2p {

// One link of the relay, by the order it was opened (never reused).
struct LinkHandle {
  std::uint64_t value = 0;
  auto operator<=>(const LinkHandle&) const = default;
};

// Endpoints linked at once. A full Thread is 128 members with a serving and
// a delivering endpoint each, 256 links: this is sixteen such Threads, or
// hundreds of small ones. A quiet link holds a few kilobytes of the relay.
inline constexpr std::size_t RELAY_MAX_LINKS = 4096;

struct RelayLimits {
  // Frames and bytes waiting to be written on one link; a packet for a full
  // link is dropped.
  std::size_t queue_frames = 1024;
  std::size_t queue_bytes = 1 << 20;
  // Ids held at once; a new id past it is refused, a link proving an id
  // already held still replaces the old one.
  std::size_t links = RELAY_MAX_LINKS;
};

struct RelayStats {
  std::uint64_t forwarded = 0;
  std::uint64_t dropped_unknown = 0;  // no link holds the destination id
  std::uint64_t dropped_full = 0;     // the destination's queue was full
};

class RelayCore final : private LinkAdmission {
 public:
  // Sees each packet the relay passes on, as it is queued.
  using Observer =
      std::function<void(const EndpointId& from, const EndpointId& to, ByteView packet)>;

  explicit RelayCore(RelayLimits limits = {});
  ~RelayCore();
  RelayCore(const RelayCore&) = delete;
  RelayCore& operator=(const RelayCore&) = delete;

  void set_observer(Observer observer) { observer_ = std::move(observer); }

  // A new connection past its upgrade: its CHALLENGE is queued.
  LinkHandle open(const Bytes32& challenge);
  // Bytes read from the link's connection. A valid answer gives the link its
  // id, taking it from any link that held it before (that one is closed: a
  // reconnecting endpoint is never locked out by its own stale link). A
  // refused answer, or a new id when `links` ids are held, queues REFUSED; a
  // malformed frame drops the queue. Either way the link is then closing and
  // reads nothing more.
  void receive(LinkHandle link, ByteView data);
  // The connection is gone: the link and its id are forgotten.
  void close(LinkHandle link);

  // Links whose output or closing state changed since the last call.
  std::vector<LinkHandle> take_ready();
  // Swaps the bytes waiting on `link` into `out` (cleared first); an unknown
  // link gives nothing.
  void take_output(LinkHandle link, Bytes& out);
  // Gives back the storage `link` keeps beyond what it holds: its read buffer
  // past the frame begun, its queue's when empty. For a quiet link; says how
  // many bytes.
  std::size_t shed(LinkHandle link);
  // Whether the connection should be closed once its queued bytes are written.
  bool closing(LinkHandle link) const;
  std::optional<EndpointId> endpoint(LinkHandle link) const;
  std::size_t links() const { return links_.size(); }
  const RelayStats& stats() const { return stats_; }

 private:
  struct Link;
  struct IdHash {
    std::size_t operator()(const EndpointId& id) const;
  };

  bool admits(const EndpointId& id) const override;
  Link* find(LinkHandle link);
  static void drop_output(Link& link);
  void mark_ready(Link& link);
  void forward(Link& from, const EndpointId& to, ByteView packet);
  void claim(Link& link, const EndpointId& id);

  RelayLimits limits_;
  Observer observer_;
  std::uint64_t next_handle_ = 1;
  std::unordered_map<std::uint64_t, std::unique_ptr<Link>> links_;
  std::unordered_map<EndpointId, Link*, IdHash> by_id_;
  std::vector<LinkHandle> ready_;
  RelayStats stats_;
};

}  // namespace pt::p2p
