// Compact JSON writers for the fixed records (fields in declaration order,
// no whitespace, byte strings as arrays of decimal integers) and the JSON
// values of the answers, whose object keys print sorted.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/bytes.h"

namespace pt::json {

// "[1,2,3]"; "[]" when empty.
void write_bytes(std::string& out, ByteView bytes);
inline void write_bytes32(std::string& out, const Bytes32& value) { write_bytes(out, value); }
// null when absent.
void write_optional_bytes32(std::string& out, const std::optional<Bytes32>& value);
// "[[…],[…]]"; "[]" when empty.
void write_bytes32_list(std::string& out, const std::vector<Bytes32>& values);
void write_bytes_list(std::string& out, const std::vector<Bytes>& values);
// A pair list: "[[key,value],…]".
void write_pair_list(std::string& out, const std::vector<std::pair<Bytes, Bytes>>& pairs);
// Decimal, no sign, no leading zeros.
void write_u64(std::string& out, std::uint64_t value);
// A quoted JSON string; quote, backslash and control characters escaped
// (with a letter where JSON has one, else as \u00XX).
void write_string(std::string& out, std::string_view text);
// The byte the escape of `letter` (the character after a backslash) stands
// for; nothing for "u" (its four hexadecimal digits follow) and for a letter
// JSON does not know. The solidus is read escaped but written as itself.
std::optional<char> escaped_byte(char letter);
inline void write_null(std::string& out) { out += "null"; }
// "\"name\":" with a leading "," unless `first`.
void write_key(std::string& out, std::string_view name, bool first = false);
// write_string of a text that may hold invalid UTF-8: each maximal invalid
// part is written as U+FFFD, as the answers print such texts.
void write_text(std::string& out, std::string_view text);
inline void write_bool(std::string& out, bool value) { out += value ? "true" : "false"; }

// The compact text of an answer: no whitespace, the members of every object
// in sorted order. It is printed, sent and read back as it stands.
struct AnswerText {
  std::string text;

  bool operator==(const AnswerText&) const = default;
};

// JSON values: byte strings as arrays of unsigned integers.
nlohmann::json bytes_value(ByteView bytes);
inline nlohmann::json bytes32_value(const Bytes32& value) { return bytes_value(value); }
nlohmann::json optional_bytes32_value(const std::optional<Bytes32>& value);
nlohmann::json bytes32_list_value(const std::vector<Bytes32>& values);
nlohmann::json bytes_list_value(const std::vector<Bytes>& values);

}  // namespace pt::json
