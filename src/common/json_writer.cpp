#include "common/json_writer.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <utility>

#include "common/utf8.h"

namespace pt::json {
namespace {

// The decimal text of every byte value followed by a comma, packed in four
// bytes (the first character lowest), with its length (comma included).
struct ByteTexts {
  std::array<std::uint32_t, 256> text{};
  std::array<std::uint8_t, 256> length{};
  constexpr ByteTexts() {
    for (unsigned v = 0; v < 256; ++v) {
      unsigned n = 0;
      std::uint32_t packed = 0;
      const auto add = [&](char c) {
        packed |= static_cast<std::uint32_t>(static_cast<unsigned char>(c)) << (8 * n++);
      };
      if (v >= 100) add(static_cast<char>('0' + v / 100));
      if (v >= 10) add(static_cast<char>('0' + v / 10 % 10));
      add(static_cast<char>('0' + v % 10));
      add(',');
      text[v] = packed;
      length[v] = static_cast<std::uint8_t>(n);
    }
  }
};
constexpr ByteTexts BYTE_TEXTS;

// JSON's two-character escapes: the letter after the backslash and the byte
// it stands for.
constexpr std::pair<char, char> ESCAPES[] = {
    {'"', '"'}, {'\\', '\\'}, {'/', '/'}, {'b', '\b'}, {'f', '\f'}, {'n', '\n'}, {'r', '\r'}, {'t', '\t'}};

// The escape letter of every byte a string writes escaped (0: none, 'u':
// \u00XX).
struct EscapeLetters {
  std::array<char, 256> letter{};
  constexpr EscapeLetters() {
    for (int c = 0; c < 0x20; ++c) letter[c] = 'u';
    for (const auto& [name, byte] : ESCAPES) {
      if (byte != '/') letter[static_cast<unsigned char>(byte)] = name;
    }
  }
};
constexpr EscapeLetters ESCAPE_LETTERS;

template <class List>
void write_byte_arrays(std::string& out, const List& values) {
  out += '[';
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i != 0) out += ',';
    write_bytes(out, values[i]);
  }
  out += ']';
}

template <class List>
nlohmann::json byte_arrays_value(const List& values) {
  nlohmann::json array = nlohmann::json::array();
  for (const auto& v : values) array.push_back(bytes_value(v));
  return array;
}

}  // namespace

void write_bytes(std::string& out, ByteView bytes) {
  if (bytes.empty()) {
    out += "[]";
    return;
  }
  const std::size_t start = out.size();
  // At most three digits and a comma per byte, plus the brackets.
  out.resize(start + 4 * bytes.size() + 2);
  char* p = out.data() + start;
  *p++ = '[';
  for (std::uint8_t b : bytes) {
    // Always four bytes written (in the byte order of the text); only
    // `length` of them are kept.
    std::uint32_t t = BYTE_TEXTS.text[b];
    if constexpr (std::endian::native == std::endian::big) t = __builtin_bswap32(t);
    std::memcpy(p, &t, sizeof t);
    p += BYTE_TEXTS.length[b];
  }
  p[-1] = ']';  // replaces the last comma
  out.resize(static_cast<std::size_t>(p - out.data()));
}

void write_optional_bytes32(std::string& out, const std::optional<Bytes32>& value) {
  if (value) {
    write_bytes(out, *value);
  } else {
    write_null(out);
  }
}

void write_bytes32_list(std::string& out, const std::vector<Bytes32>& values) {
  write_byte_arrays(out, values);
}

void write_bytes_list(std::string& out, const std::vector<Bytes>& values) {
  write_byte_arrays(out, values);
}

void write_pair_list(std::string& out, const std::vector<std::pair<Bytes, Bytes>>& pairs) {
  out += '[';
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (i != 0) out += ',';
    out += '[';
    write_bytes(out, pairs[i].first);
    out += ',';
    write_bytes(out, pairs[i].second);
    out += ']';
  }
  out += ']';
}

void write_u64(std::string& out, std::uint64_t value) {
  char buf[20];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  (void)ec;  // 20 digits always suffice
  out.append(buf, end);
}

void write_string(std::string& out, std::string_view text) {
  static constexpr char HEX[] = "0123456789abcdef";
  // Room for the text and its quotes at once: a long string that grows in
  // steps is copied at each.
  const std::size_t needed = out.size() + text.size() + 2;
  if (needed > out.capacity()) out.reserve(std::max(needed, 2 * out.capacity()));
  out += '"';
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p != end) {
    // The bytes up to the next one to escape go out in one piece.
    const char* run = p;
    while (p != end && ESCAPE_LETTERS.letter[static_cast<unsigned char>(*p)] == 0) ++p;
    out.append(run, p);
    if (p == end) break;
    const auto u = static_cast<unsigned char>(*p++);
    const char letter = ESCAPE_LETTERS.letter[u];
    if (letter != 'u') {
      out += '\\';
      out += letter;
    } else {
      out += "\\u00";
      out += HEX[u >> 4];
      out += HEX[u & 0xf];
    }
  }
  out += '"';
}

void write_text(std::string& out, std::string_view text) {
  if (is_valid_utf8(text)) {
    write_string(out, text);
  } else {
    write_string(out, utf8_lossy(as_bytes(text)));
  }
}

std::optional<char> escaped_byte(char letter) {
  for (const auto& [name, byte] : ESCAPES) {
    if (name == letter) return byte;
  }
  return std::nullopt;
}

void write_key(std::string& out, std::string_view name, bool first) {
  if (!first) out += ',';
  out += '"';
  out += name;
  out += "\":";
}

nlohmann::json bytes_value(ByteView bytes) {
  nlohmann::json array = nlohmann::json::array();
  auto& items = array.get_ref<nlohmann::json::array_t&>();
  items.reserve(bytes.size());
  for (std::uint8_t b : bytes) items.emplace_back(static_cast<std::uint64_t>(b));
  return array;
}

nlohmann::json optional_bytes32_value(const std::optional<Bytes32>& value) {
  if (!value) return nullptr;
  return bytes_value(*value);
}

nlohmann::json bytes32_list_value(const std::vector<Bytes32>& values) {
  return byte_arrays_value(values);
}

nlohmann::json bytes_list_value(const std::vector<Bytes>& values) {
  return byte_arrays_value(values);
}

}  // namespace pt::json
