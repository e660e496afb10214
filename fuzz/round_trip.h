// The check every decoding fuzzer makes: an input that decodes encodes back
// to the same bytes, and that encoding decodes to an equal value.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>

#include "common/bytes.h"
#include "mls/codec.h"

#include "harness.h"

namespace pt::fuzz {

// The decoded value, or null when the input does not decode.
template <class T>
std::optional<T> decode_round_trip(const std::uint8_t* data, std::size_t size) {
  const ByteView input(data, size);
  auto decoded = mls::decode_all<T>(input);
  if (!decoded) return std::nullopt;
  auto encoded = mls::encode(*decoded);
  check(encoded.ok(), "a decoded value does not encode");
  check(std::equal(encoded->begin(), encoded->end(), input.begin(), input.end()),
        "the encoding differs from the input");
  auto again = mls::decode_all<T>(*encoded);
  check(again.ok(), "the encoding does not decode");
  check(*again == *decoded, "the encoding decodes to another value");
  return decoded.take();
}

}  // namespace pt::fuzz
