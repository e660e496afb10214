/*
 * Tests the binary codec. Structs list their fields through PT_TLS_FIELDS or write tls_write and
 * tls_read by hand. Integers are encoded big-endian, an optional gets a presence byte, a vector
 * gets a length prefix and a fixed array has no prefix. decode_all must consume every byte, each
 * malformed input maps to one short error text, and a Reader made by vector() is bounded by that
 * vector's length.
 */
#include <gtest/gtest.h>

#include "mls/codec.h"
#include "mls/test_support.h"

namespace pt::mls {
namespace {

enum class Kind : std::uint16_t { A = 1, B = 2 };

struct Inner {
  std::uint8_t tag = 0;
  Bytes data;
  PT_TLS_FIELDS(tag, data)
  bool operator==(const Inner&) const = default;
};

struct Outer {
  Kind kind = Kind::A;
  std::uint32_t number = 0;
  std::uint64_t big = 0;
  std::optional<Inner> maybe;
  std::vector<Inner> list;
  std::array<std::uint8_t, 2> pair{};
  PT_TLS_FIELDS(kind, number, big, maybe, list, pair)
  bool operator==(const Outer&) const = default;
};

// A hand-written codec, as for structs selected by a tag.
struct Tagged {
  std::uint16_t value = 0;
  void tls_write(Writer& w) const {
    w.u8(7);
    w.u16(value);
  }
  // Reads the tag first and refuses anything but 7 before the value is read, so a wrong tag stops
  // decoding with "bad tag".
  Status tls_read(Reader& r) {
    PT_ASSIGN_OR_RETURN(std::uint8_t tag, r.u8());
    if (tag != 7) return Error::other("bad tag");
    PT_ASSIGN_OR_RETURN(value, r.u16());
    return {};
  }
};

// Writes and reads nothing, so every element of a vector of NoFields takes zero bytes.
struct NoFields {
  void tls_write(Writer&) const {}
  Status tls_read(Reader&) { return {}; }
};

TEST(Codec, StructRoundTrip) {
  Outer v{Kind::B, 0x01020304, 0x1122334455667788, Inner{9, {0xaa}}, {{1, {}}, {2, {3, 4}}},
          {0xde, 0xad}};
  auto bytes = encode(v);
  ASSERT_TRUE(bytes.ok());
  // The list prefix 06 counts bytes, not elements: Inner{1,{}} is 01 00 and Inner{2,{3,4}} is 02
  // 02 03 04, six bytes in all. The two-byte pair carries no prefix.
  EXPECT_EQ(hex_encode(*bytes),
            "0002"                   // kind
            "01020304"               // number
            "1122334455667788"       // big
            "01" "09" "01aa"         // maybe present
            "06" "0100" "02020304"   // list of two Inner
            "dead");                 // fixed pair
  auto back = decode_all<Outer>(*bytes);
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(*back, v);

  // In a default Outer, the absent optional encodes as one 00 byte and decodes back to no value.
  Outer none;
  auto none_bytes = encode(none);
  ASSERT_TRUE(none_bytes.ok());
  auto none_back = decode_all<Outer>(*none_bytes);
  ASSERT_TRUE(none_back.ok());
  EXPECT_FALSE(none_back->maybe.has_value());
}

TEST(Codec, LengthPrefixBoundaries) {
  struct Case {
    std::size_t length;
    const char* prefix;
  };
  // The top two bits of the first byte select the prefix size: 00 means one byte up to 63, 01
  // means two bytes up to 16383, and 10 means four bytes. So 64 becomes 40 40, 16384 becomes 80 00
  // 40 00, and MAX_VECTOR_LENGTH is the largest four-byte value, bfffffff.
  const Case cases[] = {
      {0, "00"},          {63, "3f"},         {64, "4040"},
      {16383, "7fff"},    {16384, "80004000"}, {MAX_VECTOR_LENGTH, "bfffffff"},
  };
  for (const Case& c : cases) {
    Writer w;
    w.varint(c.length);
    ASSERT_TRUE(w.status().ok());
    EXPECT_EQ(hex_encode(w.bytes()), c.prefix) << c.length;
    Reader r(w.bytes());
    auto back = r.varint();
    ASSERT_TRUE(back.ok()) << c.prefix;
    EXPECT_EQ(*back, c.length);
  }
  Writer w;
  // One past the maximum has no valid prefix, and the Writer records the failure in its status.
  w.varint(std::size_t{MAX_VECTOR_LENGTH} + 1);
  ASSERT_FALSE(w.status().ok());
  EXPECT_EQ(w.status().error().text(), "vector too long");
}

// The fixed head of an Outer: kind, number, big.
#define HEAD "0001" "00000005" "0000000000000000"

TEST(Codec, MalformedInputsRefused) {
  struct Case {
    const char* name;
    const char* input;
    const char* error;
  };
  // After HEAD come the optional byte and then the list prefix. 4025 puts 37 in two bytes though
  // one would do, 80003fff puts 16383 in four though two would do, and c0 uses the reserved top
  // bits. A huge length is checked against the remaining input and reported as truncated.
  const Case cases[] = {
      {"empty", "", "truncated"},
      {"short integer", "00", "truncated"},
      {"optional byte 2", HEAD "02", "invalid optional"},
      {"optional byte ff", HEAD "ff", "invalid optional"},
      {"non-minimal 2-byte", HEAD "00" "4025", "invalid length prefix"},
      {"non-minimal 4-byte", HEAD "00" "80000025", "invalid length prefix"},
      {"non-minimal 4-byte for 2", HEAD "00" "80003fff", "invalid length prefix"},
      {"reserved prefix", HEAD "00" "c0", "invalid length prefix"},
      {"length past input", HEAD "00" "05" "01", "truncated"},
      {"huge length", HEAD "00" "bfffffff" "01", "truncated"},
      {"truncated prefix", HEAD "00" "40", "truncated"},
      {"element past vector", HEAD "00" "02" "01" "05", "truncated"},
      {"missing fixed", HEAD "00" "00" "de", "truncated"},
      {"trailing bytes", HEAD "00" "00" "dead" "00", "trailing bytes"},
  };
  for (const Case& c : cases) {
    auto r = decode_all<Outer>(hex(c.input));
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().text(), c.error) << c.name;
  }
}
#undef HEAD

TEST(Codec, CustomHooksAndVectorsOfThem) {
  std::vector<Tagged> list{{1}, {0xbeef}};
  auto bytes = encode(list);
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(hex_encode(*bytes), "06" "070001" "07beef");
  auto back = decode_all<std::vector<Tagged>>(*bytes);
  ASSERT_TRUE(back.ok());
  ASSERT_EQ(back->size(), 2u);
  EXPECT_EQ((*back)[1].value, 0xbeef);

  // 03 08 00 01 is a three-byte vector whose only element carries tag 8.
  auto bad = decode_all<std::vector<Tagged>>(hex("03080001"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), "bad tag");

  // Elements that take no bytes cannot make a vector loop.
  auto empty = decode_all<std::vector<NoFields>>(hex("0100"));
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().text(), "invalid vector");
}

// The sub-reader sees only aabb: a three-byte read fails, a u16 consumes it exactly, and the outer
// reader keeps cc, which its finish reports as trailing.
TEST(Codec, SubReaderStaysInsideItsVector) {
  auto input = hex("02" "aabb" "cc");
  Reader r(input);
  auto sub = r.vector();
  ASSERT_TRUE(sub.ok());
  EXPECT_EQ(sub->remaining(), 2u);
  EXPECT_FALSE(sub->fixed(3).ok());
  EXPECT_TRUE(sub->u16().ok());
  EXPECT_TRUE(sub->finish().ok());
  EXPECT_EQ(r.remaining(), 1u);
  EXPECT_EQ(r.finish().error().text(), "trailing bytes");
}

}  // namespace
}  // namespace pt::mls
