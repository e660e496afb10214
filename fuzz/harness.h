// What the fuzz targets share: a failed check ends the run, a set-up step
// that must succeed, and byte edits driven by the input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include "common/bytes.h"
#include "common/result.h"

namespace pt::fuzz {

inline void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "fuzz check failed: %s\n", what);
  std::abort();
}

inline std::string text_of(const Error& error) { return error.text(); }

template <class T, class E>
T must(Result<T, E> r, const char* what) {
  if (!r) std::fprintf(stderr, "%s: %s\n", what, text_of(r.error()).c_str());
  check(r.ok(), what);
  return std::move(r).take();
}

template <class E>
void must(Result<void, E> s, const char* what) {
  if (!s) std::fprintf(stderr, "%s: %s\n", what, text_of(s.error()).c_str());
  check(s.ok(), what);
}

// The bytes an input's edits make of `b`: four input bytes per edit (kind,
// position in two bytes, value), at most 32 edits; a shorter tail is left
// for the caller. Kinds: flip bits, set a byte, insert, erase, truncate.
inline Bytes apply_edits(Bytes b, const std::uint8_t* ops, std::size_t n) {
  constexpr std::size_t MAX_EDITS = 32;
  for (std::size_t i = 0; i + 4 <= n && i / 4 < MAX_EDITS; i += 4) {
    const std::uint8_t kind = ops[i] % 5;
    const std::size_t at = (std::size_t{ops[i + 1]} << 8) | ops[i + 2];
    const std::uint8_t value = ops[i + 3];
    switch (kind) {
      case 0:
        if (!b.empty()) b[at % b.size()] ^= value;
        break;
      case 1:
        if (!b.empty()) b[at % b.size()] = value;
        break;
      case 2:
        b.insert(b.begin() + static_cast<std::ptrdiff_t>(at % (b.size() + 1)), value);
        break;
      case 3:
        if (!b.empty()) b.erase(b.begin() + static_cast<std::ptrdiff_t>(at % b.size()));
        break;
      case 4:
        b.resize(at % (b.size() + 1));
        break;
    }
  }
  return b;
}

}  // namespace pt::fuzz
