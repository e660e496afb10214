// The command shapes that act on an identity directory: identity ACTION DIR,
// invite and consent DIR THREAD ADMIN, and group ACTION DIR THREAD ADMIN.
// Each takes the user arguments (the command word first) and gives the exit
// status.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace pt::cli {

// Largest input of invite and consent.
inline constexpr std::size_t INVITATION_INPUT_LIMIT = 1'048'576;
// Read bound of group: one byte past the group action's own input bound.
inline constexpr std::size_t GROUP_INPUT_READ_BOUND = 2'097'153;

int run_identity(std::span<const std::string_view> user);
int run_invite(std::span<const std::string_view> user);
int run_consent(std::span<const std::string_view> user);
int run_group(std::span<const std::string_view> user);

}  // namespace pt::cli
