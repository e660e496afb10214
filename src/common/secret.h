// Secret material above the MLS library: keys, seeds and the plaintext of
// sealed files. Both types wipe their memory with a store the compiler keeps
// (OPENSSL_cleanse) before they let go of it.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <span>
#include <string>
#include <vector>

#include "common/bytes.h"

namespace pt {

// Overwrites `size` bytes at `data` in a way the compiler keeps.
void cleanse(void* data, std::size_t size);

// An allocator whose every buffer is wiped before it is freed, so that a
// container using it leaves no copy behind when it grows, shrinks or dies.
template <class T>
struct WipingAllocator {
  using value_type = T;

  WipingAllocator() = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) {}  // NOLINT: rebinding is implicit

  T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) {
    cleanse(p, n * sizeof(T));
    ::operator delete(p);
  }
  template <class U>
  bool operator==(const WipingAllocator<U>&) const {
    return true;
  }
};

// A byte buffer for secret material (the plaintext of a sealed file, the
// JSON text written into one, private storage values): wiped on release.
using SecretBytes = std::vector<std::uint8_t, WipingAllocator<std::uint8_t>>;

// A wiped copy of `v`, made in bulk (a range copy through the allocator
// would go byte by byte).
inline SecretBytes to_secret(ByteView v) {
  SecretBytes out(v.size());
  if (!v.empty()) std::memcpy(out.data(), v.data(), v.size());
  return out;
}

// Byte-for-byte equality with plain bytes; not constant time.
inline bool operator==(const SecretBytes& secret, const Bytes& plain) {
  return std::equal(secret.begin(), secret.end(), plain.begin(), plain.end());
}

// Secret text made by the JSON writers, which append to a std::string (the
// JSON of a sealed file). The buffer is reserved up front for the largest
// such text, so that it does not move while it grows, and is wiped when the
// text dies.
class SecretText {
 public:
  explicit SecretText(std::size_t capacity) { text_.reserve(capacity); }
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;
  ~SecretText() { cleanse(text_.data(), text_.size()); }

  std::string& str() { return text_; }
  ByteView bytes() const { return as_bytes(text_); }

 private:
  std::string text_;
};

// A 32-byte key or seed that is wiped when it is destroyed or overwritten.
// Functions that only use a key take it as `const Bytes32&` (`bytes()`);
// whatever holds one holds a SecretKey.
class SecretKey {
 public:
  SecretKey() = default;
  SecretKey(const Bytes32& value) : bytes_(value) {}  // NOLINT: a wiped copy
  SecretKey(const SecretKey&) = default;
  SecretKey& operator=(const SecretKey&) = default;
  // A moved-from key holds zeros.
  SecretKey(SecretKey&& other) noexcept : bytes_(other.bytes_) { other.clear(); }
  SecretKey& operator=(SecretKey&& other) noexcept {
    if (this != &other) {
      bytes_ = other.bytes_;
      other.clear();
    }
    return *this;
  }
  ~SecretKey() { clear(); }

  const Bytes32& bytes() const { return bytes_; }
  Bytes32& bytes() { return bytes_; }
  std::span<std::uint8_t, 32> span() { return bytes_; }
  ByteView view() const { return bytes_; }

  void clear() { cleanse(bytes_.data(), bytes_.size()); }

  // Constant time.
  bool operator==(const SecretKey& other) const;

 private:
  Bytes32 bytes_{};
};

}  // namespace pt
