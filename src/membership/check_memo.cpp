#include "membership/check_memo.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "common/crypto.h"
#include "common/parallel.h"

namespace pt {
namespace {

// Each framed input opens with its own tag, and every field of variable
// length carries its length, so two different inputs never frame alike.
constexpr std::uint8_t GENESIS_TAG = 0;
constexpr std::uint8_t CHANGE_TAG = 1;
constexpr std::uint8_t EVENT_TAG = 2;

void append_sized(Bytes& out, ByteView bytes) {
  put_u64_be(out, bytes.size());
  append(out, bytes);
}

// chain[0] frames the Thread id and the administrator; chain[k] the digest
// before it and every field of Change k, which apply_change reads.
std::vector<Bytes32> log_chain(const Bytes32& thread, const Bytes32& administrator,
                               std::span<const Change> changes) {
  std::vector<Bytes32> chain;
  chain.reserve(changes.size() + 1);
  Bytes frame;
  frame.push_back(GENESIS_TAG);
  append(frame, thread);
  append(frame, administrator);
  chain.push_back(crypto::sha256(frame));
  for (const Change& change : changes) {
    frame.clear();
    frame.push_back(CHANGE_TAG);
    append(frame, chain.back());
    append(frame, change.thread);
    append(frame, change.previous);
    put_u64_be(frame, change.revision);
    frame.push_back(static_cast<std::uint8_t>(change.action));
    append(frame, change.member);
    append_sized(frame, change.signature);
    append_sized(frame, change.consent);
    chain.push_back(crypto::sha256(frame));
  }
  return chain;
}

// The expected Thread and every field of the Event.
Bytes32 event_digest(const Event& event, const Bytes32& thread) {
  Bytes frame;
  frame.reserve(1 + 4 * 32 + 3 * 8 + 32 * event.parents.size() + event.payload.size() +
                event.signature.size());
  frame.push_back(EVENT_TAG);
  append(frame, thread);
  append(frame, event.id);
  append(frame, event.thread);
  append(frame, event.author);
  put_u64_be(frame, event.parents.size());
  for (const Bytes32& parent : event.parents) append(frame, parent);
  append_sized(frame, event.payload);
  append_sized(frame, event.signature);
  return crypto::sha256(frame);
}

}  // namespace

LogMemo::LogMemo(std::size_t capacity) : capacity_(capacity) { entries_.reserve(capacity); }

LogMemo& LogMemo::process() {
  static LogMemo* const memo = new LogMemo;  // outlives every thread that may still use it
  return *memo;
}

Result<Membership> LogMemo::replay(const Bytes32& thread, const Bytes32& administrator,
                                   std::span<const Change> changes, StrictKeys& known) {
  const std::vector<Bytes32> chain = log_chain(thread, administrator, changes);
  std::optional<Found> found = take(chain);
  Membership state;
  std::size_t from = 0;
  if (found) {
    state = std::move(found->state);
    from = found->length;
  } else {
    PT_ASSIGN_OR_RETURN(state, genesis(thread, administrator, known));
  }
  const std::span<const Change> unchecked = changes.subspan(from);
  if (unchecked.size() < PARALLEL_MIN_ITEMS) {
    // The usual case, a Change or two after a remembered log: one by one.
    for (const Change& change : unchecked) {
      PT_ASSIGN_OR_RETURN(state, apply_change(state, change, known));
    }
  } else {
    // Every signature of the new Changes is checked first, at once on a few
    // threads; the walk then takes each verdict where it comes, so that the
    // first refusal is the one the walk alone would meet.
    const std::vector<ChangeVerdicts> verdicts = change_verdicts(administrator, unchecked, known);
    for (std::size_t k = 0; k < unchecked.size(); ++k) {
      PT_ASSIGN_OR_RETURN(state, apply_change(state, unchecked[k], known, verdicts[k]));
    }
  }
  if (!found || from != changes.size()) remember(chain.back(), changes.size(), state);
  return state;
}

std::optional<std::size_t> LogMemo::remembered(const Bytes32& thread,
                                               const Bytes32& administrator,
                                               std::span<const Change> changes) const {
  const std::vector<Bytes32> chain = log_chain(thread, administrator, changes);
  std::lock_guard lock(mutex_);
  const std::size_t best = longest(chain);
  if (best == entries_.size()) return std::nullopt;
  return entries_[best].length;
}

std::size_t LogMemo::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

std::size_t LogMemo::longest(const std::vector<Bytes32>& chain) const {
  std::size_t best = entries_.size();
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    const Entry& e = entries_[i];
    if (e.length < chain.size() && e.digest == chain[e.length] &&
        (best == entries_.size() || e.length > entries_[best].length)) {
      best = i;
    }
  }
  return best;
}

std::optional<LogMemo::Found> LogMemo::take(const std::vector<Bytes32>& chain) {
  std::lock_guard lock(mutex_);
  const std::size_t best = longest(chain);
  if (best == entries_.size()) return std::nullopt;
  Entry& e = entries_[best];
  e.used = ++clock_;
  return Found{e.length, e.state};
}

void LogMemo::remember(const Bytes32& digest, std::size_t length, const Membership& state) {
  std::lock_guard lock(mutex_);
  if (capacity_ == 0) return;
  for (Entry& e : entries_) {
    if (e.length == length && e.digest == digest) {  // another thread came first
      e.used = ++clock_;
      return;
    }
  }
  Entry entry{digest, length, state, ++clock_};
  if (entries_.size() < capacity_) {
    entries_.push_back(std::move(entry));
    return;
  }
  auto oldest = std::min_element(entries_.begin(), entries_.end(),
                                 [](const Entry& a, const Entry& b) { return a.used < b.used; });
  *oldest = std::move(entry);
}

std::size_t EventMemo::DigestHash::operator()(const Bytes32& digest) const {
  std::size_t h = 0;
  std::memcpy(&h, digest.data(), sizeof h);  // a SHA-256 digest: any bytes of it will do
  return h;
}

EventMemo::EventMemo(std::size_t capacity) : capacity_(capacity) {
  accepted_.reserve(capacity);
  order_.reserve(capacity);
}

EventMemo& EventMemo::process() {
  static EventMemo* const memo = new EventMemo;
  return *memo;
}

Result<const char*> EventMemo::verify(const Event& event, const Bytes32& thread,
                                      StrictKeys& known) {
  const Bytes32 digest = event_digest(event, thread);
  {
    std::lock_guard lock(mutex_);
    if (accepted_.contains(digest)) return static_cast<const char*>(nullptr);
  }
  PT_ASSIGN_OR_RETURN(const char* refused, verify_event_strict(event, thread, known));
  if (refused != nullptr || capacity_ == 0) return refused;

  std::lock_guard lock(mutex_);
  remember(digest);
  return refused;
}

std::vector<Result<const char*>> EventMemo::verify_all(std::span<const Event> events,
                                                       const Bytes32& thread,
                                                       StrictKeys& known) {
  std::vector<Bytes32> digests;
  digests.reserve(events.size());
  for (const Event& event : events) digests.push_back(event_digest(event, thread));
  std::vector<std::size_t> unchecked;
  {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < events.size(); ++i) {
      if (!accepted_.contains(digests[i])) unchecked.push_back(i);
    }
  }

  // The answers of the Events not remembered, checked ahead on a few
  // threads when there are enough of them, else one by one in the walk.
  std::vector<std::optional<Result<const char*>>> found(unchecked.size());
  const bool ahead = unchecked.size() >= PARALLEL_MIN_ITEMS;
  if (ahead) {
    std::vector<Bytes32> authors;
    authors.reserve(unchecked.size());
    for (std::size_t i : unchecked) authors.push_back(events[i].author);
    known.check_all(authors);
    for_each_index(unchecked.size(), [&](std::size_t j) {
      StrictKeys own = known;  // a copy per call, as in change_verdicts
      found[j] = verify_event_strict(events[unchecked[j]], thread, own);
    });
  }

  std::vector<Result<const char*>> answers;
  answers.reserve(events.size());
  std::size_t next = 0;
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (next == unchecked.size() || unchecked[next] != i) {
      answers.push_back(static_cast<const char*>(nullptr));  // remembered
      continue;
    }
    if (!ahead) found[next] = verify_event_strict(events[i], thread, known);
    Result<const char*>& answer = *found[next++];
    const bool accepted = answer && *answer == nullptr;
    if (accepted) {
      std::lock_guard lock(mutex_);
      remember(digests[i]);
    }
    answers.push_back(std::move(answer));
    if (!accepted && !ahead) break;
  }
  return answers;
}

void EventMemo::remember(const Bytes32& digest) {
  if (capacity_ == 0) return;
  if (!accepted_.insert(digest).second) return;  // another thread came first
  if (order_.size() < capacity_) {
    order_.push_back(digest);
  } else {
    accepted_.erase(order_[next_]);
    order_[next_] = digest;
    next_ = (next_ + 1) % capacity_;
  }
}

bool EventMemo::remembers(const Event& event, const Bytes32& thread) const {
  const Bytes32 digest = event_digest(event, thread);
  std::lock_guard lock(mutex_);
  return accepted_.contains(digest);
}

std::size_t EventMemo::size() const {
  std::lock_guard lock(mutex_);
  return accepted_.size();
}

}  // namespace pt
