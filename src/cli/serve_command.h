// serve DIR THREAD ADMIN ADDRESS: the HTTP ingress of one Thread, run on the
// service runtime until the process is killed.
#pragma once

#include <span>
#include <string_view>

namespace pt::cli {

inline constexpr const char* TLS_PROXY_VARIABLE = "TAVIX_PRIVATE_TLS_PROXY";

// Takes the user arguments (the command word first); gives the exit status.
int run_serve(std::span<const std::string_view> user);

}  // namespace pt::cli
