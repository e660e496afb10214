// The TCP worker's request framing: the input is the byte stream a client
// sends on one connection. The worker reads the 4-byte length prefix,
// refuses a length past its bound before reading on, then reads exactly that
// many body bytes (the stream may hold more, which it never reads) and
// parses them as a NetworkCommit. A commit that parses is framed again by
// the client's writer, and that frame must read back to the same commit.
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "cli/experiment_network_worker.h"
#include "common/bytes.h"

#include "harness.h"

namespace pt::fuzz {
namespace {

// The commit of the first frame of `stream`, or nothing when the worker
// refuses it (or would wait for bytes that never come).
Result<NetworkCommit> read_frame(ByteView stream) {
  if (stream.size() < cli::FRAME_PREFIX_LEN) return Error::other("unexpected end of stream");
  PT_ASSIGN_OR_RETURN(const std::uint32_t length,
                      cli::frame_body_length(stream.first(cli::FRAME_PREFIX_LEN)));
  check(length <= cli::MAX_FRAME_BODY, "a declared length past the bound is refused");
  const ByteView rest = stream.subspan(cli::FRAME_PREFIX_LEN);
  if (rest.size() < length) return Error::other("unexpected end of stream");
  return cli::frame_commit(rest.first(length));
}

}  // namespace
}  // namespace pt::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pt::fuzz;
  auto commit = read_frame(pt::ByteView(data, size));
  if (!commit) return 0;
  const pt::Bytes frame = pt::cli::network_commit_frame(commit->change, commit->wire);
  auto again = read_frame(frame);
  if (!again) std::fprintf(stderr, "refused: %s\n", again.error().text().c_str());
  check(again.ok(), "a written frame reads back");
  check(again->change == commit->change, "the change read back");
  check(again->wire == commit->wire, "the commit bytes read back");
  check(pt::cli::network_commit_frame(again->change, again->wire) == frame,
        "the frame read back writes the same frame");
  return 0;
}
