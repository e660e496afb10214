/*
 * Keeps an ascending, bounded set of keys that passed a caller's check, guarded by one mutex. Both
 * passes and passes_all look keys up under the lock, release it while the check runs, then lock
 * again to record the keys that passed, so the lock is never held across a check.
 */
#include "common/key_memo.h"

#include <algorithm>

#include "common/parallel.h"

namespace pt {

void insert_sorted(std::vector<Bytes32>& keys, const Bytes32& key) {
  const auto at = std::lower_bound(keys.begin(), keys.end(), key);
  if (at == keys.end() || *at != key) keys.insert(at, key);
}

bool PassedKeys::held(const Bytes32& key) const {
  return std::binary_search(keys_.begin(), keys_.end(), key);
}

void PassedKeys::add(const Bytes32& key) {
  if (keys_.size() >= MAX_KEYS) keys_.clear();
  insert_sorted(keys_, key);
}

bool PassedKeys::passes(const Bytes32& key, Check check) {
  {
    std::lock_guard lock(mutex_);
    if (held(key)) return true;
  }
  // Two threads may check the same new key at once; both then add it, and insert_sorted keeps just
  // one copy.
  if (!check(key)) return false;
  std::lock_guard lock(mutex_);
  add(key);
  return true;
}

std::vector<char> PassedKeys::passes_all(std::span<const Bytes32> keys, Check check) {
  std::vector<char> passed(keys.size());
  std::vector<std::size_t> fresh;
  {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (held(keys[i])) {
        passed[i] = 1;
      } else {
        fresh.push_back(i);
      }
    }
  }
  for_each_index(fresh.size(), [&](std::size_t j) { passed[fresh[j]] = check(keys[fresh[j]]); });
  std::lock_guard lock(mutex_);
  for (std::size_t i : fresh) {
    if (passed[i]) add(keys[i]);
  }
  return passed;
}

}  // namespace pt
