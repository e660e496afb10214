/*
 * Tests the streaming JSON Reader: typed reads of unsigned integers, byte arrays (plain and
 * secret), 32-byte arrays, pair lists, strings, booleans and null, records in object or array
 * form, unit variants and the nesting limit. Most checks run a reading callback through parse_all,
 * which also refuses trailing text, and compare the full error text. This pins the wording, the
 * kind names and the exact line and column. Sample and read_sample drive read_record, which hands
 * a field index to a callback that reads into the matching member.
 */
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>
#include <string_view>

#include "common/json_reader.h"
#include "common/json_test_text.h"

namespace pt::json {
namespace {

using testing::int_array;

// A small record with one field of each common kind; `note` is optional.
struct Sample {
  std::uint64_t count = 0;
  Bytes data;
  Bytes32 hash{};
  // Stays "default" when the object form leaves note out.
  std::string note = "default";
};

// The field order for indices given to the read_record callback, and the order the array form must
// follow.
constexpr std::array<std::string_view, 4> SAMPLE_FIELDS = {"count", "data", "hash", "note"};
// The mask 1u << 3 = 8 sets bit 3, marking index 3 (note) as optional. The other three fields are
// required, as the "missing field" refusals show.
constexpr RecordSpec SAMPLE_RECORD{"Sample", SAMPLE_FIELDS, 1u << 3};

Result<Sample> read_sample(Reader& r) {
  Sample s;
  // The callback runs once per member found, with its index into SAMPLE_FIELDS, whether the input
  // is an object or an array. Any index past 2 is treated as note.
  PT_TRY(r.read_record(SAMPLE_RECORD, [&](std::size_t i) -> Status {
    switch (i) {
      case 0: return r.read(s.count);
      case 1: return r.read(s.data);
      case 2: return r.read(s.hash);
      default: return r.read(s.note);
    }
  }));
  return s;
}

// Reads the whole input with `read` and gives "ok" or the full error text.
template <class T>
std::string outcome(std::string_view input) {
  // The lambda must return Result<T> so PT_TRY can pass the error out. value{} value-initializes
  // integers and arrays.
  auto r = parse_all(input, [](Reader& reader) -> Result<T> {
    T value{};
    PT_TRY(reader.read(value));
    return value;
  });
  // Callers compare only error texts, so every success collapses to "ok".
  return r ? "ok" : r.error().text();
}

std::string sample_outcome(std::string_view input) {
  auto r = parse_all(input, read_sample);
  return r ? "ok" : r.error().text();
}

struct Case {
  std::string input;
  std::string expected;
};

TEST(JsonReader, UnsignedIntegers) {
  EXPECT_EQ(parse_all("18446744073709551615", [](Reader& r) { return r.read_u64(); }).value(),
            18446744073709551615u);
  EXPECT_EQ(parse_all(" 0 ", [](Reader& r) { return r.read_u64(); }).value(), 0u);
  EXPECT_EQ(parse_all("255", [](Reader& r) { return r.read_u8(); }).value(), 255);
  // Past the u64 maximum is "out of range". Any minus sign, even on -0, is "invalid value". A
  // fraction or exponent is "invalid type", quoting the number as written. Lexical faults such as
  // a leading zero or "1.x" are "invalid number", and input that stops early is EOF. The column is
  // the byte where reading stopped, for example 1 for "[5]" because only the bracket was read, and
  // 0 for empty input.
  const Case cases[] = {
      {"18446744073709551616", "number out of range: integer `18446744073709551616`, expected u64 at line 1 column 20"},
      {"99999999999999999999999", "number out of range: integer `99999999999999999999999`, expected u64 at line 1 column 23"},
      {"-5", "invalid value: integer `-5`, expected u64 at line 1 column 2"},
      {"-0", "invalid value: integer `-0`, expected u64 at line 1 column 2"},
      {"1.5", "invalid type: floating point `1.5`, expected u64 at line 1 column 3"},
      {"1e3", "invalid type: floating point `1e3`, expected u64 at line 1 column 3"},
      {"-2.5E-1", "invalid type: floating point `-2.5E-1`, expected u64 at line 1 column 7"},
      {"01", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"\"5\"", "invalid type: string \"5\", expected u64 at line 1 column 3"},
      {"true", "invalid type: boolean `true`, expected u64 at line 1 column 4"},
      {"null", "invalid type: null, expected u64 at line 1 column 4"},
      {"[5]", "invalid type: sequence, expected u64 at line 1 column 1"},
      {"{}", "invalid type: map, expected u64 at line 1 column 1"},
      {"+5", "expected value at line 1 column 1"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {" \n\t ", "EOF while parsing a value at line 2 column 2"},
      {"5 x", "trailing characters at line 1 column 3"},
      {"5\n\n  ,", "trailing characters at line 3 column 3"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome<std::uint64_t>(c.input), c.expected) << c.input;
  // 256 for a u8 is an "invalid value", unlike the u64 overflow above, which is "out of range".
  EXPECT_EQ(outcome<std::uint8_t>("256"), "invalid value: integer `256`, expected u8 at line 1 column 3");
  EXPECT_EQ(outcome<std::uint8_t>("-1"), "invalid value: integer `-1`, expected u8 at line 1 column 2");
}

TEST(JsonReader, ByteStrings) {
  EXPECT_EQ(parse_all("[]", [](Reader& r) { return r.read_bytes(); }).value(), Bytes{});
  EXPECT_EQ(parse_all(" [ 0 ,255,\n7 ] ", [](Reader& r) { return r.read_bytes(); }).value(),
            (Bytes{0, 255, 7}));
  // SecretBytes reads the same text through the generic read and must match Bytes, including every
  // error text below.
  SecretBytes secret;
  Reader secret_reader(" [ 0 ,255,\n7 ] ");
  ASSERT_TRUE(secret_reader.read(secret));
  EXPECT_EQ(secret, (SecretBytes{0, 255, 7}));
  // A non-array top value names "a byte array" as expected. A bad element names u8, and its column
  // is at the end of that element, for example 4 in "[256]".
  const Case cases[] = {
      {"\"abc\"", "invalid type: string \"abc\", expected a byte array at line 1 column 5"},
      {"5", "invalid type: integer `5`, expected a byte array at line 1 column 1"},
      {"[256]", "invalid value: integer `256`, expected u8 at line 1 column 4"},
      {"[1000]", "invalid value: integer `1000`, expected u8 at line 1 column 5"},
      {"[1,-1]", "invalid value: integer `-1`, expected u8 at line 1 column 5"},
      {"[1.0]", "invalid type: floating point `1.0`, expected u8 at line 1 column 4"},
      {"[2e0]", "invalid type: floating point `2e0`, expected u8 at line 1 column 4"},
      {"[007]", "invalid number at line 1 column 3"},
      {"[\"a\"]", "invalid type: string \"a\", expected u8 at line 1 column 4"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[,1]", "expected value at line 1 column 2"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"[1]]", "trailing characters at line 1 column 4"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome<Bytes>(c.input), c.expected) << c.input;
    EXPECT_EQ(outcome<SecretBytes>(c.input), c.expected) << c.input;
  }
}

// Long byte arrays are read many elements at a time; wherever an element
// out of the common form stands among them, it is read, or refused with the
// text and column, as the same element second in a short array.
TEST(JsonReader, LongByteArraysReadAsShortOnes) {
  // Each element is tried at many offsets inside long arrays. The list covers digit-count and
  // byte-range boundaries, leading zeros, blanks on either side, non-integers, nested values and
  // broken separators.
  const std::string elements[] = {
      "0",   "9",  "10",  "99",  "100", "199", "249", "250", "255", "256", "259", "260",
      "299", "300", "999", "1000", "007", "00", "01", "0 ", " 1", "1 ", "\t1", "1\n",
      "1.0", "1.", "2e0", "2E1", "-1", "-0", "+1", "", "\"a\"", "[1]", "null", "1 2", "12a",
      "25,", "1,,", "3]", "]"};
  // A fixed-seed linear congruential generator makes failures reproducible. Each byte is bits 16
  // to 23 of the state.
  std::uint32_t seed = 7;
  const auto next_byte = [&seed] {
    seed = seed * 1103515245u + 12345u;
    return static_cast<std::uint8_t>(seed >> 16);
  };
  // After the array, enough blanks that the bulk reading reaches its end.
  const std::string padding(80, ' ');
  // Moves the column in a reference error right by the prefix's length, because the prefix sits on
  // the same line before the element. For example, "column 5" with the 6-byte prefix "12,34,"
  // becomes "column 11". Texts without a column come back unchanged.
  const auto shifted = [](std::string text, std::size_t by) {
    const std::size_t at = text.rfind("column ");
    if (at == std::string::npos) return text;
    const std::size_t column = std::stoul(text.substr(at + 7));
    return text.substr(0, at + 7) + std::to_string(column + by);
  };
  // Prefixes of 0 to 69 random elements move the tested element across offsets.
  for (std::size_t count = 0; count < 70; ++count) {
    std::string prefix;
    Bytes prefix_bytes;
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint8_t b = next_byte();
      prefix += std::to_string(b) + ",";
      prefix_bytes.push_back(b);
    }
    for (const std::string& element : elements) {
      const std::string tail = element + ",7,8]";
      const std::string alone = "[5," + tail;
      // The reference outcome is the same element second in "[5,...,7,8]" with no prefix.
      auto expected = parse_all(alone, [](Reader& r) { return r.read_bytes(); });
      // Each text is read both ending at its closing bracket and followed by 80 blanks.
      for (const std::string& after : {std::string(), padding}) {
        const std::string text = "[5," + prefix + tail + after;
        SCOPED_TRACE(text);
        auto read = parse_all(text, [](Reader& r) { return r.read_bytes(); });
        ASSERT_EQ(read.ok(), expected.ok());
        if (!read) {
          EXPECT_EQ(read.error().text(), shifted(expected.error().text(), prefix.size()));
          continue;
        }
        // Expected bytes are 5, then the prefix bytes, then the reference result without its
        // leading 5.
        Bytes whole = {5};
        whole.insert(whole.end(), prefix_bytes.begin(), prefix_bytes.end());
        whole.insert(whole.end(), expected->begin() + 1, expected->end());
        EXPECT_EQ(*read, whole);
        SecretBytes secret;
        Reader secret_reader(text);
        ASSERT_TRUE(secret_reader.read(secret));
        EXPECT_TRUE(secret == whole);
      }
    }
  }
}

TEST(JsonReader, ThirtyTwoByteValues) {
  Bytes32 expected;
  expected.fill(7);
  // A wrong length is reported only after the whole array is read, at its closing bracket.
  // Thirty-one sevens take 1 + 31 + 30 + 1 = 63 columns, and thirty-three take 67.
  EXPECT_EQ(parse_all(int_array(32, 7), [](Reader& r) { return r.read_bytes32(); }).value(), expected);
  EXPECT_EQ(outcome<Bytes32>(int_array(31, 7)),
            "invalid length 31, expected an array of length 32 at line 1 column 63");
  EXPECT_EQ(outcome<Bytes32>(int_array(33, 7)),
            "invalid length 33, expected an array of length 32 at line 1 column 67");
  EXPECT_EQ(outcome<Bytes32>("null"), "invalid type: null, expected an array of length 32 at line 1 column 4");
  // substr(0, 62) drops only the closing bracket, so 256 becomes the 32nd element and its last
  // digit lands at column 66.
  EXPECT_EQ(outcome<Bytes32>(int_array(31, 7).substr(0, 62) + ",256]"),
            "invalid value: integer `256`, expected u8 at line 1 column 66");

  // null reads as nullopt, and the type error names both accepted forms.
  EXPECT_EQ(parse_all(" null", [](Reader& r) { return r.read_optional_bytes32(); }).value(), std::nullopt);
  EXPECT_EQ(parse_all(int_array(32, 7), [](Reader& r) { return r.read_optional_bytes32(); }).value(), expected);
  EXPECT_EQ(outcome<std::optional<Bytes32>>("5"),
            "invalid type: integer `5`, expected an array of length 32 or null at line 1 column 1");

  EXPECT_EQ(outcome<std::vector<Bytes32>>("[]"), "ok");
  EXPECT_EQ(outcome<std::vector<Bytes32>>("[" + int_array(32, 7) + "," + int_array(32, 7) + "]"), "ok");
  // The outer bracket plus a 65-byte array and a comma put the empty array's closing bracket at
  // column 69.
  EXPECT_EQ(outcome<std::vector<Bytes32>>("[" + int_array(32, 7) + ",[]]"),
            "invalid length 0, expected an array of length 32 at line 1 column 69");
  EXPECT_EQ(outcome<std::vector<Bytes>>("[[],[1],[2,3]]"), "ok");
  EXPECT_EQ(outcome<std::vector<Bytes>>("[[],\"x\"]"),
            "invalid type: string \"x\", expected a byte array at line 1 column 7");
}

TEST(JsonReader, PairLists) {
  std::vector<std::pair<Bytes, Bytes>> pairs;
  // Each pair is a two-element JSON array of byte arrays; blanks around any token are skipped.
  Reader r(" [ [[1],[]] , [[],[2,3]] ] ");
  ASSERT_TRUE(r.read(pairs));
  ASSERT_TRUE(r.end());
  EXPECT_EQ(pairs, (std::vector<std::pair<Bytes, Bytes>>{{{1}, {}}, {{}, {2, 3}}}));
  // A value is read aside and copied out at its size, not grown in place
  // (which would leave the private keys of a storage list in freed memory).
  const std::string long_text = "[[[1]," + int_array(100, 7) + "]]";
  Reader long_value(long_text);
  // pairs still holds the two entries from the first read, and the size check of 1 shows that
  // reading replaces them.
  ASSERT_TRUE(long_value.read(pairs));
  ASSERT_EQ(pairs.size(), 1u);
  EXPECT_EQ(pairs[0].second, Bytes(100, 7));
  EXPECT_EQ(pairs[0].second.capacity(), 100u);
  using PairList = std::vector<std::pair<Bytes, Bytes>>;
  // A pair with one element fails on its length. A third element is refused as trailing characters
  // where that third array begins.
  EXPECT_EQ(outcome<PairList>("[[[1]]]"), "invalid length 1, expected a pair of byte arrays at line 1 column 6");
  EXPECT_EQ(outcome<PairList>("[[[1],[2],[3]]]"), "trailing characters at line 1 column 11");
  EXPECT_EQ(outcome<PairList>("[[1,2]]"), "invalid type: integer `1`, expected a byte array at line 1 column 3");
}

TEST(JsonReader, Strings) {
  const auto text = [](std::string_view in) { return parse_all(in, [](Reader& r) { return r.read_string(); }); };
  EXPECT_EQ(text("\"plain\"").value(), "plain");
  EXPECT_EQ(text(R"("q\"b\\s\/\b\f\n\r\t")").value(), "q\"b\\s/\b\f\n\r\t");
  EXPECT_EQ(text(R"("\u00e9\u0000x")").value(), std::string("\xc3\xa9\0x", 4));
  EXPECT_EQ(text(R"("\ud83d\ude00")").value(), "\xf0\x9f\x98\x80");
  EXPECT_EQ(text("\"\xf0\x9f\x98\x80 \xe2\x82\xac\"").value(), "\xf0\x9f\x98\x80 \xe2\x82\xac");
  // Surrogate errors point past the escape that could not be paired. Raw bytes are checked as
  // UTF-8 and refused at the column of the offending byte. A raw tab is a control character, and a
  // string that stops early is EOF.
  const Case cases[] = {
      {R"("\ud83d")", "unpaired surrogate in \\u escape at line 1 column 8"},
      {R"("\ud83dx")", "unpaired surrogate in \\u escape at line 1 column 8"},
      {R"("\ud83d\u0041")", "unpaired surrogate in \\u escape at line 1 column 13"},
      {R"("\ude00")", "unpaired surrogate in \\u escape at line 1 column 7"},
      {R"("\u12g4")", "invalid escape at line 1 column 6"},
      {R"("\x")", "invalid escape at line 1 column 3"},
      {"\"\xff\"", "invalid UTF-8 in string at line 1 column 2"},
      {"\"\xc0\xaf\"", "invalid UTF-8 in string at line 1 column 2"},
      {"\"\xed\xa0\x80\"", "invalid UTF-8 in string at line 1 column 2"},
      {"\"\xf4\x90\x80\x80\"", "invalid UTF-8 in string at line 1 column 2"},
      {"\"\\n\xe2\x82\"", "invalid UTF-8 in string at line 1 column 4"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"a\\", "EOF while parsing a string at line 1 column 3"},
      {"1", "invalid type: integer `1`, expected a string at line 1 column 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome<std::string>(c.input), c.expected) << c.input;
}

TEST(JsonReader, BooleansAndNull) {
  EXPECT_EQ(parse_all("true", [](Reader& r) { return r.read_bool(); }).value(), true);
  EXPECT_EQ(parse_all(" false ", [](Reader& r) { return r.read_bool(); }).value(), false);
  // A cut-off literal is EOF, while a wrong letter is "invalid literal" at that letter.
  EXPECT_EQ(outcome<bool>("tru"), "EOF while parsing a value at line 1 column 3");
  EXPECT_EQ(outcome<bool>("trux"), "invalid literal at line 1 column 4");
  EXPECT_EQ(outcome<bool>("-1.5"), "invalid type: floating point `-1.5`, expected a boolean at line 1 column 4");
  // read_null skips leading blanks like the other reads.
  Reader null_reader(" null");
  EXPECT_TRUE(null_reader.read_null());
  Reader not_null("0");
  EXPECT_EQ(not_null.read_null().error().text(), "invalid type: integer `0`, expected null at line 1 column 1");
}

TEST(JsonReader, RecordObjectAndArrayForms) {
  const std::string hash = int_array(32, 1);
  // Object members may come in any order. The array form takes them by position.
  auto a = parse_all("{\"hash\":" + hash + ",\"note\":\"n\",\"data\":[1,2],\"count\":3}", read_sample);
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ(a->count, 3u);
  EXPECT_EQ(a->data, (Bytes{1, 2}));
  EXPECT_EQ(a->hash[31], 1);
  EXPECT_EQ(a->note, "n");
  auto b = parse_all(" [3, [1,2], " + hash + ", \"n\"] ", read_sample);
  ASSERT_TRUE(b) << b.error().text();
  EXPECT_EQ(b->data, a->data);
  EXPECT_EQ(b->note, "n");
  // An absent optional field keeps its default in the object form.
  auto c = parse_all("{\"count\":3,\"data\":[],\"hash\":" + hash + "}", read_sample);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->note, "default");
}

TEST(JsonReader, RecordRefusals) {
  const std::string hash = int_array(32, 1);
  const std::string all = "\"count\":3,\"data\":[],\"hash\":" + hash;
  // An unknown key is refused at the end of the key, even after every required field. A duplicate
  // is caught from its key, so the bad value "x" is never read. A bad value is reported before a
  // later unknown key. A missing field is reported at the closing brace, naming the first absent
  // required field in SAMPLE_FIELDS order. In array form a short count fails at the closing
  // bracket, and an extra element is trailing text.
  const Case cases[] = {
      {"{" + all + ",\"extra\":1}", "unknown field `extra`, expected one of `count`, `data`, `hash`, `note` at line 1 column 101"},
      {"{\"bogus\":1.5}", "unknown field `bogus`, expected one of `count`, `data`, `hash`, `note` at line 1 column 8"},
      {"{\"count\":1,\"count\":x}", "duplicate field `count` at line 1 column 18"},
      {"{\"count\":1.5,\"bogus\":1}", "invalid type: floating point `1.5`, expected u64 at line 1 column 12"},
      {"{}", "missing field `count` at line 1 column 2"},
      {"{\"data\":[],\"note\":\"\"}", "missing field `count` at line 1 column 21"},
      {"{\"count\":1,\"data\":[]}", "missing field `hash` at line 1 column 21"},
      {"[]", "invalid length 0, expected struct Sample with 4 elements at line 1 column 2"},
      {"[1,[]," + hash + "]", "invalid length 3, expected struct Sample with 4 elements at line 1 column 72"},
      {"[1,[]," + hash + ",\"n\",5]", "trailing characters at line 1 column 77"},
      {"\"abc\"", "invalid type: string \"abc\", expected struct Sample at line 1 column 5"},
      {"5", "invalid type: integer `5`, expected struct Sample at line 1 column 1"},
      {"-5", "invalid type: integer `-5`, expected struct Sample at line 1 column 2"},
      {"1.5", "invalid type: floating point `1.5`, expected struct Sample at line 1 column 3"},
      {"true", "invalid type: boolean `true`, expected struct Sample at line 1 column 4"},
      {"null", "invalid type: null, expected struct Sample at line 1 column 4"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"count\" 1}", "expected `:` at line 1 column 10"},
      {"{\"count\":1 \"data\":[]}", "expected `,` or `}` at line 1 column 12"},
      {"{\"count\":1,}", "trailing comma at line 1 column 12"},
      {"{\"count\":1", "EOF while parsing an object at line 1 column 10"},
      {"{" + all + "} {", "trailing characters at line 1 column 96"},
  };
  for (const auto& c : cases) EXPECT_EQ(sample_outcome(c.input), c.expected) << c.input;
  // Keys are compared after unescaping.
  auto escaped = parse_all("{\"c\\u006funt\":1,\"data\":[],\"hash\":" + hash + "}", read_sample);
  ASSERT_TRUE(escaped) << escaped.error().text();
  EXPECT_EQ(escaped->count, 1u);
}

TEST(JsonReader, PositionsOnMultiLineInput) {
  const std::string hash = int_array(32, 1);
  // Lines are counted by '\n'. A '\r' before it is just one more byte on its line, and columns
  // restart after the newline.
  EXPECT_EQ(sample_outcome("{\n  \"count\": 1,\n  \"oops\": 2\n}"),
            "unknown field `oops`, expected one of `count`, `data`, `hash`, `note` at line 3 column 8");
  EXPECT_EQ(sample_outcome("{\n  \"count\": 1,\r\n  \"data\": [\n    1,\n    300\n  ]\n}"),
            "invalid value: integer `300`, expected u8 at line 5 column 7");
  EXPECT_EQ(sample_outcome("{\"count\": 1,\n\"data\": [],\n\"hash\": " + hash + "\n}\n\n x"),
            "trailing characters at line 6 column 2");
}

TEST(JsonReader, ExpectedNames) {
  constexpr std::array<std::string_view, 3> names = {"a", "b", "c"};
  // One name is quoted alone, two are joined with "or", and three or more become "one of" a comma
  // list.
  EXPECT_EQ(expected_names(std::span(names).first(1)), "`a`");
  EXPECT_EQ(expected_names(std::span(names).first(2)), "`a` or `b`");
  EXPECT_EQ(expected_names(names), "one of `a`, `b`, `c`");
  static constexpr std::array<std::string_view, 2> two = {"receipt", "batch_hash"};
  // With no optional mask given, the spec has only required fields. The callback is never reached
  // because the first key is already unknown.
  constexpr RecordSpec desc{"Confirmation", two};
  Reader r("{\"note\":1}");
  EXPECT_EQ(r.read_record(desc, [](std::size_t) -> Status { return {}; }).error().text(),
            "unknown field `note`, expected `receipt` or `batch_hash` at line 1 column 7");
}

TEST(JsonReader, UnitVariants) {
  constexpr std::array<std::string_view, 3> names = {"add", "remove", "leave"};
  // A variant is either a string naming it or an object with one member whose value is null. The
  // result is the name's index, matched after unescaping.
  const auto variant = [&](std::string_view in) -> std::string {
    auto r = parse_all(in, [&](Reader& reader) { return reader.read_unit_variant(names); });
    return r ? std::to_string(*r) : r.error().text();
  };
  EXPECT_EQ(variant("\"remove\""), "1");
  EXPECT_EQ(variant("\"le\\u0061ve\""), "2");
  EXPECT_EQ(variant(" { \"leave\" : null } "), "2");
  // Names match case-sensitively. A second member fails at its comma, and top values other than a
  // string or an object fail as "expected value" at their first byte.
  const Case cases[] = {
      {"\"Add\"", "unknown variant `Add`, expected one of `add`, `remove`, `leave` at line 1 column 5"},
      {"{\"Add\":null}", "unknown variant `Add`, expected one of `add`, `remove`, `leave` at line 1 column 6"},
      {"{\"add\":1}", "invalid type: integer `1`, expected null at line 1 column 8"},
      {"{\"add\":null,\"remove\":null}", "expected `}` at line 1 column 12"},
      {"{\"add\":null", "EOF while parsing an object at line 1 column 11"},
      {"{}", "expected value at line 1 column 2"},
      {"{5:null}", "invalid type: integer `5`, expected variant identifier at line 1 column 2"},
      {"5", "expected value at line 1 column 1"},
      {"null", "expected value at line 1 column 1"},
      {"[\"add\"]", "expected value at line 1 column 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(variant(c.input), c.expected) << c.input;
}

// Nested arrays read recursively through the generic array interface.
Status read_nested(Reader& r) {
  // Each level opens with begin_array, then recurses once for each element until has_element
  // reports that the array has closed.
  PT_TRY(r.begin_array());
  bool first = true;
  for (;;) {
    PT_ASSIGN_OR_RETURN(bool more, r.has_element(first));
    if (!more) return {};
    PT_TRY(read_nested(r));
  }
}

TEST(JsonReader, NestingLimit) {
  const auto nested = [](std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
  };
  // Exactly MAX_DEPTH levels read. One more is refused at column 129, where the opening bracket
  // past the limit stands.
  const std::string at_limit = nested(MAX_DEPTH);
  const std::string too_deep = nested(MAX_DEPTH + 1);
  Reader ok(at_limit);
  EXPECT_TRUE(read_nested(ok));
  EXPECT_TRUE(ok.end());
  Reader deep(too_deep);
  EXPECT_EQ(read_nested(deep).error().text(), "recursion limit exceeded at line 1 column 129");
  // Depth is given back as arrays close: many siblings at the limit are fine.
  std::string siblings = std::string(MAX_DEPTH - 1, '[');
  for (int i = 0; i < 300; ++i) siblings += (i ? ",[]" : "[]");
  siblings += std::string(MAX_DEPTH - 1, ']');
  Reader wide(siblings);
  EXPECT_TRUE(read_nested(wide));
}

}  // namespace
}  // namespace pt::json
