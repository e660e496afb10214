// What the pure checks of this process have accepted. A delivery pass or a
// running service restores its Thread again and again, and each restore
// replays the same membership log and checks the same Event history. Both
// checks read nothing but their input bytes, so their acceptance of some
// bytes stays true: a memo keeps it under a SHA-256 of a framed encoding of
// every byte the check reads, and a later check of identical bytes takes it
// from there. Only acceptances are kept; any other bytes, one changed byte
// anywhere included, are checked in full and refused as they always are.
// Both memos are bounded and safe to use from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_set>
#include <vector>

#include "common/bytes.h"
#include "common/result.h"
#include "membership/change.h"
#include "membership/event.h"
#include "membership/membership.h"
#include "membership/strict.h"

namespace pt {

// Memberships reached by log replays that passed, each under the digest of
// its Thread id, administrator and Changes. The digest of a log is chained
// Change by Change, so the digest of each of its prefixes comes on the way:
// a log that extends a remembered one (a commit more) starts from the
// remembered membership and checks only its new Changes.
class LogMemo {
 public:
  // A process acts on one Thread at a time, and a Thread's log only grows,
  // so each Thread needs one entry; 8 keep the logs a few actions read
  // beside it (an invitation's, a Welcome's) and the several Threads of the
  // self-tests. An entry holds at most MAX_MEMBERS keys: 8 hold about 33 KiB.
  static constexpr std::size_t CAPACITY = 8;

  explicit LogMemo(std::size_t capacity = CAPACITY);
  // The one memo of this process, never destroyed.
  static LogMemo& process();

  // genesis (thread, administrator), then apply_change of each Change in
  // order: the first refusal, or the membership after the last Change.
  Result<Membership> replay(const Bytes32& thread, const Bytes32& administrator,
                            std::span<const Change> changes, StrictKeys& known);

  // The most leading Changes of the log whose replay is remembered (0 for
  // genesis alone), or nothing.
  std::optional<std::size_t> remembered(const Bytes32& thread, const Bytes32& administrator,
                                        std::span<const Change> changes) const;
  std::size_t size() const;

 private:
  struct Entry {
    Bytes32 digest{};
    std::size_t length = 0;  // Changes after genesis
    Membership state;
    std::uint64_t used = 0;  // the least recently used entry goes first
  };
  struct Found {
    std::size_t length = 0;
    Membership state;
  };

  // The index of the entry of the longest prefix of the log whose digests
  // are `chain` (chain[k] after k Changes), or entries_.size() when none is
  // remembered; the caller holds the mutex.
  std::size_t longest(const std::vector<Bytes32>& chain) const;
  // A copy of that entry, marked as used.
  std::optional<Found> take(const std::vector<Bytes32>& chain);
  void remember(const Bytes32& digest, std::size_t length, const Membership& state);

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
  std::uint64_t clock_ = 0;
};

// Events that verify_event_strict accepted, each under the digest of its
// bytes and the Thread it was bound to. The rules over a whole history (no
// id twice, the total size) are the caller's and are cheap.
class EventMemo {
 public:
  // A history holds at most 256 Events and a process works on one Thread
  // at a time; 1024 hold a full history four times over in 32 KiB of
  // digests. The oldest digest goes first.
  static constexpr std::size_t CAPACITY = 1024;

  explicit EventMemo(std::size_t capacity = CAPACITY);
  static EventMemo& process();

  // verify_event_strict (event, thread, known); nothing to check for an
  // Event accepted before for the same Thread.
  Result<const char*> verify(const Event& event, const Bytes32& thread, StrictKeys& known);
  // What verify says of each of `events` in order, at least as far as the
  // first answer that is no acceptance. When PARALLEL_MIN_ITEMS or more of
  // them are not remembered, all of those are checked at once on a few
  // threads (for_each_index), their authors' keys first through `known`,
  // and every one accepted is remembered; otherwise they are verified one
  // by one up to the first answer that is no acceptance.
  std::vector<Result<const char*>> verify_all(std::span<const Event> events,
                                              const Bytes32& thread, StrictKeys& known);
  bool remembers(const Event& event, const Bytes32& thread) const;
  std::size_t size() const;

 private:
  struct DigestHash {
    std::size_t operator()(const Bytes32& digest) const;
  };

  // `digest` held from now on, the oldest dropped when full; the caller
  // holds the mutex.
  void remember(const Bytes32& digest);

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::unordered_set<Bytes32, DigestHash> accepted_;
  std::vector<Bytes32> order_;  // a ring: order_[next_] is the oldest once full
  std::size_t next_ = 0;
};

}  // namespace pt
