// Independent pieces of work shared out over a few threads for the length
// of one call: checks of many keys or signatures, each tens of microseconds,
// that a one-shot command would otherwise make one after another.
#pragma once

#include <cstddef>

namespace pt {

// The least count of items for which for_each_index starts threads. Starting
// and joining one costs tens of microseconds here; an item it is meant for
// (a strict key check, an Ed25519 verification) costs 50 to 100.
inline constexpr std::size_t PARALLEL_MIN_ITEMS = 8;
// The most threads one call runs on, the calling thread included.
inline constexpr unsigned PARALLEL_MAX_THREADS = 4;

// The threads a call of for_each_index runs on for a large count: the
// processors this process may run on, at least 1 and at most
// PARALLEL_MAX_THREADS.
unsigned parallel_threads();

namespace detail {
void run_indices(std::size_t n, void (*call)(const void*, std::size_t), const void* fn);
}

// fn(i) for each i in [0, n), exactly once each and in no set order. Below
// PARALLEL_MIN_ITEMS, or on a single processor, the calling thread makes
// every call, in ascending order; otherwise it shares them with up to
// parallel_threads() - 1 threads started for this call, every one of them
// joined before the call returns (a thread that cannot be started leaves
// its share to the others). fn must not throw, and its calls for different
// indices must be safe to run at the same time.
template <class Fn>
void for_each_index(std::size_t n, const Fn& fn) {
  detail::run_indices(
      n, [](const void* f, std::size_t i) { (*static_cast<const Fn*>(f))(i); }, &fn);
}

}  // namespace pt
