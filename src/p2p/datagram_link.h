// What a QUIC endpoint needs of the path to its peers: datagrams addressed by
// endpoint id, carried by one relay. The relay link implements it; tests may
// use an in-memory one.
//
// The relay link (relay_link.h) carries packets of 1 to MAX_RELAY_PACKET
// bytes (relay_protocol.h) and drops others; it calls its receiver and its
// on_online handlers on RelayLink::strand(), where an endpoint may run too.
#pragma once

#include <functional>

#include "common/bytes.h"
#include "p2p/endpoint_id.h"

namespace pt::p2p {

class DatagramLink {
 public:
  using Receiver = std::function<void(const EndpointId& from, ByteView packet)>;

  virtual ~DatagramLink() = default;

  // Queues one datagram for `to`. Never blocks; a full queue or a link that
  // is not online drops it (QUIC recovers).
  virtual void send(const EndpointId& to, ByteView packet) = 0;
  // Called on the link's executor for each datagram that arrives.
  virtual void set_receiver(Receiver receiver) = 0;
  // Whether the relay has accepted this endpoint on the current connection.
  virtual bool online() const = 0;
  // Calls `handler` on the link's executor once the link is online (at once,
  // posted, when it already is).
  virtual void on_online(std::function<void()> handler) = 0;
  // Stops the link for good: no more datagrams either way, no reconnect.
  virtual void close() = 0;
};

}  // namespace pt::p2p
