// Public keys remembered as having passed a check that depends on nothing
// but their 32 bytes, so that a process checking the same keys again (one
// group action after another, one connection after another) looks them up.
#pragma once

#include <cstddef>
#include <mutex>
#include <span>
#include <vector>

#include "common/bytes.h"

namespace pt {

// `key` added to the ascending `keys` unless it is there already.
void insert_sorted(std::vector<Bytes32>& keys, const Bytes32& key);

// The keys one check has passed in this process. Only keys that passed are
// held, never a refusal; the set is emptied when full, so its memory stays
// bounded and a key dropped from it is simply checked again.
class PassedKeys {
 public:
  using Check = bool (*)(const Bytes32& key);

  // Whether `key` passes `check`: a lookup when it has passed before, the
  // check otherwise, and the key is remembered when it passes.
  bool passes(const Bytes32& key, Check check);

  // passes() for each of `keys`, in their order. The keys not held are
  // checked on a few threads (for_each_index) while the memo is read and
  // written by the calling thread alone: no thread waits on its lock, since
  // a thread that waits can take far longer to wake than the check it waited
  // for. `check` must be safe to run on different keys at the same time.
  std::vector<char> passes_all(std::span<const Bytes32> keys, Check check);

 private:
  // Both with mutex_ held.
  bool held(const Bytes32& key) const;
  void add(const Bytes32& key);

  static constexpr std::size_t MAX_KEYS = 1024;
  std::mutex mutex_;
  std::vector<Bytes32> keys_;  // ascending
};

}  // namespace pt
