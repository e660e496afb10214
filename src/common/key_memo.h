// Public keys remembered as having passed a check that depends on nothing
// but their 32 bytes, so that a process checking the same keys again (one
// group action after another, one connection after another) looks them up.
#pragma once

#include <cstddef>
#include <mutex>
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
  bool holds(const Bytes32& key);
  void add(const Bytes32& key);

 private:
  static constexpr std::size_t MAX_KEYS = 1024;
  std::mutex mutex_;
  std::vector<Bytes32> keys_;  // ascending
};

}  // namespace pt
