/*
 * Keeps each link's session, output queue and ready flag, keyed by handle, and an index from each
 * proven endpoint id to the link holding it. The driver calls open, then passes the bytes it reads
 * to receive. receive steps the session, claims ids, answers pings and forwards packets into the
 * destination link's queue. A link whose output or closing state changes is listed in ready_ once
 * until take_ready, and take_output hands over its bytes. close forgets the link and its id entry.
 */
#include "p2p/relay_core.h"

#include <cstring>

namespace pt::p2p {

// by_id_ keeps raw pointers to links owned through unique_ptr in links_, so a link's address stays
// fixed when links_ rehashes.
struct RelayCore::Link {
  Link(LinkHandle h, const Bytes32& challenge, const LinkAdmission& admission)
      : handle(h), session(std::in_place, challenge, &admission) {}

  LinkHandle handle;
  // Gone once the link is closing: it reads nothing more.
  std::optional<RelaySession> session;
  Bytes out;
  // Frames in out since the last take_output, checked against queue_frames in forward.
  std::size_t out_frames = 0;
  // True only while by_id_ maps this link's endpoint to it; every path that erases from by_id_
  // checks this first.
  bool holds_id = false;
  bool closing = false;
  // Keeps a link from being pushed into ready_ twice before take_ready clears the flag.
  bool ready = false;
  bool pong_queued = false;  // a PONG waits in `out`
};

std::size_t RelayCore::IdHash::operator()(const EndpointId& id) const {
  // Ids are public keys: their first bytes are as good as any hash of them.
  std::size_t h = 0;
  std::memcpy(&h, id.key.data(), sizeof h);
  return h;
}

RelayCore::RelayCore(RelayLimits limits) : limits_(limits) {}
RelayCore::~RelayCore() = default;

// Room for a new id, or the id is held already (its link is replaced).
bool RelayCore::admits(const EndpointId& id) const {
  // Consulted through the LinkAdmission given to each session. A held id passes even at the limit,
  // because claim moves it to the new link rather than adding one.
  return by_id_.size() < limits_.links || by_id_.contains(id);
}

void RelayCore::drop_output(Link& link) {
  // Swapping with an empty vector gives back the capacity too, not only the contents.
  Bytes().swap(link.out);
  link.out_frames = 0;
}

RelayCore::Link* RelayCore::find(LinkHandle link) {
  const auto it = links_.find(link.value);
  return it == links_.end() ? nullptr : it->second.get();
}

void RelayCore::mark_ready(Link& link) {
  if (link.ready) return;
  link.ready = true;
  ready_.push_back(link.handle);
}

LinkHandle RelayCore::open(const Bytes32& challenge) {
  const LinkHandle handle{next_handle_++};
  auto link = std::make_unique<Link>(handle, challenge, static_cast<const LinkAdmission&>(*this));
  // The CHALLENGE written by start counts as the first queued frame.
  link->session->start(link->out);
  link->out_frames = 1;
  mark_ready(*link);
  links_.emplace(handle.value, std::move(link));
  return handle;
}

void RelayCore::claim(Link& link, const EndpointId& id) {
  const auto [it, inserted] = by_id_.try_emplace(id, &link);
  if (!inserted) {
    // The old link gives up the id and closes with its queue dropped; marking it ready lets the
    // driver see that it is closing.
    Link& stale = *it->second;
    stale.holds_id = false;
    stale.closing = true;
    stale.session.reset();
    drop_output(stale);
    mark_ready(stale);
    it->second = &link;
  }
  link.holds_id = true;
}

void RelayCore::forward(Link& from, const EndpointId& to, ByteView packet) {
  const auto it = by_id_.find(to);
  if (it == by_id_.end()) {
    ++stats_.dropped_unknown;
    return;
  }
  Link& dest = *it->second;
  // Example: with the default 1 MiB, a queue already holding 1,048,000 bytes refuses any packet
  // whose frame is over 576 bytes.
  if (dest.out_frames >= limits_.queue_frames ||
      dest.out.size() + packet_frame_size(packet.size()) > limits_.queue_bytes) {
    ++stats_.dropped_full;
    return;
  }
  // from still has its session, since receive returned early for a closing link.
  const EndpointId& source = from.session->endpoint();
  write_packet_frame(dest.out, FrameType::Deliver, source, packet);
  ++dest.out_frames;
  ++stats_.forwarded;
  if (observer_) observer_(source, to, packet);
  mark_ready(dest);
}

void RelayCore::receive(LinkHandle handle, ByteView data) {
  Link* link = find(handle);
  if (link == nullptr || link->closing) return;
  RelaySession& session = *link->session;
  session.push(data);
  for (;;) {
    // A longer out after next means the session wrote one frame, counted here.
    const std::size_t before = link->out.size();
    auto event = session.next(link->out);
    if (link->out.size() != before) {
      ++link->out_frames;
      mark_ready(*link);
    }
    if (!event) {
      // Only a refusal keeps the queue, so that the REFUSED frame still reaches the peer; any
      // other failure drops everything queued.
      if (session.state() != RelaySession::State::Refused) drop_output(*link);
      if (link->holds_id) by_id_.erase(session.endpoint());
      link->holds_id = false;
      link->closing = true;
      link->session.reset();
      mark_ready(*link);
      return;
    }
    if (!*event) return;
    if ((*event)->kind == RelaySession::Event::Kind::Accepted) {
      claim(*link, (*event)->id);
    } else if ((*event)->kind == RelaySession::Event::Kind::Ping) {
      // One waiting PONG answers every PING before it is written, so that
      // an endpoint that pings without reading grows nothing here.
      if (!link->pong_queued) {
        write_frame(link->out, FrameType::Pong, {});
        ++link->out_frames;
        link->pong_queued = true;
        mark_ready(*link);
      }
    } else {
      forward(*link, (*event)->id, (*event)->packet);
    }
  }
}

void RelayCore::close(LinkHandle handle) {
  Link* link = find(handle);
  if (link == nullptr) return;
  // A closing link has no session, but it never holds an id either, so the session is read here
  // only while it exists.
  if (link->holds_id) by_id_.erase(link->session->endpoint());
  links_.erase(handle.value);
}

std::vector<LinkHandle> RelayCore::take_ready() {
  std::vector<LinkHandle> ready;
  ready.swap(ready_);
  for (LinkHandle handle : ready) {
    // ready_ may hold handles closed since they were listed; those are no longer found and stay in
    // the returned list, where take_output gives nothing for them.
    if (Link* link = find(handle)) link->ready = false;
  }
  return ready;
}

void RelayCore::take_output(LinkHandle handle, Bytes& out) {
  out.clear();
  Link* link = find(handle);
  if (link == nullptr) return;
  out.swap(link->out);
  link->out_frames = 0;
  // The queue has been handed over, so the next PING needs a PONG of its own.
  link->pong_queued = false;
}

std::size_t RelayCore::shed(LinkHandle handle) {
  Link* link = find(handle);
  if (link == nullptr) return 0;
  std::size_t freed = link->session ? link->session->shed() : 0;
  if (link->out.empty()) {
    // Only an empty queue gives back its capacity; a nonempty one still holds bytes to write.
    freed += link->out.capacity();
    Bytes().swap(link->out);
  }
  return freed;
}

bool RelayCore::closing(LinkHandle handle) const {
  const auto it = links_.find(handle.value);
  return it != links_.end() && it->second->closing;
}

std::optional<EndpointId> RelayCore::endpoint(LinkHandle handle) const {
  const auto it = links_.find(handle.value);
  if (it == links_.end() || !it->second->holds_id) return std::nullopt;
  return it->second->session->endpoint();
}

}  // namespace pt::p2p
