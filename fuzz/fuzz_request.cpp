// The peer-to-peer Request reader on any input: whatever it accepts writes
// back to a wire form that reads as the same request and writes the same.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "p2p/private_thread.h"
#include "round_trip.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pt::p2p;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto request = parse_request(text);
  if (!request) return 0;
  const std::string wire = request->serialize();
  auto again = parse_request(wire);
  pt::fuzz::check(again.ok(), "the wire form does not read");
  pt::fuzz::check(again->action == request->action, "the action changed");
  pt::fuzz::check(again->payload == request->payload, "the payload changed");
  pt::fuzz::check(again->serialize() == wire, "the wire form is not stable");
  return 0;
}
