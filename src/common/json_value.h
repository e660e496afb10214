// General JSON values (any shape, keys sorted) read from text, for answers
// that are not fixed records: a peer's reply, a coordinator's lease.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace pt::json {

// One JSON value; only whitespace may follow. A refusal is a JSON error with
// the parser's message and the line and column of the byte it stopped at
// (a number past the range of a double: a general error with its message).
Result<nlohmann::json> parse_value(std::string_view text);

// The member `key` of an object; null when `value` is no object or lacks it.
const nlohmann::json& member(const nlohmann::json& value, std::string_view key);
// Element `index` of an array; null when `value` is no array or is shorter.
const nlohmann::json& element(const nlohmann::json& value, std::size_t index);
// Compact text, object members in sorted order; invalid UTF-8 in strings
// replaced.
std::string compact(const nlohmann::json& value);
// A non-negative integer (no fraction, no exponent) that fits 64 bits.
std::optional<std::uint64_t> unsigned_integer(const nlohmann::json& value);

}  // namespace pt::json
