// The relay Request reader on any input, beside the same record read with
// its payload as a JSON value: both accept the same inputs, refuse the rest
// with the same error, and the payload's text is the value written
// compactly. Whatever is accepted writes a wire form that reads as the same
// request and writes the same.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/json_record.h"
#include "common/json_value.h"
#include "harness.h"
#include "net/thread_request.h"

namespace {

using namespace pt;
using relay::RequestAction;

struct ValueRequest {
  RequestAction action = RequestAction::receive;
  nlohmann::json payload;
};

constexpr json::UnitVariants<RequestAction, 2> ACTIONS{
    {"receive", "commit"}, {RequestAction::receive, RequestAction::commit}};
constexpr auto VALUE_REQUEST = json::record<ValueRequest>(
    "Request", json::field("action", &ValueRequest::action, ACTIONS), json::field("payload", &ValueRequest::payload));

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto request = relay::parse_request(text);
  auto by_value = json::parse_all(text, [](json::Reader& r) { return VALUE_REQUEST.read(r); });
  fuzz::check(request.ok() == by_value.ok(), "one reader accepts what the other refuses");
  if (!request) {
    fuzz::check(request.error() == by_value.error(), "the refusals differ");
    return 0;
  }
  fuzz::check(request->action == by_value->action, "the actions differ");
  fuzz::check(request->payload == json::compact(by_value->payload), "the payload is not the value's compact text");
  const std::string wire = request->serialize();
  auto again = relay::parse_request(wire);
  fuzz::check(again.ok(), "the wire form does not read");
  fuzz::check(*again == *request, "the request changed");
  fuzz::check(again->serialize() == wire, "the wire form is not stable");
  return 0;
}
