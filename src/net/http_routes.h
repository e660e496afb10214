// What both HTTP versions of the ingress share: the route table, the body
// limit and the answers the server gives by itself. A connection handler
// matches each request head against the table, buffers a routed request's
// body under the limit and hands the finished request (its action word and
// body) to the ingress; everything else it answers on its own with the
// answers below, identical for HTTP/1.1 and HTTP/2.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/bytes.h"
#include "common/json_writer.h"

namespace pt::net {

// Largest request body on every route (2 MiB), equal to the group action's
// own input bound.
inline constexpr std::size_t INGRESS_BODY_LIMIT = 2'097'152;

// Largest request head: an HTTP/1.1 head in bytes, an HTTP/2 header section
// (the head or the trailers) as HTTP/2 counts it, name + value + 32 per
// field.
inline constexpr std::uint32_t INGRESS_HEAD_LIMIT = 8192;

inline constexpr std::string_view JSON_CONTENT_TYPE = "application/json";
inline constexpr std::string_view TEXT_CONTENT_TYPE = "text/plain; charset=utf-8";

// One answer: status, content type (none when empty), body, and the methods
// allowed on the path (the `allow` header, none when empty).
struct HttpAnswer {
  unsigned status = 200;
  std::string content_type;
  std::string body;
  std::string allow;

  bool operator==(const HttpAnswer&) const = default;
};

// A routed request whose body was read whole.
struct HttpRequest {
  std::string_view action;  // the group action word of its route
  Bytes body;
};

enum class RouteOutcome { routed, not_found, method_not_allowed };

struct RouteMatch {
  RouteOutcome outcome = RouteOutcome::not_found;
  std::string_view action;  // set when routed
};

// POST "/message" -> "receive", POST "/commit" -> "commit". The target's
// path is compared byte for byte (no decoding); a query is ignored, and an
// absolute-form target is matched by its path.
RouteMatch match_route(std::string_view method, std::string_view target);

// The answer for a request that the table does not route: 404, or 405 with
// `allow: POST`, both with an empty body.
HttpAnswer unrouted_answer(RouteOutcome outcome);

// A head over INGRESS_HEAD_LIMIT: 431 with an empty body.
HttpAnswer head_too_large_answer();

// The request body could not be buffered: "Failed to buffer the request
// body: " and the cause, as text; 413 with "length limit exceeded" for a
// body over the limit.
HttpAnswer body_failure_answer(unsigned status, std::string_view cause);
HttpAnswer body_too_large_answer();

// A compact JSON answer.
HttpAnswer json_answer(unsigned status, const nlohmann::json& body);
// The same with a group action's answer as its body, as it stands.
HttpAnswer json_answer(unsigned status, json::AnswerText body);

}  // namespace pt::net
