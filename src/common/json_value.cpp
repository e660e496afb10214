#include "common/json_value.h"

#include <string>

namespace pt::json {
namespace {

// The JSON error of a failed general parse: the parser's own message, with
// the line and column of the byte it stopped at.
Error parse_failure(std::string_view text, const nlohmann::json::parse_error& e) {
  std::string message = e.what();
  const std::size_t column_at = message.find("column ");
  if (column_at != std::string::npos) {
    const std::size_t colon = message.find(": ", column_at);
    if (colon != std::string::npos) message.erase(0, colon + 2);
  }
  const std::size_t consumed = e.byte < text.size() ? e.byte : text.size();
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < consumed; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return Error::json(std::move(message), line, consumed - line_start);
}

}  // namespace

Result<nlohmann::json> parse_value(std::string_view text) {
  // The parser would skip a byte-order mark; it is no blank, so no JSON.
  if (text.starts_with("\xEF\xBB\xBF")) return Error::json("expected value", 1, 1);
  try {
    return nlohmann::json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::parse_error& e) {
    return parse_failure(text, e);
  } catch (const nlohmann::json::exception& e) {
    // A number past the range of a double: the message without its tag.
    std::string message = e.what();
    const std::size_t tag_end = message.find("] ");
    if (tag_end != std::string::npos) message.erase(0, tag_end + 2);
    return Error::other(std::move(message));
  }
}

const nlohmann::json& member(const nlohmann::json& value, std::string_view key) {
  static const nlohmann::json null;
  if (!value.is_object()) return null;
  const auto it = value.find(key);
  return it == value.end() ? null : *it;
}

const nlohmann::json& element(const nlohmann::json& value, std::size_t index) {
  static const nlohmann::json null;
  if (!value.is_array() || index >= value.size()) return null;
  return value[index];
}

std::string compact(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<std::uint64_t> unsigned_integer(const nlohmann::json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  }
  return std::nullopt;
}

}  // namespace pt::json
