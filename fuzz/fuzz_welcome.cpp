// A bare Welcome: what decodes re-encodes to the input and back to an equal
// value.
#include <cstddef>
#include <cstdint>

#include "mls/messages.h"
#include "round_trip.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)pt::fuzz::decode_round_trip<pt::mls::Welcome>(data, size);
  return 0;
}
