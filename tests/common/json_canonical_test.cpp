// The canonical text of any JSON value, read in one pass: the text that
// writing read_value's value gives, byte for byte, and the same refusals;
// the same refusals when a value is read over or left out.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_reader.h"
#include "common/json_value.h"

namespace pt::json {
namespace {

// The canonical text of the whole input, or the error's full text.
std::string canonical(std::string_view input) {
  auto text = parse_all(input, [](Reader& r) -> Result<std::string> {
    std::string out;
    PT_TRY(r.read_canonical(out));
    return out;
  });
  return text ? *text : "error: " + text.error().text();
}

// The same through the value: read, then written compactly.
std::string through_value(std::string_view input) {
  auto value = parse_all(input, [](Reader& r) { return r.read_value(); });
  return value ? compact(*value) : "error: " + value.error().text();
}

// Read over: empty, or the error's full text.
std::string skipped(std::string_view input) {
  auto read = parse_all(input, [](Reader& r) -> Result<bool> {
    PT_TRY(r.skip_value());
    return true;
  });
  return read ? std::string() : "error: " + read.error().text();
}

// The value without its top-level member "a", written compactly.
std::string without_a(std::string_view input) {
  auto value = parse_all(input, [](Reader& r) { return r.read_value_without("a"); });
  return value ? compact(*value) : "error: " + value.error().text();
}

// The same from the whole value.
std::string value_without_a(std::string_view input) {
  auto value = parse_all(input, [](Reader& r) { return r.read_value(); });
  if (!value) return "error: " + value.error().text();
  if (value->is_object()) value->erase("a");
  return compact(*value);
}

TEST(JsonCanonical, Texts) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {" [ 1 , 2 ,\n3 ] ", "[1,2,3]"},
      {"[]", "[]"},
      {"{}", "{}"},
      {R"({"b":1,"a":{"d":[],"c":null}})", R"({"a":{"c":null,"d":[]},"b":1})"},
      // Of a key given twice the last value stands, wherever it sorts.
      {R"({"a":1,"b":2,"a":3})", R"({"a":3,"b":2})"},
      {R"({"a":1,"a":{"x":1,"x":2}})", R"({"a":{"x":2}})"},
      // Keys sort by their bytes once read, not by how they were written.
      {R"({"\u0041":1,"\n":2,"é":3,"\u00e8":4})", "{\"\\n\":2,\"A\":1,\"\xc3\xa8\":4,\"\xc3\xa9\":3}"},
      {R"("\/\u0000\u001F\u007f\b")", "\"/\\u0000\\u001f\x7f\\b\""},
      {R"("\ud83d\ude00")", "\"\xf0\x9f\x98\x80\""},
      {"-0", "0"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"-9223372036854775809", "-9.223372036854776e+18"},
      {"18446744073709551615", "18446744073709551615"},
      {"18446744073709551616", "1.8446744073709552e+19"},
      {"[1.0,1e3,-0.0,1E-400,0.1,2.5e-7,123456789012345678e3]",
       "[1.0,1000.0,-0.0,0.0,0.1,2.5e-07,1.2345678901234568e+20]"},
      {"[true,false,null]", "[true,false,null]"},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(canonical(input), expected) << input;
    EXPECT_EQ(through_value(input), expected) << input;
  }
}

// A random JSON text, mostly valid: the shapes that canonical writing
// treats apart (duplicate and unsorted keys, escapes, every kind of number),
// with a fault now and then.
class Texts {
 public:
  explicit Texts(unsigned seed) : rng_(seed) {}

  std::string next() {
    std::string out;
    value(out, 0);
    if (pick(8) == 0) fault(out);
    return out;
  }

 private:
  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }

  void blank(std::string& out) {
    static constexpr std::string_view BLANKS[] = {"", "", "", " ", "\n", "\t ", "\r\n"};
    out += BLANKS[pick(std::size(BLANKS))];
  }

  void string(std::string& out) {
    static constexpr std::string_view PIECES[] = {
        "a", "b", "A", "z", "é", "\\u00e9", "\\n", "\\\"", "\\\\", "\\/", "\\u0000", "\\u001f", "\\u007F",
        "\\ud83d\\ude00", "\xf0\x9f\x98\x80", "\x7f", " ", "\\t", "\\b", "\\f", "\\r", "~"};
    out += '"';
    for (std::size_t n = pick(4); n > 0; --n) out += PIECES[pick(std::size(PIECES))];
    out += '"';
  }

  void number(std::string& out) {
    static constexpr std::string_view NUMBERS[] = {
        "0", "-0", "1", "-1", "255", "18446744073709551615", "18446744073709551616", "-9223372036854775808",
        "-9223372036854775809", "99999999999999999999999", "0.5", "-0.0", "1e3", "1E+2", "2.5e-7", "1e-400",
        "1e308", "1.7976931348623157e308", "5e-324", "123456789.125", "0.1", "1e21", "1e22", "100", "3.0"};
    out += NUMBERS[pick(std::size(NUMBERS))];
  }

  void value(std::string& out, int depth) {
    blank(out);
    const std::size_t kind = depth > 4 ? pick(4) : pick(7);
    switch (kind) {
      case 0: string(out); break;
      case 1: number(out); break;
      case 2: out += pick(2) ? "true" : "false"; break;
      case 3: out += "null"; break;
      case 4:
      case 5: {
        out += '[';
        for (std::size_t n = pick(4), i = 0; i < n; ++i) {
          if (i != 0) out += ',';
          value(out, depth + 1);
        }
        blank(out);
        out += ']';
        break;
      }
      default: {
        out += '{';
        for (std::size_t n = pick(5), i = 0; i < n; ++i) {
          if (i != 0) out += ',';
          blank(out);
          string(out);
          blank(out);
          out += ':';
          value(out, depth + 1);
        }
        blank(out);
        out += '}';
        break;
      }
    }
    blank(out);
  }

  void fault(std::string& out) {
    static constexpr std::string_view BYTES[] = {",", "]", "}", "\"", "\\", ":", "x", "\x01", "\xff", "-", "."};
    const std::size_t at = out.empty() ? 0 : pick(out.size());
    switch (pick(3)) {
      case 0: out.erase(at, 1); break;
      case 1: out.insert(at, BYTES[pick(std::size(BYTES))]); break;
      default: out.resize(at); break;
    }
  }

  std::mt19937 rng_;
};

TEST(JsonCanonical, SameTextAndRefusalsAsTheValueWritten) {
  std::vector<std::string> inputs = {
      "", " ", "{", "[", "[1,]", "{\"a\":1,}", "{\"a\"}", "{\"a\":}", "{1:2}", "[01]", "[1.]", "[-]", "\"\\x\"",
      "\"\\ud800\"", "\"\\udc00\"", "\"\\ud800\\u0041\"", "\"\xc3\"", "\"\x01\"", "tru", "nul", "1e400",
      "-1e400", "[1]x", "{\"a\":1}{}", "\xEF\xBB\xBF" "1",
      std::string(128, '[') + std::string(128, ']'),
      std::string(129, '[') + std::string(129, ']'),
      R"([[[{"b":[1,{"a":2,"a":[3]}],"a":{}}]]])", R"({"a":1,"b":[{"c":1,"c":2)",
      // Byte strings and the integers next to them.
      "[0,1,255,9]", "[00]", "[0.5,10e1,7E2]", "[1234567890123456789]", "[12345678901234567890]",
      "[123456789012345678901234]", R"({"a":[1,2,03],"b":1})", R"({"a":[1,2],"a":3,"b":[4]})",
  };
  // Objects count towards the depth limit like arrays.
  std::string objects;
  for (int i = 0; i < 128; ++i) objects += "{\"k\":";
  inputs.push_back(objects + "1" + std::string(128, '}'));
  inputs.push_back(objects + "{}" + std::string(128, '}'));
  Texts texts(20240611);
  for (int i = 0; i < 20000; ++i) inputs.push_back(texts.next());
  int refused = 0;
  for (const std::string& input : inputs) {
    const std::string expected = through_value(input);
    ASSERT_EQ(canonical(input), expected) << input;
    ASSERT_EQ(skipped(input), expected.starts_with("error: ") ? expected : "") << input;
    ASSERT_EQ(without_a(input), value_without_a(input)) << input;
    refused += expected.starts_with("error: ");
  }
  // Both kinds of outcome were met often.
  EXPECT_GT(refused, 1000);
  EXPECT_LT(refused, 19000);
}

}  // namespace
}  // namespace pt::json
