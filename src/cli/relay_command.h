// The relay commands: relay identity DIR, and relay serve, deliver or enroll
// DIR THREAD ADMIN RELAY with the relay configuration on standard input.
#pragma once

#include <span>
#include <string_view>

namespace pt::cli {

inline constexpr std::string_view RELAY_USAGE =
    "relay identity DIR | relay serve/deliver/enroll DIR THREAD ADMIN RELAY";

// Every command whose first user argument is "relay", whatever the number of
// arguments; a shape it does not know fails with RELAY_USAGE and status 1.
int relay_command(std::span<const std::string_view> user);

}  // namespace pt::cli
