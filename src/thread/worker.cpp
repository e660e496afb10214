#include "thread/worker.h"

#include <array>
#include <utility>

#include "common/json_reader.h"
#include "common/json_writer.h"
#include "thread/snapshot.h"

namespace pt {
namespace {

constexpr std::array<std::string_view, 4> RECEIVE_REQUEST_FIELDS = {"key", "administrator",
                                                                    "change", "wire"};
constexpr json::RecordSpec RECEIVE_REQUEST_RECORD{"ReceiveRequest", RECEIVE_REQUEST_FIELDS};

}  // namespace

void ReceiveRequest::serialize(std::string& out) const {
  out += '{';
  json::write_key(out, "key", true);
  json::write_bytes32(out, key.bytes());
  json::write_key(out, "administrator");
  json::write_bytes32(out, administrator);
  json::write_key(out, "change");
  change.serialize(out);
  json::write_key(out, "wire");
  json::write_bytes(out, wire);
  out += '}';
}

Result<ReceiveRequest> ReceiveRequest::deserialize(json::Reader& reader) {
  ReceiveRequest request;
  PT_TRY(reader.read_record(RECEIVE_REQUEST_RECORD, [&](std::size_t field) -> Status {
    switch (field) {
      case 0: return reader.read(request.key.bytes());
      case 1: return reader.read(request.administrator);
      case 2: {
        PT_ASSIGN_OR_RETURN(request.change, Change::deserialize(reader));
        return {};
      }
      default: return reader.read(request.wire);
    }
  }));
  return request;
}

Result<ReceiveRequest> parse_receive_request(std::string_view text) {
  return json::parse_all(text, ReceiveRequest::deserialize);
}

TextResult<File> receive_checkpoint(const std::string& path, const Bytes32& key,
                                    const Bytes32& administrator, const Change& change,
                                    ByteView wire) {
  auto lock = snapshot::lock(path);
  if (!lock) return lock.error().text();
  {
    TextResult<Governed> restored =
        Governed::restore(path, key, administrator, EXPERIMENT_THREAD);
    if (!restored) return restored.error();
    Governed governed = std::move(restored).take();
    if (Status cleared = snapshot::clear_pending(path); !cleared) return cleared.error().text();
    PT_TRY(governed.durable_receive(change, wire, path, key));
  }
  return std::move(lock).take();
}

}  // namespace pt
