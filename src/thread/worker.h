// The receiving end of one membership commit outside the Thread's own
// process: the request record of the worker mode and the locked receive on a
// checkpoint file that the worker mode and the experiment's TCP worker share.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/bytes.h"
#include "common/file.h"
#include "common/result.h"
#include "common/secret.h"
#include "membership/change.h"
#include "thread/governed.h"

namespace pt::json {
class Reader;
}

namespace pt {

// Largest request the worker mode accepts on standard input.
inline constexpr std::size_t WORKER_REQUEST_LIMIT = 2'097'152;

// The worker mode's input: the checkpoint's sealing key, the Thread's
// administrator key, and one (Change, commit) pair to apply.
struct ReceiveRequest {
  SecretKey key;
  Bytes32 administrator{};
  Change change;
  Bytes wire;

  // Compact JSON, fields in declaration order.
  void serialize(std::string& out) const;
  static Result<ReceiveRequest> deserialize(json::Reader& reader);
};

// The whole of `text` as one ReceiveRequest; only whitespace may follow it.
Result<ReceiveRequest> parse_receive_request(std::string_view text);

// Applies (change, wire) to the experiment Thread sealed at `path`: takes the
// file's lock, restores it with `key` and `administrator`, removes a leftover
// pending file and receives the pair durably. The exact repeat of the last
// applied pair succeeds and changes nothing. On success the Governed is
// released and the lock is returned still held; on failure both are released.
Result<File> receive_checkpoint(const std::string& path, const Bytes32& key,
                                const Bytes32& administrator, const Change& change, ByteView wire);

}  // namespace pt
