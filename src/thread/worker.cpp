/*
 * Implements the worker mode's request record and the locked checkpoint receive. One json::record
 * descriptor drives both writing and reading the request, so the two always agree on field names
 * and order. receive_checkpoint takes the file's lock before anything else, then restores the
 * Thread, clears a leftover pending file and receives the pair.
 */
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

Result<File> receive_checkpoint(const std::string& path, const Bytes32& key,
                                const Bytes32& administrator, const Change& change, ByteView wire) {
  // The lock comes first so that the restore, the pending-file removal and the durable receive all
  // happen while it is held.
  PT_ASSIGN_OR_RETURN(File lock, snapshot::lock(path));
  {
    PT_ASSIGN_OR_RETURN(Governed governed,
                        Governed::restore(path, key, administrator, EXPERIMENT_THREAD));
    // Removes a pending file that an interrupted save may have left, before the receive writes the
    // checkpoint again.
    PT_TRY(snapshot::clear_pending(path));
    PT_TRY(governed.durable_receive(change, wire, path, key));
  }
  return lock;
}

}  // namespace pt
