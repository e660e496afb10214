// The HTTP/2 connection handler of the ingress fed raw client bytes (the
// preface is put in front unless the input starts with "!", so that most
// inputs reach the frames) in pieces whose sizes the input chooses; each
// routed request is answered, some at once and some after the next piece.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "net/http2_connection.h"
#include "round_trip.h"

namespace {

constexpr std::size_t LIMIT = 4096;
using pt::fuzz::check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pt::net;
  Http2Connection connection(LIMIT);
  const HttpAnswer answer{200, "application/json", "{\"committed\":true}", {}};
  std::vector<std::int32_t> later;
  if (size > 0 && data[0] == '!') {
    ++data;
    --size;
  } else {
    connection.receive(pt::as_bytes(HTTP2_PREFACE));
  }
  std::size_t at = 0;
  while (at < size && !connection.finished()) {
    const std::uint8_t control = data[at++];
    const std::size_t piece = static_cast<std::size_t>(control & 0x7F) * 8 + 1;
    const std::size_t n = piece < size - at ? piece : size - at;
    connection.receive(pt::ByteView(data + at, n));
    at += n;
    for (std::int32_t id : later) connection.answer(id, answer);
    later.clear();
    for (auto& request : connection.take_requests()) {
      check(request.request.body.size() <= LIMIT, "a body over the limit");
      if ((control & 0x80) != 0) {
        later.push_back(request.stream);
      } else {
        connection.answer(request.stream, answer);
      }
    }
    (void)connection.take_output();
  }
  return 0;
}
