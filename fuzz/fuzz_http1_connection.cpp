// The HTTP/1.1 connection handler of the ingress fed raw client bytes in
// pieces whose sizes the input chooses, every routed request answered at
// once, ending with the end of input. Checks the handler's own promises:
// a routed body never passes the limit, and nothing is handed out or
// written after it is closing.
#include <cstddef>
#include <cstdint>

#include "net/http1_connection.h"
#include "round_trip.h"

namespace {

constexpr std::size_t LIMIT = 4096;
using pt::fuzz::check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pt::net;
  Http1Connection connection(LIMIT);
  const HttpAnswer answer{200, "application/json", "{}", {}};
  auto drive = [&] {
    while (auto request = connection.take_request()) {
      check(!connection.closing(), "a request handed out while closing");
      check(request->body.size() <= LIMIT, "a body over the limit");
      connection.answer(answer);
    }
    (void)connection.take_output();
  };
  std::size_t at = 0;
  while (at < size) {
    // One byte gives the size of the next piece (1 to 256 bytes).
    const std::size_t piece = std::size_t{data[at]} + 1;
    ++at;
    const std::size_t n = piece < size - at ? piece : size - at;
    connection.receive(pt::ByteView(data + at, n));
    at += n;
    drive();
    if (connection.closing()) {
      // Closing: further bytes change nothing.
      connection.receive(pt::ByteView(data + at, size - at));
      check(!connection.has_output() && !connection.take_request(), "work after closing");
      return 0;
    }
  }
  connection.receive_end();
  drive();
  return 0;
}
