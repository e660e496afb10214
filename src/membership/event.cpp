// The signed bytes of an Event and its binding, hash and signature check.
#include <algorithm>
#include <cstring>

#include "common/crypto.h"
#include "membership/event.h"
#include "membership/strict.h"

namespace pt {
namespace {

constexpr const char* EVENT_LABEL = "TavixNet/ThreadEvent/v1";

bool strictly_ascending(const std::vector<Bytes32>& ids) {
  for (std::size_t i = 1; i < ids.size(); ++i) {
    if (std::memcmp(ids[i - 1].data(), ids[i].data(), 32) >= 0) return false;
  }
  return true;
}

// Binding, shape and id of an Event: its signed bytes, or the first refusal.
Result<Bytes> bound_signing_bytes(const Event& event, const Bytes32& expected_thread) {
  if (event.thread != expected_thread || event.signature.size() != 64) {
    return Error::other("event binding");
  }
  if (std::find(event.parents.begin(), event.parents.end(), event.id) != event.parents.end()) {
    return Error::other("event binding");
  }
  PT_ASSIGN_OR_RETURN(Bytes signed_bytes, event_signing_bytes(event));
  if (crypto::sha256(signed_bytes) != event.id) return Error::other("content hash mismatch");
  return signed_bytes;
}

}  // namespace

Result<Bytes> event_signing_bytes(const Event& event) {
  if (event.parents.size() > MAX_EVENT_PARENTS || event.payload.size() > MAX_EVENT_PAYLOAD ||
      !strictly_ascending(event.parents)) {
    return Error::other("invalid event shape");
  }
  Bytes out;
  out.reserve(96 + 32 * event.parents.size() + event.payload.size());
  append_label(out, EVENT_LABEL);
  append(out, event.thread);
  append(out, event.author);
  put_u32_be(out, static_cast<std::uint32_t>(event.parents.size()));
  for (const Bytes32& parent : event.parents) append(out, parent);
  put_u32_be(out, static_cast<std::uint32_t>(event.payload.size()));
  append(out, event.payload);
  return out;
}

Status verify_event(const Event& event, const Bytes32& expected_thread) {
  PT_ASSIGN_OR_RETURN(Bytes signed_bytes, bound_signing_bytes(event, expected_thread));
  if (!crypto::ed25519_verify(event.author, signed_bytes, event.signature)) {
    return Error::other("invalid signature");
  }
  return {};
}

Result<const char*> verify_event_strict(const Event& event, const Bytes32& expected_thread,
                                        StrictKeys& known) {
  PT_ASSIGN_OR_RETURN(Bytes signed_bytes, bound_signing_bytes(event, expected_thread));
  // Both checks test the same equation over the same bytes, and the strict
  // one accepts only canonical encodings of points of the prime-order
  // subgroup, where the plain one agrees: a signature the strict check
  // accepts passes the plain one. Only a refused signature is checked plainly
  // as well, so that one wrong under both reads "invalid signature", as when
  // the plain check comes first.
  const char* refused = verify_strict(event.author, signed_bytes, event.signature, known);
  if (refused && !crypto::ed25519_verify(event.author, signed_bytes, event.signature)) {
    return Error::other("invalid signature");
  }
  return refused;
}

}  // namespace pt
