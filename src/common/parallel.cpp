#include "common/parallel.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>
#include <vector>

namespace pt {

unsigned parallel_threads() {
  // The processors of this process's affinity mask, not of the machine: a
  // program started under taskset on two cores runs on two threads.
  cpu_set_t set;
  CPU_ZERO(&set);
  int usable = 0;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    usable = CPU_COUNT(&set);
  } else {
    usable = static_cast<int>(std::thread::hardware_concurrency());
  }
  return static_cast<unsigned>(std::clamp(usable, 1, static_cast<int>(PARALLEL_MAX_THREADS)));
}

namespace detail {

void run_indices(std::size_t n, void (*call)(const void*, std::size_t), const void* fn) {
  const unsigned threads =
      n < PARALLEL_MIN_ITEMS ? 1 : static_cast<unsigned>(std::min<std::size_t>(parallel_threads(), n));
  if (threads <= 1) {
    for (std::size_t i = 0; i < n; ++i) call(fn, i);
    return;
  }
  // Each thread takes the next index not yet taken, so uneven items (a
  // refused signature is checked further) even out.
  std::atomic<std::size_t> next{0};
  const auto work = [&]() noexcept {
    for (std::size_t i = next.fetch_add(1, std::memory_order_relaxed); i < n;
         i = next.fetch_add(1, std::memory_order_relaxed)) {
      call(fn, i);
    }
  };
  std::vector<std::thread> helpers;
  helpers.reserve(threads - 1);
  for (unsigned t = 1; t < threads; ++t) {
    try {
      helpers.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // no thread to be had now: the ones started and this one do it all
    }
  }
  work();
  for (std::thread& helper : helpers) helper.join();
}

}  // namespace detail
}  // namespace pt
