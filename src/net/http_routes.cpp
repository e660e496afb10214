/*
 * Holds the fixed route table and builds the answers the server gives on its own. match_route
 * reduces a target to its path, scans ROUTES for an exact byte match, and then lets the method
 * decide between routed and 405, while a path that matches nothing gets 404. For example, POST
 * "/commit?x" routes to "commit", GET "/message" gets 405, and POST "/Message" gets 404. The other
 * functions only assemble HttpAnswer values with their status, content type and body.
 */
#include "net/http_routes.h"

namespace pt::net {
namespace {

struct Route {
  std::string_view path;
  std::string_view action;
};

constexpr Route ROUTES[] = {
    {"/message", "receive"},
    {"/commit", "commit"},
};

constexpr std::string_view ROUTED_METHOD = "POST";

// The path of an origin-form ("/p?q") or absolute-form ("http://h/p?q")
// target; "*" and other forms have none that any route matches.
std::string_view target_path(std::string_view target) {
  if (!target.starts_with('/')) {
    const std::size_t scheme_end = target.find("://");
    if (scheme_end == std::string_view::npos) return {};
    const std::size_t path_start = target.find_first_of("/?#", scheme_end + 3);
    if (path_start == std::string_view::npos) return "/";
    target.remove_prefix(path_start);
    if (!target.starts_with('/')) return "/";
  }
  return target.substr(0, target.find_first_of("?#"));
}

}  // namespace

RouteMatch match_route(std::string_view method, std::string_view target) {
  const std::string_view path = target_path(target);
  for (const Route& route : ROUTES) {
    if (route.path != path) continue;
    // The method is checked only after a path matches, so GET "/other" gets 404, not 405.
    if (method != ROUTED_METHOD) return {RouteOutcome::method_not_allowed, {}};
    return {RouteOutcome::routed, route.action};
  }
  return {RouteOutcome::not_found, {}};
}

HttpAnswer unrouted_answer(RouteOutcome outcome) {
  if (outcome == RouteOutcome::method_not_allowed) {
    return HttpAnswer{405, {}, {}, std::string(ROUTED_METHOD)};
  }
  return HttpAnswer{404, {}, {}, {}};
}

HttpAnswer head_too_large_answer() { return HttpAnswer{431, {}, {}, {}}; }

HttpAnswer body_failure_answer(unsigned status, std::string_view cause) {
  std::string body = "Failed to buffer the request body: ";
  body += cause;
  return HttpAnswer{status, std::string(TEXT_CONTENT_TYPE), std::move(body), {}};
}

HttpAnswer body_too_large_answer() { return body_failure_answer(413, "length limit exceeded"); }

HttpAnswer json_answer(unsigned status, json::AnswerText body) {
  return HttpAnswer{status, std::string(JSON_CONTENT_TYPE), std::move(body.text), {}};
}

HttpAnswer json_answer(unsigned status, const nlohmann::json& body) {
  return HttpAnswer{status, std::string(JSON_CONTENT_TYPE),
                    body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), {}};
}

}  // namespace pt::net
