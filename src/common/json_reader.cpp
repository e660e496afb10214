#include "common/json_reader.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) || defined(__i386__)
#include <tmmintrin.h>
#define PT_JSON_GROUPS 1
#endif

#include "common/hex_digit.h"
#include "common/json_writer.h"
#include "common/utf8.h"

namespace pt::json {
namespace {

constexpr std::string_view PAIR_TEXT = "a pair of byte arrays";

inline bool is_digit(char c) {
  return static_cast<unsigned>(static_cast<unsigned char>(c)) - static_cast<unsigned>('0') <= 9u;
}

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xc0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xe0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
}

// Whether the eight bytes at `p` are all plain ASCII inside a string: none
// is a quote, a backslash, a control character or part of a multi-byte
// sequence. May say no for plain bytes (the caller then looks at them one
// by one), never yes for others.
inline bool plain_ascii8(const char* p) {
  constexpr std::uint64_t ONES = 0x0101010101010101;
  constexpr std::uint64_t HIGH = 0x8080808080808080;
  std::uint64_t w;
  std::memcpy(&w, p, sizeof w);
  // The lowest byte below 0x20, or equal to the quote or the backslash,
  // borrows into its high bit; a byte from 0x80 up has it already.
  const std::uint64_t control = w - ONES * 0x20;
  const std::uint64_t quote = (w ^ (ONES * '"')) - ONES;
  const std::uint64_t backslash = (w ^ (ONES * '\\')) - ONES;
  return ((control | quote | backslash | w) & HIGH) == 0;
}

std::size_t find_name(std::span<const std::string_view> names, std::string_view key) {
  return static_cast<std::size_t>(std::find(names.begin(), names.end(), key) - names.begin());
}

std::string quoted(std::string_view text) {
  std::string s;
  write_string(s, text);
  return s;
}

}  // namespace

struct Reader::Number {
  const char* begin = nullptr;
  const char* end = nullptr;
  bool negative = false;
  bool fraction = false;  // has a fraction or an exponent
  bool overflow = false;  // magnitude above 2^64 - 1
  std::uint64_t value = 0;

  std::string text() const { return std::string(begin, end); }
};

std::string expected_names(std::span<const std::string_view> names) {
  if (names.empty()) return "nothing";
  const auto tick = [](std::string_view n) { return "`" + std::string(n) + "`"; };
  if (names.size() == 1) return tick(names[0]);
  if (names.size() == 2) return tick(names[0]) + " or " + tick(names[1]);
  std::string s = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i != 0) s += ", ";
    s += tick(names[i]);
  }
  return s;
}

Error Reader::error_at(const char* at, std::string message) const {
  std::size_t line = 1;
  const char* line_start = begin_;
  for (const char* q = begin_; q < at; ++q) {
    if (*q == '\n') {
      ++line;
      line_start = q + 1;
    }
  }
  return Error::json(std::move(message), line, static_cast<std::size_t>(at - line_start));
}

Error Reader::eof_error(std::string_view what) const {
  return error_at(end_, "EOF while parsing " + std::string(what));
}

Error Reader::unexpected(std::string message) {
  if (p_ != end_) ++p_;
  return error(std::move(message));
}

Status Reader::enter() {
  if (++depth_ > MAX_DEPTH) return error("recursion limit exceeded");
  return {};
}

Status Reader::end() {
  skip_whitespace();
  if (p_ != end_) return unexpected("trailing characters");
  return {};
}

Status Reader::expect_byte(char c, std::string_view message) {
  skip_whitespace();
  if (p_ == end_) return eof_error("an object");
  if (*p_ != c) return unexpected(std::string(message));
  ++p_;
  return {};
}

// ---- scalars ---------------------------------------------------------------

Status Reader::scan_number(Number& n) {
  n.begin = p_;
  if (*p_ == '-') {
    n.negative = true;
    ++p_;
  }
  const auto digits_follow = [&]() -> Status {
    if (p_ == end_) return eof_error("a value");
    if (!is_digit(*p_)) return unexpected("invalid number");
    return {};
  };
  PT_TRY(digits_follow());
  if (*p_ == '0') {
    ++p_;
    if (p_ != end_ && is_digit(*p_)) return unexpected("invalid number");
  } else {
    constexpr std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();
    for (; p_ != end_ && is_digit(*p_); ++p_) {
      const auto d = static_cast<std::uint64_t>(*p_ - '0');
      if (n.value > (MAX - d) / 10) {
        n.overflow = true;
      } else if (!n.overflow) {
        n.value = n.value * 10 + d;
      }
    }
  }
  if (p_ != end_ && *p_ == '.') {
    n.fraction = true;
    ++p_;
    PT_TRY(digits_follow());
    while (p_ != end_ && is_digit(*p_)) ++p_;
  }
  if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
    n.fraction = true;
    ++p_;
    if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    PT_TRY(digits_follow());
    while (p_ != end_ && is_digit(*p_)) ++p_;
  }
  n.end = p_;
  return {};
}

Status Reader::read_unsigned(std::uint64_t& out, std::uint64_t max, std::string_view expected) {
  skip_whitespace();
  if (p_ == end_) return eof_error("a value");
  if (*p_ != '-' && !is_digit(*p_)) return invalid_type(expected);
  Number n;
  PT_TRY(scan_number(n));
  const std::string tail = ", expected " + std::string(expected);
  if (n.fraction) return error("invalid type: floating point `" + n.text() + "`" + tail);
  if (n.negative) return error("invalid value: integer `" + n.text() + "`" + tail);
  if (n.overflow) return error("number out of range: integer `" + n.text() + "`" + tail);
  if (n.value > max) return error("invalid value: integer `" + n.text() + "`" + tail);
  out = n.value;
  return {};
}

Status Reader::read(std::uint64_t& out) {
  return read_unsigned(out, std::numeric_limits<std::uint64_t>::max(), "u64");
}

Status Reader::read(std::uint8_t& out) {
  std::uint64_t v = 0;
  PT_TRY(read_unsigned(v, 255, "u8"));
  out = static_cast<std::uint8_t>(v);
  return {};
}

Status Reader::read_literal(std::string_view word) {
  for (char c : word) {
    if (p_ == end_) return eof_error("a value");
    if (*p_ != c) return unexpected("invalid literal");
    ++p_;
  }
  return {};
}

Status Reader::read(bool& out) {
  skip_whitespace();
  if (p_ == end_) return eof_error("a value");
  if (*p_ == 't') {
    PT_TRY(read_literal("true"));
    out = true;
    return {};
  }
  if (*p_ == 'f') {
    PT_TRY(read_literal("false"));
    out = false;
    return {};
  }
  return invalid_type("a boolean");
}

Status Reader::read_null() {
  skip_whitespace();
  if (p_ == end_) return eof_error("a value");
  if (*p_ == 'n') return read_literal("null");
  return invalid_type("null");
}

Result<std::string_view> Reader::read_string_view(std::string& scratch) {
  ++p_;  // the opening quote
  const char* start = p_;
  // Fast path: no escape, the result views the input.
  while (p_ != end_) {
    while (end_ - p_ >= 8 && plain_ascii8(p_)) p_ += 8;
    if (p_ == end_) break;
    const auto c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      std::string_view view(start, static_cast<std::size_t>(p_ - start));
      ++p_;
      return view;
    }
    if (c == '\\') break;
    if (c < 0x20) return unexpected("control character (\\u0000-\\u001F) found while parsing a string");
    if (c < 0x80) {
      ++p_;
      continue;
    }
    const std::size_t n = utf8_sequence(p_, end_);
    if (n == 0) return unexpected("invalid UTF-8 in string");
    p_ += n;
  }
  if (p_ == end_) return eof_error("a string");
  scratch.assign(start, p_);
  const auto read_hex4 = [&](std::uint32_t& cp) -> Status {
    cp = 0;
    for (int i = 0; i < 4; ++i) {
      if (p_ == end_) return eof_error("a string");
      const int h = hex_digit_value(*p_);
      if (h < 0) return unexpected("invalid escape");
      cp = cp * 16 + static_cast<std::uint32_t>(h);
      ++p_;
    }
    return {};
  };
  while (p_ != end_) {
    const auto c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      ++p_;
      return std::string_view(scratch);
    }
    if (c < 0x20) return unexpected("control character (\\u0000-\\u001F) found while parsing a string");
    if (c >= 0x80) {
      const std::size_t n = utf8_sequence(p_, end_);
      if (n == 0) return unexpected("invalid UTF-8 in string");
      scratch.append(p_, n);
      p_ += n;
      continue;
    }
    ++p_;
    if (c != '\\') {
      scratch += static_cast<char>(c);
      continue;
    }
    if (p_ == end_) break;
    const char e = *p_++;
    if (const std::optional<char> byte = escaped_byte(e)) {
      scratch += *byte;
      continue;
    }
    if (e != 'u') {
      --p_;
      return unexpected("invalid escape");
    }
    std::uint32_t cp = 0;
    PT_TRY(read_hex4(cp));
    if (cp >= 0xdc00 && cp <= 0xdfff) return error("unpaired surrogate in \\u escape");
    if (cp >= 0xd800 && cp <= 0xdbff) {
      if (p_ == end_) return eof_error("a string");
      if (*p_ != '\\') return unexpected("unpaired surrogate in \\u escape");
      ++p_;
      if (p_ == end_) return eof_error("a string");
      if (*p_ != 'u') return unexpected("unpaired surrogate in \\u escape");
      ++p_;
      std::uint32_t low = 0;
      PT_TRY(read_hex4(low));
      if (low < 0xdc00 || low > 0xdfff) return error("unpaired surrogate in \\u escape");
      cp = 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00);
    }
    append_utf8(scratch, cp);
  }
  return eof_error("a string");
}

Status Reader::read(std::string& out) {
  skip_whitespace();
  if (p_ == end_) return eof_error("a value");
  if (*p_ != '"') return invalid_type("a string");
  PT_ASSIGN_OR_RETURN(std::string_view view, read_string_view(scratch_));
  out.assign(view);
  return {};
}

// ---- descriptions of unexpected values ----------------------------------------

Result<std::string> Reader::describe_value() {
  skip_whitespace();
  if (p_ == end_) return eof_error("a value");
  switch (*p_) {
    case '"': {
      PT_ASSIGN_OR_RETURN(std::string_view s, read_string_view(scratch_));
      return "string " + quoted(s);
    }
    case 't':
      PT_TRY(read_literal("true"));
      return std::string("boolean `true`");
    case 'f':
      PT_TRY(read_literal("false"));
      return std::string("boolean `false`");
    case 'n':
      PT_TRY(read_literal("null"));
      return std::string("null");
    case '[':
      ++p_;
      return std::string("sequence");
    case '{':
      ++p_;
      return std::string("map");
    default:
      break;
  }
  if (*p_ == '-' || is_digit(*p_)) {
    Number n;
    PT_TRY(scan_number(n));
    return (n.fraction ? "floating point `" : "integer `") + n.text() + "`";
  }
  return unexpected("expected value");
}

Error Reader::invalid_type(std::string_view expected) {
  auto found = describe_value();
  if (!found) return std::move(found).error();
  return error("invalid type: " + found.value() + ", expected " + std::string(expected));
}

// ---- arrays ------------------------------------------------------------------

Status Reader::begin_array(std::string_view expected) {
  skip_whitespace();
  if (p_ == end_) return eof_error("a value");
  if (*p_ != '[') return invalid_type(expected);
  ++p_;
  return enter();
}

Result<bool> Reader::has_element(bool& first) {
  skip_whitespace();
  if (p_ == end_) return eof_error("a list");
  if (*p_ == ']') {
    ++p_;
    leave();
    return false;
  }
  if (first) {
    first = false;
    return true;
  }
  if (*p_ != ',') return unexpected("expected `,` or `]`");
  ++p_;
  skip_whitespace();
  if (p_ == end_) return eof_error("a value");
  if (*p_ == ']') return unexpected("trailing comma");
  return true;
}

namespace {

// Appends to a byte vector through a cursor, the vector sized ahead and cut
// to what was written when the sink goes, so that the element loop keeps its
// place in registers instead of the vector's own fields.
template <class Out>
class ByteSink {
 public:
  ByteSink(Out& out, std::size_t expected) : out_(out) {
    const std::size_t at = out_.size();
    out_.resize(at + std::max<std::size_t>(expected, 1));
    at_ = out_.data() + at;
    end_ = out_.data() + out_.size();
  }
  ByteSink(const ByteSink&) = delete;
  ByteSink& operator=(const ByteSink&) = delete;
  ~ByteSink() { out_.resize(written()); }

  // Room for `n` more bytes at the cursor.
  std::uint8_t* reserve(std::size_t n) {
    if (static_cast<std::size_t>(end_ - at_) < n) {
      const std::size_t at = written();
      out_.resize(2 * out_.size() + n);
      at_ = out_.data() + at;
      end_ = out_.data() + out_.size();
    }
    return at_;
  }
  void advance_to(std::uint8_t* at) { at_ = at; }
  void put(std::uint8_t b) { *reserve(1) = b; ++at_; }

 private:
  std::size_t written() const { return static_cast<std::size_t>(at_ - out_.data()); }

  Out& out_;
  std::uint8_t* at_;
  std::uint8_t* end_;
};

// A byte array's elements are read 64 input bytes at a time from bitmaps of
// the digits and commas in them (bit i for the byte at i).
constexpr std::size_t CHUNK = 64;

struct ChunkMaps {
  std::uint64_t digits = 0;
  std::uint64_t commas = 0;
  std::uint64_t zeros = 0;  // the digit 0
};

inline ChunkMaps classify(const char* q) {
  ChunkMaps m;
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  const __m128i digit_zero = _mm_set1_epi8('0');
  const __m128i nine = _mm_set1_epi8(9);
  const __m128i comma = _mm_set1_epi8(',');
  const auto bits = [](__m128i lanes, unsigned i) {
    return static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(lanes))) << (16 * i);
  };
  for (unsigned i = 0; i < CHUNK / 16; ++i) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + 16 * i));
    // A digit is at most 9 above '0' (an unsigned, saturating difference).
    const __m128i above_zero = _mm_sub_epi8(v, digit_zero);
    m.digits |= bits(_mm_cmpeq_epi8(_mm_subs_epu8(above_zero, nine), zero), i);
    m.commas |= bits(_mm_cmpeq_epi8(v, comma), i);
    m.zeros |= bits(_mm_cmpeq_epi8(above_zero, zero), i);
  }
#else
  for (unsigned i = 0; i < CHUNK; ++i) {
    m.digits |= static_cast<std::uint64_t>(is_digit(q[i])) << i;
    m.commas |= static_cast<std::uint64_t>(q[i] == ',') << i;
    m.zeros |= static_cast<std::uint64_t>(q[i] == '0') << i;
  }
#endif
  return m;
}

// The value of an element of `digits` (1 to 3) decimal digits whose first
// four bytes (the digits and what follows) are `w`, the first byte lowest,
// when it is at most 255; `big` is set otherwise.
inline std::uint8_t small_element(std::uint32_t w, unsigned digits, std::uint32_t& big) {
  // The digits' values moved up to end in the third byte, lowest byte
  // first: d0 d1 d2, 0 d0 d1 or 0 0 d0.
  const std::uint32_t u = ((w ^ 0x30303030u) << ((24 - 8 * digits) & 31)) & 0xffffffu;
  // As a big-endian number, three digit values compare like the number.
  big |= static_cast<std::uint32_t>((__builtin_bswap32(u) >> 8) > 0x020505u);
  // 100 d0 + 10 d1 + d2 in the third byte of the product.
  return static_cast<std::uint8_t>((u * 0x00640a01u) >> 16);
}

#if defined(PT_JSON_GROUPS)
// Four elements of one to three digits each, commas after every one, are
// at most 16 bytes: one load. Their lengths (3^4 patterns) pick a shuffle
// that moves each element's digits to the end of its own 4-byte lane, with
// zeros before them; two multiply-adds then give the four values.
struct GroupShuffles {
  alignas(16) std::array<std::array<std::uint8_t, 16>, 81> lanes{};
  constexpr GroupShuffles() {
    for (unsigned pattern = 0; pattern < 81; ++pattern) {
      unsigned rest = pattern;
      unsigned start = 0;
      for (unsigned e = 0; e < 4; ++e) {
        const unsigned length = rest % 3 + 1;
        rest /= 3;
        for (unsigned k = 0; k < 4; ++k) {
          // Lane bytes: hundreds, tens, ones, and a zero.
          const bool digit = k < 3 && k >= 3 - length;
          lanes[pattern][4 * e + k] =
              digit ? static_cast<std::uint8_t>(start + k - (3 - length)) : std::uint8_t{0x80};
        }
        start += length + 1;
      }
    }
  }
};
constexpr GroupShuffles GROUP_SHUFFLES;

bool cpu_has_ssse3() {
  static const bool has = __builtin_cpu_supports("ssse3");
  return has;
}

// From the start of an element at `p`: groups of four elements of the
// simple form, each followed by a comma, for as long as they come and 16
// bytes of input are left. Gives the comma after the last element taken, or
// `p` when none was.
template <class Out>
__attribute__((target("ssse3"))) const char* read_element_groups(const char* p, const char* end,
                                                                ByteSink<Out>& sink) {
  const char* done = p;
  const __m128i digit_zero = _mm_set1_epi8('0');
  const __m128i nine = _mm_set1_epi8(9);
  const __m128i comma = _mm_set1_epi8(',');
  const __m128i weights = _mm_setr_epi8(100, 10, 1, 0, 100, 10, 1, 0, 100, 10, 1, 0, 100, 10, 1, 0);
  const __m128i ones = _mm_set1_epi16(1);
  const __m128i byte_max = _mm_set1_epi32(255);
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i values = _mm_sub_epi8(v, digit_zero);
    const unsigned digits = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_subs_epu8(values, nine), _mm_setzero_si128())));
    const unsigned zeros = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, digit_zero)));
    // The commas, with four bits above the window so that each ctz is
    // defined: a missing comma reads as a position past the window.
    unsigned commas = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, comma))) | 0xf0000u;
    const unsigned c1 = static_cast<unsigned>(__builtin_ctz(commas));
    commas &= commas - 1;
    const unsigned c2 = static_cast<unsigned>(__builtin_ctz(commas));
    commas &= commas - 1;
    const unsigned c3 = static_cast<unsigned>(__builtin_ctz(commas));
    commas &= commas - 1;
    const unsigned c4 = static_cast<unsigned>(__builtin_ctz(commas));
    if (c4 >= 16) break;
    const unsigned l1 = c1;
    const unsigned l2 = c2 - c1 - 1;
    const unsigned l3 = c3 - c2 - 1;
    const unsigned l4 = c4 - c3 - 1;
    // Lengths 1 to 3 (an empty element wraps around to a large length).
    if (l1 - 1 > 2 || l2 - 1 > 2 || l3 - 1 > 2 || l4 - 1 > 2) break;
    const unsigned span = (1u << c4) - 1;  // the four elements and the commas between
    const unsigned separators = (1u << c1) | (1u << c2) | (1u << c3);
    // Every other byte a digit, and no element of two or more digits
    // starting with a zero.
    if ((~digits & span) != separators) break;
    const unsigned starts = 1u | (separators << 1);
    if ((zeros & starts & (digits >> 1) & span) != 0) break;
    const unsigned pattern = (l1 - 1) + 3 * (l2 - 1) + 9 * (l3 - 1) + 27 * (l4 - 1);
    const __m128i shuffle =
        _mm_load_si128(reinterpret_cast<const __m128i*>(GROUP_SHUFFLES.lanes[pattern].data()));
    const __m128i lanes = _mm_shuffle_epi8(values, shuffle);
    const __m128i sums = _mm_madd_epi16(_mm_maddubs_epi16(lanes, weights), ones);
    if (_mm_movemask_epi8(_mm_cmpgt_epi32(sums, byte_max)) != 0) break;
    const __m128i packed = _mm_packus_epi16(_mm_packs_epi32(sums, sums), sums);
    std::uint8_t* out = sink.reserve(4);
    const std::uint32_t four = static_cast<std::uint32_t>(_mm_cvtsi128_si32(packed));
    std::memcpy(out, &four, sizeof four);
    sink.advance_to(out + 4);
    done = p + c4;
    p += c4 + 1;
  }
  return done;
}
#endif

// From the start of an element at `p`: the elements of the simple form
// (one to three digits, at most 255 and without a leading zero, each
// followed by a comma and the next element's first digit), appended to
// `sink`, as long as they last and at least CHUNK + 4 bytes of input are
// left. Gives the end of the last element taken (the comma after it), or `p`
// when none was. Whatever it stops at is read by the general rules.
template <class Out>
const char* read_simple_elements(const char* p, const char* end, ByteSink<Out>& sink) {
#if defined(PT_JSON_GROUPS)
  if (cpu_has_ssse3()) {
    const char* grouped = read_element_groups(p, end, sink);
    if (grouped != p) return grouped;
  }
#endif
  const char* done = p;
  while (static_cast<std::size_t>(end - p) >= CHUNK + 4) {
    const ChunkMaps m = classify(p);
    const std::uint64_t separators = ~m.digits;
    const std::uint64_t starts = (separators << 1) | 1;
    // The first byte where the simple form may end: a separator other than a
    // comma, a separator where an element should start (an empty element),
    // the fourth digit in a row, a zero that starts an element of more
    // digits, or the chunk's last byte (whose element goes on in the next
    // chunk).
    const std::uint64_t ends = (separators & ~m.commas) | (separators & starts) |
                               (m.digits & (m.digits << 1) & (m.digits << 2) & (m.digits << 3)) |
                               (m.zeros & starts & (m.digits >> 1)) | (std::uint64_t{1} << (CHUNK - 1));
    const unsigned limit = static_cast<unsigned>(__builtin_ctzll(ends));
    // Every comma before the limit ends an element of one to three digits
    // without a leading zero.
    std::uint64_t commas = separators & ((std::uint64_t{1} << limit) - 1);
    std::uint8_t* const first = sink.reserve(CHUNK / 2);
    std::uint8_t* out = first;
    std::uint32_t big = 0;
    unsigned start = 0;
    while (commas != 0) {
      const unsigned comma = static_cast<unsigned>(__builtin_ctzll(commas));
      std::uint32_t w;
      std::memcpy(&w, p + start, sizeof w);
      *out++ = small_element(w, comma - start, big);
      start = comma + 1;
      commas &= commas - 1;
    }
    if (big != 0) {
      // An element above 255: this chunk is left to the general rules,
      // which refuse that element with its exact error.
      sink.advance_to(first);
      return done;
    }
    sink.advance_to(out);
    if (start == 0) return done;
    done = p + start - 1;
    if (limit != CHUNK - 1) return done;
    p += start;
  }
  return done;
}

}  // namespace

template <class Out>
Status Reader::read_byte_elements(Out& out) {
  bool first = true;
  PT_ASSIGN_OR_RETURN(bool more, has_element(first));
  if (!more) return {};
  // Every element but the last takes at least two bytes (a digit and a
  // comma) before the first closing bracket, where a byte array ends or is
  // refused.
  const void* close = std::memchr(p_, ']', static_cast<std::size_t>(end_ - p_));
  const char* limit = close != nullptr ? static_cast<const char*>(close) : end_;
  ByteSink<Out> sink(out, static_cast<std::size_t>(limit - p_) / 2 + 1);
  for (;;) {
    // The cursor is at an element: the run of simple ones first, which
    // leaves the cursor at the separator after the last one it took.
    const char* after = read_simple_elements(p_, end_, sink);
    if (after == p_) {
      // One element by the general rules. Fast path: one to three digits
      // forming 0..255, followed by neither a digit nor a fraction or
      // exponent. Everything else is read again by the full number reader,
      // which gives the exact error.
      const char* start = p_;
      unsigned d = static_cast<unsigned char>(*p_) - static_cast<unsigned>('0');
      bool fast = false;
      if (d <= 9) {
        unsigned v = d;
        ++p_;
        if (d != 0 && p_ != end_ && (d = static_cast<unsigned char>(*p_) - static_cast<unsigned>('0')) <= 9) {
          v = v * 10 + d;
          ++p_;
          if (p_ != end_ && (d = static_cast<unsigned char>(*p_) - static_cast<unsigned>('0')) <= 9) {
            v = v * 10 + d;
            ++p_;
          }
        }
        fast = v <= 255 &&
               (p_ == end_ || (!is_digit(*p_) && *p_ != '.' && *p_ != 'e' && *p_ != 'E'));
        if (fast) sink.put(static_cast<std::uint8_t>(v));
      }
      if (!fast) {
        p_ = start;
        std::uint8_t b = 0;
        PT_TRY(read(b));
        sink.put(b);
      }
    } else {
      p_ = after;
    }
    // The separator.
    PT_ASSIGN_OR_RETURN(more, has_element(first));
    if (!more) return {};
  }
}

Status Reader::read(Bytes& out) {
  out.clear();
  PT_TRY(begin_array("a byte array"));
  return read_byte_elements(out);
}

Status Reader::read(SecretBytes& out) {
  out.clear();
  PT_TRY(begin_array("a byte array"));
  return read_byte_elements(out);
}

Status Reader::read_bytes_sized(Bytes& out) {
  PT_TRY(read(scratch_bytes_));
  out.assign(scratch_bytes_.begin(), scratch_bytes_.end());
  return {};
}

Status Reader::read_bytes32_as(Bytes32& out, std::string_view expected) {
  PT_TRY(begin_array(expected));
  scratch_bytes_.clear();
  PT_TRY(read_byte_elements(scratch_bytes_));
  if (scratch_bytes_.size() != out.size()) {
    return error("invalid length " + std::to_string(scratch_bytes_.size()) +
                 ", expected an array of length 32");
  }
  std::copy(scratch_bytes_.begin(), scratch_bytes_.end(), out.begin());
  return {};
}

Status Reader::read(Bytes32& out) { return read_bytes32_as(out, "an array of length 32"); }

Status Reader::read(std::optional<Bytes32>& out) {
  skip_whitespace();
  if (p_ != end_ && *p_ == 'n') {
    PT_TRY(read_literal("null"));
    out.reset();
    return {};
  }
  Bytes32 value{};
  PT_TRY(read_bytes32_as(value, "an array of length 32 or null"));
  out = value;
  return {};
}

Status Reader::read(std::vector<Bytes32>& out) {
  return read_list(out, [](Reader& r) { return r.read_bytes32(); });
}

Status Reader::read(std::vector<Bytes>& out) {
  return read_list(out, [](Reader& r) { return r.read_bytes(); });
}

Status Reader::read(std::vector<std::pair<Bytes, Bytes>>& out) {
  return read_list(out, [](Reader& r) -> Result<std::pair<Bytes, Bytes>> {
    std::pair<Bytes, Bytes> pair;
    PT_TRY(r.begin_array(PAIR_TEXT));
    bool first = true;
    Bytes* parts[2] = {&pair.first, &pair.second};
    for (std::size_t i = 0; i < 2; ++i) {
      PT_ASSIGN_OR_RETURN(bool more, r.has_element(first));
      if (!more) {
        return r.error("invalid length " + std::to_string(i) + ", expected " + std::string(PAIR_TEXT));
      }
      PT_TRY(r.read_bytes_sized(*parts[i]));
    }
    PT_ASSIGN_OR_RETURN(bool extra, r.has_element(first));
    if (extra) return r.unexpected("trailing characters");
    return pair;
  });
}

// ---- objects ---------------------------------------------------------------------

template <class OnKey, class OnValue>
Status Reader::read_members(OnKey&& on_key, OnValue&& on_value) {
  ++p_;  // the opening brace
  PT_TRY(enter());
  skip_whitespace();
  if (p_ == end_) return eof_error("an object");
  if (*p_ != '}') {
    for (;;) {
      if (*p_ != '"') return unexpected("key must be a string");
      PT_ASSIGN_OR_RETURN(std::string_view key, read_string_view(scratch_));
      PT_TRY(on_key(key));
      PT_TRY(expect_byte(':', "expected `:`"));
      PT_TRY(on_value());
      skip_whitespace();
      if (p_ == end_) return eof_error("an object");
      if (*p_ == '}') break;
      if (*p_ != ',') return unexpected("expected `,` or `}`");
      ++p_;
      skip_whitespace();
      if (p_ == end_) return eof_error("an object");
      if (*p_ == '}') return unexpected("trailing comma");
    }
  }
  ++p_;
  leave();
  return {};
}

// ---- any value -----------------------------------------------------------------

Result<nlohmann::json> Reader::read_value() {
  skip_whitespace();
  if (p_ == end_) return eof_error("a value");
  switch (*p_) {
    case '"': {
      PT_ASSIGN_OR_RETURN(std::string_view s, read_string_view(scratch_));
      return nlohmann::json(std::string(s));
    }
    case 't':
    case 'f': {
      PT_ASSIGN_OR_RETURN(bool b, read_bool());
      return nlohmann::json(b);
    }
    case 'n':
      PT_TRY(read_literal("null"));
      return nlohmann::json(nullptr);
    case '[': {
      PT_TRY(begin_array());
      nlohmann::json array = nlohmann::json::array();
      bool first = true;
      for (;;) {
        PT_ASSIGN_OR_RETURN(bool more, has_element(first));
        if (!more) return array;
        PT_ASSIGN_OR_RETURN(nlohmann::json element, read_value());
        array.push_back(std::move(element));
      }
    }
    case '{':
      return read_object_value({});
    default:
      break;
  }
  if (*p_ != '-' && !is_digit(*p_)) return unexpected("expected value");
  Number n;
  PT_TRY(scan_number(n));
  return number_value(n);
}

Result<nlohmann::json> Reader::read_object_value(std::string_view skipped) {
  nlohmann::json object = nlohmann::json::object();
  std::string key;
  PT_TRY(read_members(
      [&](std::string_view name) -> Status {
        key.assign(name);
        return {};
      },
      [&]() -> Status {
        if (!skipped.empty() && key == skipped) return skip_value();
        PT_ASSIGN_OR_RETURN(nlohmann::json value, read_value());
        object[key] = std::move(value);
        return {};
      }));
  return object;
}

Result<nlohmann::json> Reader::read_value_without(std::string_view skipped) {
  if (peek() != '{') return read_value();
  return read_object_value(skipped);
}

Status Reader::skip_value() {
  skip_whitespace();
  if (p_ == end_) return eof_error("a value");
  switch (*p_) {
    case '"':
      PT_TRY(read_string_view(scratch_));
      return {};
    case 't':
    case 'f':
      PT_TRY(read_bool());
      return {};
    case 'n':
      return read_literal("null");
    case '[': {
      PT_TRY(begin_array());
      bool first = true;
      for (;;) {
        PT_ASSIGN_OR_RETURN(bool more, has_element(first));
        if (!more) return {};
        PT_TRY(skip_value());
      }
    }
    case '{':
      return read_members([](std::string_view) -> Status { return {}; },
                          [&]() -> Status { return skip_value(); });
    default:
      break;
  }
  if (*p_ != '-' && !is_digit(*p_)) return unexpected("expected value");
  // A short unsigned integer, as every element of a byte string is, can only
  // be good: read over in place.
  const char* q = p_;
  if (*q == '0') {
    ++q;
  } else {
    while (q != end_ && is_digit(*q) && q - p_ < 19) ++q;
  }
  if (q != p_ && (q == end_ || (!is_digit(*q) && *q != '.' && *q != 'e' && *q != 'E'))) {
    p_ = q;
    return {};
  }
  Number n;
  PT_TRY(scan_number(n));
  // Only a number that becomes a double can be refused.
  if (n.fraction || n.overflow || n.negative) PT_TRY(number_value(n));
  return {};
}

Result<nlohmann::json> Reader::number_value(const Number& n) {
  if (!n.fraction && !n.overflow) {
    if (!n.negative) return nlohmann::json(n.value);
    if (n.value <= std::uint64_t{1} << 63) {
      return nlohmann::json(static_cast<std::int64_t>(~n.value + 1));
    }
  }
  // The program keeps the "C" locale: the decimal point is a period. A value
  // too small for a double reads as zero, one too large is refused.
  const double d = std::strtod(n.text().c_str(), nullptr);
  if (!std::isfinite(d)) return error("number out of range");
  return nlohmann::json(d);
}

// ---- any value as canonical text -------------------------------------------------

Status Reader::read_canonical(std::string& out) {
  skip_whitespace();
  if (p_ == end_) return eof_error("a value");
  switch (*p_) {
    case '"': {
      const char* open = p_;
      PT_ASSIGN_OR_RETURN(std::string_view s, read_string_view(scratch_));
      // Read without an escape (the view is of the input), it holds nothing
      // the writer escapes: its text is its canonical form.
      if (s.data() == open + 1) {
        out.append(open, p_);
      } else {
        write_string(out, s);
      }
      return {};
    }
    case 't':
    case 'f': {
      PT_ASSIGN_OR_RETURN(bool b, read_bool());
      out += b ? "true" : "false";
      return {};
    }
    case 'n':
      PT_TRY(read_literal("null"));
      out += "null";
      return {};
    case '[': {
      PT_TRY(begin_array());
      out += '[';
      bool first = true;
      for (bool written = false;; written = true) {
        PT_ASSIGN_OR_RETURN(bool more, has_element(first));
        if (!more) break;
        if (written) out += ',';
        PT_TRY(read_canonical(out));
      }
      out += ']';
      return {};
    }
    case '{':
      return read_canonical_object(out);
    default:
      break;
  }
  if (*p_ != '-' && !is_digit(*p_)) return unexpected("expected value");
  Number n;
  PT_TRY(scan_number(n));
  // An integer that fits 64 bits is written as it was read (the grammar
  // allows no leading zeros), but for the sign of -0.
  if (!n.fraction && !n.overflow && (!n.negative || n.value <= std::uint64_t{1} << 63)) {
    if (n.negative && n.value == 0) {
      out += '0';
    } else {
      out.append(n.begin, n.end);
    }
    return {};
  }
  PT_ASSIGN_OR_RETURN(nlohmann::json value, number_value(n));
  out += value.dump();
  return {};
}

Status Reader::read_canonical_object(std::string& out) {
  // Each member is written where it stands, "key":value; the object is put
  // in order afterwards only when its keys did not come sorted and unique.
  struct Member {
    std::string key;
    std::size_t begin = 0;
    std::size_t end = 0;
  };
  std::vector<Member> members;
  bool ordered = true;
  const std::size_t start = out.size();
  out += '{';
  PT_TRY(read_members(
      [&](std::string_view key) -> Status {
        if (!members.empty()) {
          out += ',';
          if (!(members.back().key < key)) ordered = false;
        }
        members.push_back(Member{std::string(key), out.size(), 0});
        write_string(out, key);
        out += ':';
        return {};
      },
      [&]() -> Status {
        PT_TRY(read_canonical(out));
        members.back().end = out.size();
        return {};
      }));
  if (!ordered) {
    std::vector<std::size_t> order(members.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return members[a].key < members[b].key; });
    std::string sorted = "{";
    sorted.reserve(out.size() - start);
    for (std::size_t i = 0; i < order.size(); ++i) {
      // Of equal keys, in input order after the sort, the last stands.
      if (i + 1 < order.size() && members[order[i + 1]].key == members[order[i]].key) continue;
      if (sorted.size() > 1) sorted += ',';
      const Member& m = members[order[i]];
      sorted.append(out, m.begin, m.end - m.begin);
    }
    out.resize(start);
    out += sorted;
  }
  out += '}';
  return {};
}

// ---- records and variants ------------------------------------------------------

Status Reader::read_record(const RecordSpec& desc, FieldFn field) {
  skip_whitespace();
  if (p_ == end_) return eof_error("a value");
  const std::size_t count = desc.fields.size();
  if (count > 64) return error("record with more than 64 fields");
  if (*p_ == '[') {
    ++p_;
    PT_TRY(enter());
    bool first = true;
    for (std::size_t i = 0; i < count; ++i) {
      PT_ASSIGN_OR_RETURN(bool more, has_element(first));
      if (!more) {
        return error("invalid length " + std::to_string(i) + ", expected struct " +
                     std::string(desc.name) + " with " + std::to_string(count) + " elements");
      }
      PT_TRY(field(i));
    }
    PT_ASSIGN_OR_RETURN(bool extra, has_element(first));
    if (extra) return unexpected("trailing characters");
    return {};
  }
  if (*p_ != '{') return invalid_type("struct " + std::string(desc.name));
  std::uint64_t seen = 0;
  std::size_t index = 0;
  PT_TRY(read_members(
      [&](std::string_view key) -> Status {
        index = find_name(desc.fields, key);
        if (index == count) {
          return error("unknown field `" + std::string(key) + "`, expected " + expected_names(desc.fields));
        }
        const std::uint64_t bit = std::uint64_t{1} << index;
        if (seen & bit) return error("duplicate field `" + std::string(key) + "`");
        seen |= bit;
        return {};
      },
      [&]() { return field(index); }));
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint64_t bit = std::uint64_t{1} << i;
    if (!(seen & bit) && !(desc.optional & bit)) {
      return error("missing field `" + std::string(desc.fields[i]) + "`");
    }
  }
  return {};
}

Result<std::size_t> Reader::read_unit_variant(std::span<const std::string_view> variants) {
  skip_whitespace();
  if (p_ == end_) return eof_error("a value");
  const auto name = [&]() -> Result<std::size_t> {
    PT_ASSIGN_OR_RETURN(std::string_view text, read_string_view(scratch_));
    const std::size_t i = find_name(variants, text);
    if (i == variants.size()) {
      return error("unknown variant `" + std::string(text) + "`, expected " +
                   expected_names(variants));
    }
    return i;
  };
  if (*p_ == '"') return name();
  if (*p_ != '{') return unexpected("expected value");
  ++p_;
  PT_TRY(enter());
  skip_whitespace();
  if (p_ == end_) return eof_error("an object");
  if (*p_ != '"') return invalid_type("variant identifier");
  PT_ASSIGN_OR_RETURN(std::size_t index, name());
  PT_TRY(expect_byte(':', "expected `:`"));
  PT_TRY(read_null());
  PT_TRY(expect_byte('}', "expected `}`"));
  leave();
  return index;
}

}  // namespace pt::json
