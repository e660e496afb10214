// The identity actions on an identity directory: init, show, key-package
// and create-group.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "common/result.h"

namespace pt {

inline constexpr const char* IDENTITY_PROFILE = "private-thread-experiment-v1";

// Runs one identity action; the word is compared byte for byte.
Result<nlohmann::json> identity_command(std::string_view action, const std::string& dir);

// "key package: " and the builder's text; "key package encoding: " and the
// encoder's text.
Error key_package_error(const Error& error);
Error key_package_encoding_error(const Error& error);

}  // namespace pt
