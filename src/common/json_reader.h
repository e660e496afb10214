// The strict, typed JSON reader of every fixed record: a cursor over the
// input text that reads exactly the values a record declares and refuses
// everything else with a message and the position of the fault.
//
// Positions: line is 1-based; column is the number of bytes consumed on the
// current line when the fault is found, so it points at the last byte read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/bytes.h"
#include "common/result.h"
#include "common/secret.h"

namespace pt::json {

// Deepest nesting of arrays and objects the reader enters.
inline constexpr std::size_t MAX_DEPTH = 128;

// A fixed record: its name for the error texts ("struct Name", "struct Name
// with N elements") and its field names in declaration order. Bit i of
// `optional` marks field i as optional in the object form (its value keeps
// the caller's default when the key is absent); the array form always needs
// every field. At most 64 fields. A record's table (json::record in
// common/json_record.h) gives this description from its fields.
struct RecordSpec {
  std::string_view name;
  std::span<const std::string_view> fields;
  std::uint64_t optional = 0;
};

// A non-owning reference to a callable `Status(std::size_t)`; it must not
// outlive the callable (pass a lambda straight to the call).
class FieldFn {
 public:
  template <class F>
    requires(!std::is_same_v<std::decay_t<F>, FieldFn>)
  FieldFn(F&& f)  // NOLINT: implicit on purpose
      : object_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
        call_([](void* o, std::size_t i) -> Status {
          return (*static_cast<std::remove_reference_t<F>*>(o))(i);
        }) {}
  Status operator()(std::size_t index) const { return call_(object_, index); }

 private:
  void* object_;
  Status (*call_)(void*, std::size_t);
};

class Reader {
 public:
  explicit Reader(std::string_view input)
      : begin_(input.data()), p_(input.data()), end_(input.data() + input.size()) {}

  explicit Reader(const char* input) : Reader(std::string_view(input)) {}
  // The reader views its input, which must outlive it.
  Reader(std::string&&) = delete;
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Skips space, tab, line feed and carriage return.
  void skip_whitespace() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  // The next byte after whitespace, or nothing at the end of the input.
  std::optional<char> peek() {
    skip_whitespace();
    if (p_ == end_) return std::nullopt;
    return *p_;
  }
  // Only whitespace may follow: "trailing characters" otherwise.
  Status end();
  // The bytes of the input not read yet.
  std::size_t remaining() const { return static_cast<std::size_t>(end_ - p_); }

  // An error at the current position (after the last byte consumed).
  Error error(std::string message) const { return error_at(p_, std::move(message)); }

  // Scalars.
  Status read(std::uint64_t& out);
  Status read(std::uint8_t& out);
  Status read(bool& out);
  Status read(std::string& out);
  Status read_null();
  // Byte strings: arrays of integers 0 to 255 (a JSON string is refused).
  Status read(Bytes& out);
  // The same for secret bytes: the buffer is wiped as it grows.
  Status read(SecretBytes& out);
  // Exactly 32 integers 0 to 255.
  Status read(Bytes32& out);
  // A 32-byte value or null.
  Status read(std::optional<Bytes32>& out);
  Status read(std::vector<Bytes32>& out);
  Status read(std::vector<Bytes>& out);
  // A pair list: an array of [key bytes, value bytes] arrays. Each array is
  // read into the wiped scratch buffer and copied out at its final size, so
  // that the values (private keys among them) leave no copy as they grow.
  Status read(std::vector<std::pair<Bytes, Bytes>>& out);

  Result<std::uint64_t> read_u64() { return read_as<std::uint64_t>(); }
  Result<std::uint8_t> read_u8() { return read_as<std::uint8_t>(); }
  Result<bool> read_bool() { return read_as<bool>(); }
  Result<std::string> read_string() { return read_as<std::string>(); }
  Result<Bytes> read_bytes() { return read_as<Bytes>(); }
  Result<Bytes32> read_bytes32() { return read_as<Bytes32>(); }
  Result<std::optional<Bytes32>> read_optional_bytes32() {
    return read_as<std::optional<Bytes32>>();
  }

  // Any JSON value, within the reader's depth limit (counted from the top
  // of the input). Integers keep their exact value when they fit 64 bits
  // (signed when negative), other numbers become doubles; of a key given
  // twice in one object the last value stands.
  Result<nlohmann::json> read_value();
  // The same, except that the value of the member `skipped` (not empty) of
  // an object at the top is read over, refused as read_value would refuse
  // it, and left out.
  Result<nlohmann::json> read_value_without(std::string_view skipped);
  // Reads over one value, refusing what read_value refuses, with the same
  // errors; builds nothing.
  Status skip_value();
  // The same value as its canonical text, appended to `out`: compact, the
  // members of every object in byte order of their keys, of a key given
  // twice the last value, everything else as the JSON writer writes
  // read_value's value (json::compact gives the same text). Refuses what
  // read_value refuses, with the same errors; `out` then holds a part.
  Status read_canonical(std::string& out);

  // One record (object or array form, see RecordSpec). `field(i)` must read
  // the value of field i from this reader; its error is passed on.
  Status read_record(const RecordSpec& desc, FieldFn field);

  // A unit enum variant: a string naming one of `variants`, or an object with
  // exactly one such key whose value is null. Gives the variant's index.
  Result<std::size_t> read_unit_variant(std::span<const std::string_view> variants);

  // Arrays of any element type: begin_array consumes "[" (an invalid-type
  // error naming `expected` otherwise), then has_element tells, before each
  // element, whether one follows, consuming the separator or the closing "]".
  Status begin_array(std::string_view expected = "a sequence");
  Result<bool> has_element(bool& first);

  // Reads an array whose elements are read by `read_one(Reader&) -> Result<T>`.
  template <class T, class F>
  Status read_list(std::vector<T>& out, F&& read_one) {
    out.clear();
    PT_TRY(begin_array());
    bool first = true;
    for (;;) {
      PT_ASSIGN_OR_RETURN(bool more, has_element(first));
      if (!more) return {};
      PT_ASSIGN_OR_RETURN(T value, read_one(*this));
      out.push_back(std::move(value));
    }
  }

  // The invalid-type error for the value at the cursor, "invalid type: {},
  // expected {}", or the syntax error that describing it ran into.
  Error invalid_type(std::string_view expected);

 private:
  template <class T>
  Result<T> read_as() {
    T v{};
    PT_TRY(read(v));
    return v;
  }

  Error error_at(const char* at, std::string message) const;
  Error eof_error(std::string_view what) const;
  // Consumes the byte at the cursor and reports it.
  Error unexpected(std::string message);
  Status enter();
  void leave() { --depth_; }
  Status expect_byte(char c, std::string_view message);
  // Reads a JSON string (cursor on the opening quote). The result views the
  // input when there is no escape, else `scratch`.
  Result<std::string_view> read_string_view(std::string& scratch);
  // An object (at "{") as a value, the member `skipped` (unless empty) read
  // over and left out.
  Result<nlohmann::json> read_object_value(std::string_view skipped);
  Status read_literal(std::string_view word);
  // The members of an object, cursor on its "{": on_key(key) for each key,
  // then, after the colon, on_value() to read its value.
  template <class OnKey, class OnValue>
  Status read_members(OnKey&& on_key, OnValue&& on_value);
  Status read_unsigned(std::uint64_t& out, std::uint64_t max, std::string_view expected);
  // Byte array body after "["; appends to out (Bytes or SecretBytes).
  template <class Out>
  Status read_byte_elements(Out& out);
  // A byte array read through scratch_bytes_ into `out`, sized once.
  Status read_bytes_sized(Bytes& out);
  Status read_bytes32_as(Bytes32& out, std::string_view expected);
  struct Number;
  // Scans one number (cursor on "-" or a digit) by the JSON grammar.
  Status scan_number(Number& number);
  // The value of a scanned number: an integer when it fits 64 bits, else a
  // double ("number out of range" past a double's range).
  Result<nlohmann::json> number_value(const Number& number);
  // An object's canonical text (cursor on its "{").
  Status read_canonical_object(std::string& out);
  Result<std::string> describe_value();

  const char* begin_;
  const char* p_;
  const char* end_;
  std::size_t depth_ = 0;
  std::string scratch_;
  // Byte arrays read on the way (a 32-byte key, a storage value): wiped.
  SecretBytes scratch_bytes_;
};

// Reads the whole of `text` as one value with `read(Reader&) -> Result<T>`;
// only whitespace may follow it.
template <class F>
auto parse_all(std::string_view text, F&& read) -> decltype(read(std::declval<Reader&>())) {
  Reader reader(text);
  auto value = read(reader);
  if (!value) return value;
  PT_TRY(reader.end());
  return value;
}

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string expected_names(std::span<const std::string_view> names);

}  // namespace pt::json
