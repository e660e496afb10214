#include "thread/worker.h"

#include <utility>

#include "common/json_record.h"
#include "thread/snapshot.h"

namespace pt {
namespace {

constexpr auto RECEIVE_REQUEST = json::record<ReceiveRequest>(
    "ReceiveRequest", json::field("key", &ReceiveRequest::key),
    json::field("administrator", &ReceiveRequest::administrator),
    json::field("change", &ReceiveRequest::change), json::field("wire", &ReceiveRequest::wire));

}  // namespace

void ReceiveRequest::serialize(std::string& out) const { RECEIVE_REQUEST.write(out, *this); }

Result<ReceiveRequest> ReceiveRequest::deserialize(json::Reader& reader) {
  return RECEIVE_REQUEST.read(reader);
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
