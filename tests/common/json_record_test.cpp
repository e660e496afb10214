/*
 * Tests the table-driven record codec. Each record<T> table lists named fields with member
 * pointers, and one table both writes and reads its type. text writes compact JSON with the fields
 * in table order. value builds an nlohmann::json. read takes a Reader, driven by parse_all, and
 * accepts an object with fields in any order or an array with every field in table order. Read
 * errors end with the line and column just after the last byte read.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json_record.h"
#include "common/json_test_text.h"

namespace pt::json {
namespace {

enum class Colour { red, green };

// Pairs each name with the enum value at the same index. The tests write a colour as a bare string
// and read it from a string or from a one-key object such as {"red":null); an unknown name is
// refused with both names listed.
constexpr UnitVariants<Colour, 2> COLOURS{{"red", "green"}, {Colour::red, Colour::green}};

struct Inner {
  std::uint8_t small = 0;
  std::string label;

  bool operator==(const Inner&) const = default;
  void serialize(std::string& out) const;
  nlohmann::json to_value() const;
  static Result<Inner> deserialize(Reader& reader);
};

// small is required. label is optional, so {"small":1} reads with label empty; the array form
// [2,"b"] reads as well.
constexpr auto INNER = record<Inner>("Inner", field("small", &Inner::small),
                                     optional_field("label", &Inner::label));

// These three forward to INNER, so Inner's text, value and reading all use the one field list.
void Inner::serialize(std::string& out) const { INNER.write(out, *this); }
nlohmann::json Inner::to_value() const { return INNER.value(*this); }
Result<Inner> Inner::deserialize(Reader& reader) { return INNER.read(reader); }

// One member of every kind the table takes; the first and the last field
// may be left out of the object form.
struct Outer {
  std::optional<Bytes> maybe;
  std::uint64_t count = 0;
  Bytes32 hash{};
  std::vector<Bytes32> hashes;
  std::vector<std::pair<Bytes, Bytes>> pairs;
  Colour colour = Colour::red;
  Inner inner;
  std::vector<Inner> inners;
  nlohmann::json any;
  std::uint64_t last = 7;

  bool operator==(const Outer&) const = default;
};

// The order here fixes both the compact output order and the array positions, so the array form
// has 10 elements with maybe first and last tenth.
constexpr auto OUTER = record<Outer>(
    "Outer", optional_field("maybe", &Outer::maybe), field("count", &Outer::count),
    field("hash", &Outer::hash), field("hashes", &Outer::hashes), field("pairs", &Outer::pairs),
    field("colour", &Outer::colour, COLOURS), field("inner", &Outer::inner),
    field("inners", &Outer::inners), field("any", &Outer::any), optional_field("last", &Outer::last));

struct Secret {
  SecretKey key;
};

constexpr auto SECRET = record<Secret>("Secret", field("key", &Secret::key));

// Picks edge values: count is 2^64-1, hashes[1] ends in 255, pairs have empty sides, and label
// holds a quote and a newline that must be escaped. any is built with "z" before "a" to show that
// keys come out sorted.
Outer sample() {
  Outer o;
  o.maybe = Bytes{1, 2};
  o.count = 18446744073709551615u;
  o.hash.fill(9);
  o.hashes = {Bytes32{}, Bytes32{}};
  o.hashes[1][31] = 255;
  o.pairs = {{{1}, {}}, {{}, {2, 3}}};
  o.colour = Colour::green;
  o.inner = {4, "a\"b\n"};
  o.inners = {{5, ""}, {6, "x"}};
  o.any = nlohmann::json{{"z", 1}, {"a", {true, nullptr}}};
  o.last = 0;
  return o;
}

// Gives "ok" or the full error text with its position, so each case in the table below compares as
// a single string.
std::string outcome(std::string_view text) {
  auto read = parse_all(text, [](Reader& r) { return OUTER.read(r); });
  return read ? "ok" : read.error().text();
}

TEST(JsonRecord, WritesCompactInTableOrderAndReadsItBack) {
  const Outer o = sample();
  const std::string h9 = testing::int_array(32, 9);
  const std::string zero = testing::int_array(32, 0);
  // Drops the final "0]" (two characters) of the all-zero array and appends "255]", giving 31
  // zeros followed by 255.
  const std::string top = zero.substr(0, zero.size() - 2) + "255]";
  const std::string text = OUTER.text(o);
  EXPECT_EQ(text, R"({"maybe":[1,2],"count":18446744073709551615,"hash":)" + h9 + R"(,"hashes":[)" +
                      zero + "," + top +
                      R"(],"pairs":[[[1],[]],[[],[2,3]]],"colour":"green",)"
                      R"("inner":{"small":4,"label":"a\"b\n"},)"
                      R"("inners":[{"small":5,"label":""},{"small":6,"label":"x"}],)"
                      R"("any":{"a":[true,null],"z":1},"last":0})");
  // The compact text must read back to a value equal to o, member by member.
  auto read = parse_all(text, [](Reader& r) { return OUTER.read(r); });
  ASSERT_TRUE(read.ok()) << read.error().text();
  EXPECT_EQ(*read, o);
  // The value form holds the same fields as the text.
  EXPECT_EQ(OUTER.value(o), nlohmann::json::parse(text));

  // Default members with any set to null: maybe is nullopt, yet the value form still holds the
  // key, with null.
  Outer empty;
  empty.any = nullptr;
  EXPECT_EQ(OUTER.value(empty)["maybe"], nullptr);
  EXPECT_EQ(parse_all(OUTER.text(empty), [](Reader& r) { return OUTER.read(r); }).value(), empty);
}

TEST(JsonRecord, OptionalFieldsByTheirPlaceInTheTable) {
  const std::string inner = R"({"small":1})";
  const std::string hash = testing::int_array(32, 0);
  // Leaves out both optional fields, maybe and last. colour is given in its object form
  // {"red":null}.
  const std::string middle = R"("count":1,"hash":)" + hash +
                             R"(,"hashes":[],"pairs":[],"colour":{"red":null},"inner":)" + inner +
                             R"(,"inners":[],"any":null)";
  auto read = parse_all("{" + middle + "}", [](Reader& r) { return OUTER.read(r); });
  ASSERT_TRUE(read.ok()) << read.error().text();
  EXPECT_EQ(read->maybe, std::nullopt);
  EXPECT_EQ(read->last, 7u);  // the default stands
  EXPECT_EQ(read->inner.label, "");

  // The fault is reported after the last byte read: the end of `at`.
  const std::string object = "{" + middle;
  // The first five array positions: maybe null, count 1, hash, then empty hashes and empty pairs.
  const std::string array = "[null,1," + hash + ",[],[],";
  const struct {
    std::string text;
    std::string expected;
    std::string at;
  } cases[] = {
      {object + R"(,"maybe":null,"last":3})", "ok", ""},
      {R"({"last":3,"maybe":[1],)" + middle + "}", "ok", ""},
      {object + R"(,"maybe":"x"})", "invalid type: string \"x\", expected a byte array",
       object + R"(,"maybe":"x")"},
      {"{" + middle.substr(10) + "}", "missing field `count`", "{" + middle.substr(10) + "}"},
      {object + R"(,"count":2})", "duplicate field `count`", object + R"(,"count")"},
      {object + R"(,"other":2})",
       "unknown field `other`, expected one of `maybe`, `count`, `hash`, `hashes`, `pairs`, "
       "`colour`, `inner`, `inners`, `any`, `last`",
       object + R"(,"other")"},
      // The array form takes every field, the optional ones too.
      {array + R"("red",[1,"x"],[],{},3])", "ok", ""},
      {array + R"("red",[1,"x"],[],{}])", "invalid length 9, expected struct Outer with 10 elements",
       array + R"("red",[1,"x"],[],{}])"},
      {array + R"("blue",[1,"x"],[],{},3])", "unknown variant `blue`, expected `red` or `green`",
       array + R"("blue")"},
      {"3", "invalid type: integer `3`, expected struct Outer", "3"},
  };
  // An empty `at` means no position is expected. Otherwise the column is the length of `at`: for a
  // duplicate or unknown field that is just past the key, and for a missing field it is the
  // closing brace.
  for (const auto& c : cases) {
    const std::string expected =
        c.at.empty() ? c.expected
                     : c.expected + " at line 1 column " + std::to_string(c.at.size());
    EXPECT_EQ(outcome(c.text), expected) << c.text;
  }
}

TEST(JsonRecord, SecretKeyAsBytes) {
  Secret s;
  s.key.bytes().fill(1);
  const std::string text = SECRET.text(s);
  EXPECT_EQ(text.substr(0, 12), R"({"key":[1,1,)");
  auto read = parse_all(text, [](Reader& r) { return SECRET.read(r); });
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read->key, s.key);
}

TEST(JsonRecord, ReadAsGivesTheTypesForm) {
  // Each element may be in either form: the first is an object, the second an array in table
  // order.
  auto inners = parse_all(R"([{"small":1,"label":"a"},[2,"b"]])", read_as<std::vector<Inner>>);
  ASSERT_TRUE(inners.ok()) << inners.error().text();
  EXPECT_EQ(*inners, (std::vector<Inner>{{1, "a"}, {2, "b"}}));
  // 256 does not fit in a u8. Column 4 is just past "[256".
  EXPECT_EQ(parse_all("[256]", read_as<Bytes>).error().text(),
            "invalid value: integer `256`, expected u8 at line 1 column 4");
  EXPECT_EQ(COLOURS.text(Colour::green), std::string_view("green"));
}

// A part of a record held as a value of its own, its fields listed among the
// record's: written and read in the table's order, an optional one left out.
struct Totals {
  std::uint64_t sent = 0;
  std::optional<Bytes32> last;
  bool operator==(const Totals&) const = default;
};
struct Ledger {
  std::string name;
  Totals totals;
  std::uint64_t after = 0;
  bool operator==(const Ledger&) const = default;
};
// part_field and optional_part_field put Totals' members among Ledger's own top-level keys in
// table order (sent, name, last, after), with no nested object.
constexpr auto LEDGER = record<Ledger>(
    "Ledger", part_field("sent", &Ledger::totals, &Totals::sent), field("name", &Ledger::name),
    optional_part_field("last", &Ledger::totals, &Totals::last), field("after", &Ledger::after));

TEST(JsonRecord, PartFieldsAmongTheRecordsOwn) {
  const Ledger ledger{"l", {3, std::nullopt}, 9};
  // The text form writes the absent optional last as null rather than leaving it out.
  EXPECT_EQ(LEDGER.text(ledger), R"({"sent":3,"name":"l","last":null,"after":9})");
  auto read = [](std::string_view text) {
    return parse_all(text, [](Reader& r) { return LEDGER.read(r); });
  };
  // The object is read in a different key order with last left out. The array must carry all four
  // positions, with null for last.
  for (const char* text : {R"({"after":9,"name":"l","sent":3})", R"([3,"l",null,9])"}) {
    auto got = read(text);
    ASSERT_TRUE(got.ok()) << text << ": " << got.error().text();
    EXPECT_EQ(*got, ledger) << text;
  }
  // Column 22 is the closing brace: the missing required field is found only when the object ends.
  EXPECT_EQ(read(R"({"name":"l","after":9})").error().text(),
            "missing field `sent` at line 1 column 22");
  // The value form's keys come out sorted alphabetically, since nlohmann::json keeps object keys
  // in sorted order.
  EXPECT_EQ(LEDGER.value(ledger).dump(), R"({"after":9,"last":null,"name":"l","sent":3})");
}

}  // namespace
}  // namespace pt::json
