// The strict record reader over every fixed record of the system. The first
// input byte chooses the record type, the rest is the JSON text. A text that
// reads is written again (by the record's own writer, or as a JSON value for
// the records that have none), and that text must read back to the same
// record, which writes the same text again.
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json_reader.h"
#include "identity/group_action.h"
#include "identity/identity_dir.h"
#include "membership/change.h"
#include "membership/event.h"
#include "membership/transport_key.h"
#include "net/delivery.h"
#include "net/relay_config.h"
#include "net/thread_request.h"
#include "p2p/relay_enrollment.h"
#include "thread/governed.h"
#include "thread/records.h"
#include "thread/saved.h"
#include "thread/worker.h"

#include "harness.h"

namespace pt::fuzz {
namespace {

template <class T>
std::string compact(const T& record) {
  std::string out;
  record.serialize(out);
  return out;
}

template <class T>
Result<T> read_whole(std::string_view text) {
  return json::parse_all(text, T::deserialize);
}

// Read, write, read again: the second reading is the first record (compared
// by `same` when given, else by == where T has it).
template <class T, class Read, class Write, class Same = std::nullptr_t>
void round_trip(std::string_view text, Read read, Write write, Same same = nullptr) {
  Result<T> first = read(text);
  if (!first) return;
  const std::string written = write(*first);
  Result<T> second = read(written);
  if (!second) {
    std::fprintf(stderr, "written: %s\nrefused: %s\n", written.c_str(),
                 second.error().text().c_str());
  }
  check(second.ok(), "a written record reads back");
  check(write(*second) == written, "the record read back writes the same text");
  if constexpr (!std::is_null_pointer_v<Same>) {
    check(same(*second, *first), "the record read back equals the first");
  } else if constexpr (std::equality_comparable<T>) {
    check(*second == *first, "the record read back equals the first");
  }
}

// The records with a compact writer of their own.
template <class T>
void own_writer(std::string_view text) {
  round_trip<T>(text, read_whole<T>, compact<T>);
}

void stored(std::string_view text) { round_trip<Stored>(text, parse_stored, compact<Stored>); }

void receive_request(std::string_view text) {
  round_trip<ReceiveRequest>(text, parse_receive_request, compact<ReceiveRequest>);
}

// The input records of the Thread actions, written as JSON values.
void invitation(std::string_view text) {
  round_trip<Invitation>(text, parse_record<Invitation>,
                         [](const Invitation& v) { return v.to_value().dump(); });
}

void join_bundle(std::string_view text) {
  round_trip<JoinBundle>(text, parse_record<JoinBundle>,
                         [](const JoinBundle& v) { return JoinBundle::to_value(v).dump(); });
}

void delivery_receipt(std::string_view text) {
  round_trip<DeliveryReceipt>(text, parse_record<DeliveryReceipt>,
                              [](const DeliveryReceipt& v) { return v.to_value().dump(); });
}

void add_request(std::string_view text) {
  round_trip<AddRequest>(text, parse_record<AddRequest>, [](const AddRequest& v) {
    return nlohmann::json{{"invitation", v.invitation.to_value()}, {"package", v.package}}.dump();
  });
}

void network_commit(std::string_view text) {
  round_trip<NetworkCommit>(text, parse_record<NetworkCommit>, [](const NetworkCommit& v) {
    return nlohmann::json{{"change", v.change.to_value()}, {"wire", v.wire}}.dump();
  });
}

void confirmation(std::string_view text) {
  round_trip<Confirmation>(text, parse_record<Confirmation>, [](const Confirmation& v) {
    return nlohmann::json{{"batch_hash", v.batch_hash}, {"receipt", v.receipt.to_value()}}.dump();
  });
}

void relay_peer(std::string_view text) {
  round_trip<relay::Peer>(text, read_whole<relay::Peer>, [](const relay::Peer& v) {
    return nlohmann::json{
        {"identity", v.identity}, {"transport", v.transport}, {"sender", v.sender}}
        .dump();
  });
}

void delivery_peer(std::string_view text) {
  round_trip<delivery::Peer>(text, read_whole<delivery::Peer>, [](const delivery::Peer& v) {
    return nlohmann::json{{"identity", v.identity}, {"url", v.url}}.dump();
  });
}

// The wire form's writer.
void relay_request(std::string_view text) {
  round_trip<relay::Request>(text, relay::parse_request, [](const relay::Request& v) { return v.serialize(); });
}

// The enrollment request reads as its endpoints (the version must be 1).
void enrollment_request(std::string_view text) {
  round_trip<std::vector<p2p::EndpointId>>(
      text, p2p::parse_enrollment_request, [](const std::vector<p2p::EndpointId>& endpoints) {
        nlohmann::json hex = nlohmann::json::array();
        for (const p2p::EndpointId& id : endpoints) hex.push_back(id.hex());
        return nlohmann::json{{"endpoints", hex}, {"version", 1}}.dump();
      });
}

using Run = void (*)(std::string_view);

// The order is the seeds' first byte: keep it.
constexpr Run RECORDS[] = {
    own_writer<Change>,      own_writer<Event>,     stored,           own_writer<Saved>,
    own_writer<Checkpoint>,  receive_request,       own_writer<IdentityState>,
    own_writer<JoinJournal>, invitation,            join_bundle,      delivery_receipt,
    add_request,             network_commit,        confirmation,     relay_peer,
    delivery_peer,           relay_request,         enrollment_request,
};

}  // namespace
}  // namespace pt::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pt::fuzz;
  if (size == 0) return 0;
  const std::size_t count = sizeof RECORDS / sizeof RECORDS[0];
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  RECORDS[data[0] % count](text);
  return 0;
}
