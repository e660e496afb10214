#include "common/key_memo.h"

#include <algorithm>

namespace pt {

void insert_sorted(std::vector<Bytes32>& keys, const Bytes32& key) {
  const auto at = std::lower_bound(keys.begin(), keys.end(), key);
  if (at == keys.end() || *at != key) keys.insert(at, key);
}

bool PassedKeys::holds(const Bytes32& key) {
  std::lock_guard lock(mutex_);
  return std::binary_search(keys_.begin(), keys_.end(), key);
}

void PassedKeys::add(const Bytes32& key) {
  std::lock_guard lock(mutex_);
  if (keys_.size() >= MAX_KEYS) keys_.clear();
  insert_sorted(keys_, key);
}

}  // namespace pt
