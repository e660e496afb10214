// Hosts of special URLs: IPv6 in brackets, IPv4 in its decimal, octal and
// hexadecimal number forms, and domains brought to ASCII by UTS #46
// (non-transitional, hyphen and DNS length rules off, Bidi and joiner rules on).
#include <unicode/uidna.h>

#include <climits>

#include "common/hex_digit.h"
#include "common/ipv6_text.h"
#include "common/utf8.h"
#include "p2p/url.h"

namespace pt::p2p {
namespace {

// Returned by the cursor in parse_ipv6 once it is past the input; bytes read as unsigned char
// never equal it.
constexpr int PAST_END = -1;

bool is_ascii_digit(int c) { return c >= '0' && c <= '9'; }

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// Percent-encoded bytes become the bytes they stand for; a "%" not followed by
// two hexadecimal digits stays as it is.
std::string percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    // The bounds test needs two bytes after "%": "%41b" gives "Ab", while "%4" at the end and
    // "%zz" are copied as they stand.
    if (in[i] == '%' && i + 2 < in.size() && hex_digit_value(in[i + 1]) >= 0 &&
        hex_digit_value(in[i + 2]) >= 0) {
      out.push_back(
          static_cast<char>(hex_digit_value(in[i + 1]) * 16 + hex_digit_value(in[i + 2])));
      i += 2;
    } else {
      out.push_back(in[i]);
    }
  }
  return out;
}

// The dot-separated parts of a text, at most `N` of them; `count` tells how
// many there were in all.
template <std::size_t N>
struct Parts {
  std::array<std::string_view, N> items;
  std::size_t count = 0;
};

template <std::size_t N>
Parts<N> split_dots(std::string_view text) {
  // An empty text gives one empty part, "1.2." gives three with the last empty, and "a..b" has an
  // empty middle part.
  Parts<N> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = text.find('.', start);
    const std::string_view part =
        text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (parts.count < N) parts.items[parts.count] = part;
    ++parts.count;
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

// One part of an IPv4 address: decimal, octal after a leading "0", hexadecimal
// after "0x". Values past 2^32 are clamped, as every caller refuses them.
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  unsigned radix = 10;
  // "0x" alone leaves nothing to read and yields 0, as "0" does; "08" fails because 8 is not an
  // octal digit.
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (char ch : s) {
    const int d = hex_digit_value(static_cast<unsigned char>(ch));
    if (d < 0 || static_cast<unsigned>(d) >= radix) return std::nullopt;
    value = value * radix + static_cast<unsigned>(d);
    // Capping after each digit keeps value * radix + digit within 64 bits, and the cap is above
    // every limit parse_ipv4 accepts, so such a part is refused.
    if (value > (std::uint64_t{1} << 33)) value = std::uint64_t{1} << 33;
  }
  return value;
}

// True when the last non-empty label is a number, so that the host must be
// an IPv4 address.
bool ends_in_number(std::string_view domain) {
  // A trailing dot is dropped first, so "a.1." still ends in a number.
  if (!domain.empty() && domain.back() == '.') domain.remove_suffix(1);
  const std::size_t dot = domain.rfind('.');
  const std::string_view last = dot == std::string_view::npos ? domain : domain.substr(dot + 1);
  if (last.empty()) return false;
  bool digits = true;
  for (char ch : last) digits = digits && is_ascii_digit(ch);
  if (digits) return true;
  // Besides all-digit labels, a label such as "0x1f" or "0x" counts; "0xg" does not, and the host
  // stays a domain.
  return last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X') &&
         ipv4_number(last).has_value();
}

Result<Host> parse_ipv4(std::string_view input) {
  const Error invalid = Error::other("invalid IPv4 address in URL");
  // Five slots are enough to tell a trailing empty part from one part too many.
  auto parts = split_dots<5>(input);
  if (parts.count > 5) return invalid;
  // One empty part left by a final dot is dropped, so "1.2.3.4." reads as four parts.
  if (parts.count > 1 && parts.items[parts.count - 1].empty()) --parts.count;
  if (parts.count > 4) return invalid;
  std::array<std::uint64_t, 4> numbers{};
  for (std::size_t i = 0; i < parts.count; ++i) {
    auto n = ipv4_number(parts.items[i]);
    if (!n) return invalid;
    numbers[i] = *n;
  }
  const std::size_t last = parts.count - 1;
  // Every part but the last must fit in a byte; the last fills the bytes that remain, up to 2^32 -
  // 1 when it is alone and up to 255 when it is the fourth.
  for (std::size_t i = 0; i < last; ++i) {
    if (numbers[i] > 255) return invalid;
  }
  if (numbers[last] >= (std::uint64_t{1} << (8 * (5 - parts.count)))) return invalid;
  std::uint64_t address = numbers[last];
  for (std::size_t i = 0; i < last; ++i) address += numbers[i] << (8 * (3 - i));
  Host host;
  host.kind = HostKind::Ipv4;
  host.ipv4 = static_cast<std::uint32_t>(address);
  return host;
}

// Reads up to eight 16-bit pieces; `compress` records the piece index where "::" stood, and the
// pieces after it are moved to the end afterwards.
Result<Host> parse_ipv6(std::string_view input) {
  const Error invalid = Error::other("invalid IPv6 address in URL");
  std::array<std::uint16_t, 8> address{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  const auto c = [&]() -> int {
    return p < input.size() ? static_cast<unsigned char>(input[p]) : PAST_END;
  };
  if (c() == ':') {
    if (p + 1 >= input.size() || input[p + 1] != ':') return invalid;
    p += 2;
    compress = ++piece;
  }
  while (c() != PAST_END) {
    if (piece == 8) return invalid;
    // A colon at the start of a piece is the second colon of "::", the piece before having
    // consumed the first; a second "::" is refused.
    if (c() == ':') {
      if (compress) return invalid;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    // At most four hex digits make a piece; a fifth is then an unexpected byte and fails below.
    while (length < 4 && hex_digit_value(c()) >= 0) {
      value = value * 16 + static_cast<unsigned>(hex_digit_value(c()));
      ++p;
      ++length;
    }
    if (c() == '.') {
      // An IPv4 address in the last two pieces.
      if (length == 0) return invalid;
      // The digits read as hex are read again as decimal; the dotted tail fills two pieces, so it
      // may start no later than piece 6.
      p -= length;
      if (piece > 6) return invalid;
      int numbers_seen = 0;
      while (c() != PAST_END) {
        std::optional<unsigned> ipv4_piece;
        if (numbers_seen > 0) {
          if (c() == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return invalid;
          }
        }
        if (!is_ascii_digit(c())) return invalid;
        while (is_ascii_digit(c())) {
          const unsigned number = static_cast<unsigned>(c() - '0');
          if (!ipv4_piece) {
            ipv4_piece = number;
          } else if (*ipv4_piece == 0) {
            // A number that starts with "0" and has more digits, like "01", is refused.
            return invalid;
          } else {
            ipv4_piece = *ipv4_piece * 10 + number;
          }
          if (*ipv4_piece > 255) return invalid;
          ++p;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return invalid;
      break;
    }
    if (c() == ':') {
      ++p;
      // A trailing single colon, as in "1:", is refused.
      if (c() == PAST_END) return invalid;
    } else if (c() != PAST_END) {
      return invalid;
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress) {
    // The pieces after "::" are swapped to the end: "1::2" reads as pieces 1 and 2 with compress
    // 1, and becomes 1:0:0:0:0:0:0:2.
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return invalid;
  }
  Host host;
  host.kind = HostKind::Ipv6;
  host.ipv6 = address;
  return host;
}

// Code points that no domain may hold: the host delimiters, C0 controls, "%"
// and DEL.
bool is_forbidden_domain_byte(unsigned char b) {
  if (b <= 0x20 || b == 0x7F) return true;
  constexpr std::string_view FORBIDDEN = "#%/:<>?@[\\]^|";
  return FORBIDDEN.find(static_cast<char>(b)) != std::string_view::npos;
}

const UIDNA* uts46() {
  // Built once, on first use; if opening fails, the null is kept and every call then reports the
  // data as unavailable.
  static const UIDNA* const idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* made = uidna_openUTS46(
        UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII, &status);
    return U_SUCCESS(status) ? made : nullptr;
  }();
  return idna;
}

// UTS #46 ToASCII. The hyphen rules and the DNS length rules (empty labels
// included) are not applied to URL hosts.
Result<std::string> uts46_to_ascii(std::string_view domain) {
  const Error invalid = Error::other("invalid domain in URL");
  const UIDNA* idna = uts46();
  if (idna == nullptr) return Error::other("IDNA data unavailable");
  // Bounds the input so that every length passed as int32_t stays in range.
  if (domain.size() > INT32_MAX / 8) return invalid;
  constexpr std::uint32_t IGNORED = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                    UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                    UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  // The first try leaves room for the input plus 16 bytes; when the result is longer, the call
  // reports the length it needs and the second try allocates exactly that.
  std::string out(domain.size() + 16, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    const int32_t length =
        uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                               static_cast<int32_t>(out.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
      out.assign(static_cast<std::size_t>(length), '\0');
      continue;
    }
    // An error bit outside the ignored ones refuses the domain; a second overflow falls through to
    // the error after the loop.
    if (U_FAILURE(status) || (info.errors & ~IGNORED) != 0) return invalid;
    out.resize(static_cast<std::size_t>(length));
    return out;
  }
  return invalid;
}

// A label that claims to be Punycode, which UTS #46 must check.
bool has_ace_label(std::string_view domain) {
  // Checks the start of every label for "xn--" in any case, so "a.XN--b" counts.
  for (std::size_t start = 0;;) {
    const std::string_view rest = domain.substr(start);
    if (rest.size() >= 4 && ascii_lower(rest[0]) == 'x' && ascii_lower(rest[1]) == 'n' &&
        rest[2] == '-' && rest[3] == '-') {
      return true;
    }
    const std::size_t dot = domain.find('.', start);
    if (dot == std::string_view::npos) return false;
    start = dot + 1;
  }
}

Result<std::string> domain_to_ascii(std::string_view domain) {
  bool ascii = true;
  for (char ch : domain) ascii = ascii && static_cast<unsigned char>(ch) < 0x80;
  std::string result;
  // Pure ASCII with no such label skips ICU and is only lower-cased.
  if (ascii && !has_ace_label(domain)) {
    // UTS #46 maps ASCII to lower case and changes nothing else here.
    result.reserve(domain.size());
    for (char ch : domain) result.push_back(ascii_lower(ch));
  } else {
    PT_ASSIGN_OR_RETURN(result, uts46_to_ascii(domain));
  }
  // Either way, the result must be non-empty and hold only ASCII bytes outside the forbidden set,
  // so "a b", or a "%" left by percent_decode as in "%zz", fails.
  if (result.empty()) return Error::other("invalid domain in URL");
  for (char ch : result) {
    const auto b = static_cast<unsigned char>(ch);
    if (b >= 0x80 || is_forbidden_domain_byte(b)) return Error::other("invalid domain in URL");
  }
  return result;
}

std::string serialize_ipv4(std::uint32_t address) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += std::to_string((address >> shift) & 0xFF);
    if (shift != 0) out.push_back('.');
  }
  return out;
}

}  // namespace

std::string Host::serialize() const {
  switch (kind) {
    case HostKind::Domain:
      return domain;
    case HostKind::Ipv4:
      return serialize_ipv4(ipv4);
    case HostKind::Ipv6:
      return "[" + format_ipv6(ipv6) + "]";
    case HostKind::Empty:
      break;
  }
  return {};
}

Result<Host> parse_host(std::string_view input) {
  // Bracketed text must close with "]" and its inside is read only as IPv6; "[" alone fails.
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') {
      return Error::other("invalid IPv6 address in URL");
    }
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  if (input.empty()) return Error::other("missing host in URL");
  const std::string domain = percent_decode(input);
  // A decoding failure would leave U+FFFD, which no domain may hold.
  if (!is_valid_utf8(domain)) return Error::other("invalid domain in URL");
  PT_ASSIGN_OR_RETURN(std::string ascii, domain_to_ascii(domain));
  if (ends_in_number(ascii)) return parse_ipv4(ascii);
  Host host;
  host.kind = HostKind::Domain;
  host.domain = std::move(ascii);
  return host;
}

}  // namespace pt::p2p
