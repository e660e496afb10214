// The URL parser: one pass of a state machine over the input bytes, with a
// pointer that may step back, as web clients parse URLs. Non-ASCII bytes are
// percent-encoded one by one, which is the UTF-8 percent-encoding of their
// code points.
#include "p2p/url.h"

#include <cstddef>

#include "common/utf8.h"

namespace pt::p2p {
namespace {

// Past the input, c() yields this value; bytes are read as unsigned char (0 to 255), so it never
// equals a real byte.
constexpr int END = -1;

bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
// Adds 32 to an ASCII capital letter and returns every other value unchanged, so 'Q' gives 'q' and
// '5' gives '5'.
char lower(int c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); }

// Percent-encode sets, one bit each, over the printable ASCII bytes; every
// byte below 0x20 or above 0x7E is in each set.
enum EncodeSet : std::uint8_t {
  // Each set is one bit, so one table byte records every set a byte belongs to, and a lookup masks
  // it with the set wanted.
  FRAGMENT_SET = 1,
  SPECIAL_QUERY_SET = 2,
  PATH_SET = 4,
  USERINFO_SET = 8,
};

// The add calls OR bits in, so one byte can sit in several sets: '?' carries PATH_SET and
// USERINFO_SET only, so a path encodes it while a query or fragment keeps it.
constexpr std::array<std::uint8_t, 128> ENCODE_SETS = [] {
  std::array<std::uint8_t, 128> t{};
  const auto add = [&](std::uint8_t sets, std::string_view bytes) {
    for (char ch : bytes) t[static_cast<unsigned char>(ch)] |= sets;
  };
  add(FRAGMENT_SET, " \"<>`");
  constexpr std::uint8_t QUERY_AND_UP = SPECIAL_QUERY_SET | PATH_SET | USERINFO_SET;
  add(QUERY_AND_UP, " \"#<>");
  add(SPECIAL_QUERY_SET, "'");
  add(PATH_SET | USERINFO_SET, "?^`{}");
  add(USERINFO_SET, "/:;=@[\\]|");
  return t;
}();

// A printable byte outside the chosen set is copied. Any other byte becomes "%" and two upper-case
// hex digits, high nibble first, so 0xC3 gives "%C3", and a space, which every set holds, gives
// "%20".
void percent_encode(std::string& out, int c, EncodeSet set) {
  const auto b = static_cast<unsigned char>(c);
  if (b >= 0x20 && b <= 0x7E && (ENCODE_SETS[b] & set) == 0) {
    out.push_back(static_cast<char>(b));
    return;
  }
  static constexpr char HEX[] = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(HEX[b >> 4]);
  out.push_back(HEX[b & 0xF]);
}

// The scheme state accepts only these six; any other scheme ends the parse with an error.
bool is_special_scheme(std::string_view s) {
  return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

// Only `a` is lowered, so `b` must already be lower case: "%2E" matches "%2e".
bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(static_cast<unsigned char>(a[i])) != b[i]) return false;
  }
  return true;
}

// "%" is in no encode set, so "%2e" or "%2E" typed in a path reaches the buffer unchanged and
// counts as a dot segment here.
bool is_single_dot(std::string_view s) { return s == "." || equals_ignoring_case(s, "%2e"); }

bool is_double_dot(std::string_view s) {
  return s == ".." || equals_ignoring_case(s, ".%2e") || equals_ignoring_case(s, "%2e.") ||
         equals_ignoring_case(s, "%2e%2e");
}

// Exactly two bytes, a letter then ":" or "|": "C|" counts, "C:x" and "1:" do not.
bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(static_cast<unsigned char>(s[0])) && (s[1] == ':' || s[1] == '|');
}

bool is_normalized_windows_drive_letter(std::string_view s) {
  return is_windows_drive_letter(s) && s[1] == ':';
}

// The drive letter must fill the text or be followed by a path, query or fragment delimiter: "C:"
// and "c|/x" pass, "C:x" fails.
bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  return s.size() == 2 || s[2] == '/' || s[2] == '\\' || s[2] == '?' || s[2] == '#';
}

// The end of an authority, a host or a path segment in a special URL.
bool ends_component(int c) { return c == END || c == '/' || c == '\\' || c == '?' || c == '#'; }

// Leading and trailing C0 controls and spaces go; so does every tab and
// newline inside.
std::string trimmed(std::string_view in) {
  while (!in.empty() && static_cast<unsigned char>(in.front()) <= 0x20) in.remove_prefix(1);
  while (!in.empty() && static_cast<unsigned char>(in.back()) <= 0x20) in.remove_suffix(1);
  std::string out;
  out.reserve(in.size());
  for (char ch : in) {
    if (ch != '\t' && ch != '\n' && ch != '\r') out.push_back(ch);
  }
  return out;
}

enum class State {
  SchemeStart,
  Scheme,
  NoScheme,
  SpecialRelativeOrAuthority,
  Relative,
  RelativeSlash,
  SpecialAuthoritySlashes,
  SpecialAuthorityIgnoreSlashes,
  Authority,
  Host,
  Port,
  File,
  FileSlash,
  FileHost,
  PathStart,
  Path,
  Query,
  Fragment,
};

// Holds the parse in progress: the URL built so far, the current state, a buffer for the component
// being read, and the pointer p_, which may step back to re-read bytes or go to -1 to restart.
class Parser {
 public:
  Parser(std::string_view input, const Url* base) : in_(input), base_(base) {
    buffer_.reserve(input.size());
  }

  // Runs step() at every pointer position up to size(), where c() gives END, and stops once a step
  // leaves the pointer at or past the end. A state that reconsumes at END sets the pointer to
  // size() - 1, so the increment brings it back and the next state sees END too.
  Result<Url> run() {
    for (;;) {
      PT_TRY(step());
      if (p_ >= size()) return std::move(url_);
      ++p_;
    }
  }

 private:
  // Signed, so that p_ may sit at -1 after a restart and still compare with the length.
  std::ptrdiff_t size() const { return static_cast<std::ptrdiff_t>(in_.size()); }

  // The byte at the pointer, or END past the input.
  int c() const { return p_ >= 0 && p_ < size() ? static_cast<unsigned char>(in_[p_]) : END; }

  // The input after the pointer.
  std::string_view remaining() const {
    // Empty once the pointer is on the last byte or past it, so starts_with('/') is then false.
    return p_ + 1 < size() ? in_.substr(static_cast<std::size_t>(p_ + 1)) : std::string_view{};
  }

  // The input from the pointer on.
  std::string_view rest() const {
    return p_ >= 0 && p_ < size() ? in_.substr(static_cast<std::size_t>(p_)) : std::string_view{};
  }

  bool base_is_file() const { return base_ != nullptr && base_->scheme == "file"; }

  void shorten_path() {
    auto& path = url_.path;
    if (url_.scheme == "file" && path.size() == 1 && is_normalized_windows_drive_letter(path[0])) {
      return;
    }
    if (!path.empty()) path.pop_back();
  }

  // Reached only from the relative states, which run only when a base was given, so base_ is
  // non-null here.
  void copy_authority_from_base() {
    url_.username = base_->username;
    url_.password = base_->password;
    url_.host = base_->host;
    url_.port = base_->port;
  }

  void start_query() {
    url_.query.emplace();
    state_ = State::Query;
  }

  void start_fragment() {
    url_.fragment.emplace();
    state_ = State::Fragment;
  }

  // The buffer, which must not be empty, parsed as the URL's host.
  Status take_host() {
    if (buffer_.empty()) return Error::other("missing host in URL");
    PT_ASSIGN_OR_RETURN(url_.host, parse_host(buffer_));
    buffer_.clear();
    return {};
  }

  // The next run reads the same byte again, in `state`.
  void reconsume_in(State state) {
    state_ = state;
    --p_;
  }

  // With the base's path and query taken: a query or a fragment starts, or
  // the input goes on as a path beside the base's last segment (in place of
  // the whole path for a file URL that starts with a drive letter).
  void continue_from_base_path(int ch) {
    // At END nothing changes, so an empty input yields the base's authority, path and query, but
    // no fragment.
    if (ch == '?') {
      start_query();
    } else if (ch == '#') {
      start_fragment();
    } else if (ch != END) {
      // A relative path drops the base's query.
      url_.query.reset();
      // "C:/x" against a file base replaces the whole base path; otherwise the base's last segment
      // goes, so "b" against path ["a","x"] gives ["a","b"].
      if (url_.scheme == "file" && starts_with_windows_drive_letter(rest())) {
        url_.path.clear();
      } else {
        shorten_path();
      }
      reconsume_in(State::Path);
    }
  }

  // Handles the byte at the pointer, or END, in the current state; it may change the state, move
  // the pointer or fail, and failing ends the parse.
  Status step() {
    const int ch = c();
    switch (state_) {
      case State::SchemeStart:
        if (is_alpha(ch)) {
          // Scheme bytes are lower-cased as they are read, so "HTTP:" gives "http".
          buffer_.push_back(lower(ch));
          state_ = State::Scheme;
        } else {
          reconsume_in(State::NoScheme);
        }
        break;

      case State::Scheme:
        if (is_alpha(ch) || is_digit(ch) || ch == '+' || ch == '-' || ch == '.') {
          buffer_.push_back(lower(ch));
        } else if (ch == ':') {
          if (!is_special_scheme(buffer_)) return Error::other("unsupported URL scheme");
          url_.scheme = std::move(buffer_);
          buffer_.clear();
          if (url_.scheme == "file") {
            state_ = State::File;
          } else if (base_ != nullptr && base_->scheme == url_.scheme) {
            state_ = State::SpecialRelativeOrAuthority;
          } else {
            state_ = State::SpecialAuthoritySlashes;
          }
        } else {
          // Not a scheme after all: read the input again as a relative URL.
          buffer_.clear();
          state_ = State::NoScheme;
          // Any non-scheme byte, END included, lands here: for "a/b" or "abc" the increment in
          // run() turns -1 into 0 and the input is read again from its first byte.
          p_ = -1;
        }
        break;

      case State::NoScheme:
        // Also reached straight from SchemeStart when the input does not begin with a letter, such
        // as "/x" or "?q".
        if (base_ == nullptr) return Error::other("relative URL without a base");
        reconsume_in(base_is_file() ? State::File : State::Relative);
        break;

      case State::SpecialRelativeOrAuthority:
        // This step ends on the first slash and the extra increment passes the second, so both are
        // skipped.
        if (ch == '/' && remaining().starts_with('/')) {
          state_ = State::SpecialAuthorityIgnoreSlashes;
          ++p_;
        } else {
          reconsume_in(State::Relative);
        }
        break;

      case State::Relative:
        // The scheme is always the base's here, whether or not the input named it.
        url_.scheme = base_->scheme;
        if (ch == '/' || ch == '\\') {
          state_ = State::RelativeSlash;
        } else {
          // With no leading slash, the authority, path and query start as the base's, and
          // continue_from_base_path then edits them.
          copy_authority_from_base();
          url_.path = base_->path;
          url_.query = base_->query;
          continue_from_base_path(ch);
        }
        break;

      case State::RelativeSlash:
        if (ch == '/' || ch == '\\') {
          state_ = State::SpecialAuthorityIgnoreSlashes;
        } else {
          copy_authority_from_base();
          reconsume_in(State::Path);
        }
        break;

      case State::SpecialAuthoritySlashes:
        state_ = State::SpecialAuthorityIgnoreSlashes;
        if (ch == '/' && remaining().starts_with('/')) {
          ++p_;
        } else {
          --p_;
        }
        break;

      case State::SpecialAuthorityIgnoreSlashes:
        if (ch != '/' && ch != '\\') {
          reconsume_in(State::Authority);
        }
        break;

      case State::Authority:
        if (ch == '@') {
          // A second "@" means the earlier one belonged to the userinfo, so it is put back as
          // "%40" at the front of the buffer.
          if (at_sign_seen_) buffer_.insert(0, "%40");
          at_sign_seen_ = true;
          for (char b : buffer_) {
            // Only the first ":" in all userinfo text splits username from password, and the flag
            // lasts across "@": "a:b@c@h" gives username "a" and password "b%40c"; later colons
            // become "%3A".
            if (b == ':' && !password_token_seen_) {
              password_token_seen_ = true;
              continue;
            }
            percent_encode(password_token_seen_ ? url_.password : url_.username, b, USERINFO_SET);
          }
          buffer_.clear();
        } else if (ends_component(ch)) {
          if (at_sign_seen_ && buffer_.empty()) return Error::other("missing host in URL");
          // The pointer goes back by the buffer's length plus one, so after the increment the Host
          // state starts at the first byte after the last "@", or at the authority's first byte
          // when there was none.
          p_ -= static_cast<std::ptrdiff_t>(buffer_.size()) + 1;
          buffer_.clear();
          state_ = State::Host;
        } else {
          buffer_.push_back(static_cast<char>(ch));
        }
        break;

      case State::Host:
        // Colons inside "[...]" belong to an IPv6 address, so only a colon outside the brackets
        // starts the port.
        if (ch == ':' && !inside_brackets_) {
          PT_TRY(take_host());
          state_ = State::Port;
        } else if (ends_component(ch)) {
          // The delimiter is handed to PathStart, which consumes a leading slash and hands any
          // other byte on.
          --p_;
          PT_TRY(take_host());
          state_ = State::PathStart;
        } else {
          if (ch == '[') inside_brackets_ = true;
          if (ch == ']') inside_brackets_ = false;
          buffer_.push_back(static_cast<char>(ch));
        }
        break;

      case State::Port:
        if (is_digit(ch)) {
          buffer_.push_back(static_cast<char>(ch));
        } else if (ends_component(ch)) {
          if (!buffer_.empty()) {
            std::uint32_t port = 0;
            // Checking after each digit stops a long digit run before the sum can overflow, since
            // each step is at most 65535 * 10 + 9.
            for (char d : buffer_) {
              port = port * 10 + static_cast<std::uint32_t>(d - '0');
              if (port > 65535) return Error::other("URL port out of range");
            }
            if (default_port(url_.scheme) == port) {
              url_.port.reset();
            } else {
              url_.port = static_cast<std::uint16_t>(port);
            }
            buffer_.clear();
          }
          reconsume_in(State::PathStart);
        } else {
          // Any other byte, as in "h:8a", is an error.
          return Error::other("invalid URL port");
        }
        break;

      case State::File:
        url_.scheme = "file";
        url_.host = Host{};
        if (ch == '/' || ch == '\\') {
          state_ = State::FileSlash;
        } else if (base_is_file()) {
          url_.host = base_->host;
          url_.path = base_->path;
          url_.query = base_->query;
          continue_from_base_path(ch);
        } else {
          // Without a file base, "file:foo" gets path ["foo"] and an empty host.
          reconsume_in(State::Path);
        }
        break;

      case State::FileSlash:
        if (ch == '/' || ch == '\\') {
          state_ = State::FileHost;
        } else {
          if (base_is_file()) {
            url_.host = base_->host;
            if (!starts_with_windows_drive_letter(rest()) && !base_->path.empty() &&
                is_normalized_windows_drive_letter(base_->path[0])) {
              url_.path.push_back(base_->path[0]);
            }
          }
          reconsume_in(State::Path);
        }
        break;

      case State::FileHost:
        if (ends_component(ch)) {
          --p_;
          if (is_windows_drive_letter(buffer_)) {
            // A drive letter, not a host: the path state takes the buffer.
            state_ = State::Path;
          } else if (buffer_.empty()) {
            url_.host = Host{};
            state_ = State::PathStart;
          } else {
            PT_ASSIGN_OR_RETURN(url_.host, parse_host(buffer_));
            if (url_.host.kind == HostKind::Domain && url_.host.domain == "localhost") {
              url_.host = Host{};
            }
            buffer_.clear();
            state_ = State::PathStart;
          }
        } else {
          buffer_.push_back(static_cast<char>(ch));
        }
        break;

      case State::PathStart:
        state_ = State::Path;
        // A leading slash or backslash is consumed; any other byte is read again in Path.
        if (ch != '/' && ch != '\\') --p_;
        break;

      case State::Path:
        if (ends_component(ch)) {
          const bool slash = ch == '/' || ch == '\\';
          if (is_double_dot(buffer_)) {
            shorten_path();
            // A "." or ".." that ends the path leaves an empty last segment, so the path keeps its
            // trailing slash: "/a/b/.." gives ["a",""], shown as "/a/".
            if (!slash) url_.path.emplace_back();
          } else if (is_single_dot(buffer_)) {
            if (!slash) url_.path.emplace_back();
          } else {
            if (url_.scheme == "file" && url_.path.empty() && is_windows_drive_letter(buffer_)) {
              buffer_[1] = ':';
            }
            url_.path.push_back(buffer_);
          }
          buffer_.clear();
          if (ch == '?') start_query();
          if (ch == '#') start_fragment();
        } else {
          percent_encode(buffer_, ch, PATH_SET);
        }
        break;

      case State::Query:
        if (ch == '#') {
          start_fragment();
        } else if (ch != END) {
          // In a query, "#" starts the fragment and is not encoded; "'" is encoded, as this is the
          // special-query set.
          percent_encode(*url_.query, ch, SPECIAL_QUERY_SET);
        }
        break;

      case State::Fragment:
        // Every later byte, "#" included, stays in the fragment.
        if (ch != END) percent_encode(*url_.fragment, ch, FRAGMENT_SET);
        break;
    }
    return {};
  }

  // A view of the trimmed text that parse() keeps alive for the whole run.
  const std::string_view in_;
  const Url* const base_;
  Url url_;
  State state_ = State::SchemeStart;
  std::string buffer_;
  // Index of the byte being read; it is -1 only briefly, after the scheme state restarts.
  std::ptrdiff_t p_ = 0;
  bool at_sign_seen_ = false;
  bool inside_brackets_ = false;
  bool password_token_seen_ = false;
};

Result<Url> parse(std::string_view input, const Url* base) {
  // Validity is checked on the raw input, before trimming; the percent encoder then writes each
  // non-ASCII byte as its own escape.
  if (!is_valid_utf8(input)) return Error::other("URL is not valid UTF-8");
  const std::string text = trimmed(input);
  return Parser(text, base).run();
}

}  // namespace

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

Result<Url> parse_url(std::string_view input) { return parse(input, nullptr); }

Result<Url> parse_url(std::string_view input, const Url& base) { return parse(input, &base); }

std::string Url::serialize() const {
  std::string out = scheme;
  out += "://";
  // A password without a username still writes ":" and "@", as in ":p@h".
  if (!username.empty() || !password.empty()) {
    out += username;
    if (!password.empty()) {
      out.push_back(':');
      out += password;
    }
    out.push_back('@');
  }
  out += host_and_port();
  out += pathname();
  if (query) {
    out.push_back('?');
    out += *query;
  }
  if (fragment) {
    out.push_back('#');
    out += *fragment;
  }
  return out;
}

std::string Url::host_and_port() const {
  std::string out = host.serialize();
  if (port) {
    out.push_back(':');
    out += std::to_string(*port);
  }
  return out;
}

std::string Url::port_text() const { return port ? std::to_string(*port) : std::string(); }

std::string Url::pathname() const {
  std::string out;
  for (const std::string& segment : path) {
    out.push_back('/');
    out += segment;
  }
  return out;
}

// A present but empty query gives "", unlike serialize() and path_and_query(), which still write
// "?".
std::string Url::search() const {
  return query && !query->empty() ? "?" + *query : std::string();
}

std::string Url::hash() const {
  return fragment && !fragment->empty() ? "#" + *fragment : std::string();
}

std::optional<std::uint16_t> Url::port_or_default() const {
  return port ? port : default_port(scheme);
}

// The fragment is left out; a present but empty query still adds "?".
std::string Url::path_and_query() const {
  std::string out = pathname();
  if (query) {
    out.push_back('?');
    out += *query;
  }
  return out;
}

}  // namespace pt::p2p
