// The TLS presentation codec of RFC 9420: fixed-width big-endian integers,
// vectors with the variable-size length prefix (1, 2 or 4 bytes, minimal
// encoding only), optional<T> with its presence byte, and structs described
// once for both directions.
//
// A struct lists its fields in order with PT_TLS_FIELDS(a, b, c); the encoder
// and the decoder visit the same list. A field may be an unsigned integer, an
// enum (written as its underlying type), Bytes (opaque<V>), a fixed byte
// array, std::vector<T> (T<V>), std::optional<T>, another struct with
// PT_TLS_FIELDS, or a type with its own hooks:
//     void tls_write(Writer&) const;
//     Status tls_read(Reader&);
// (for structs selected by a tag, written by hand with the helpers below).
#pragma once

#include <algorithm>
#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/bytes.h"
#include "common/result.h"
#include "common/type_traits.h"

namespace pt::mls {

// The largest length the 4-byte prefix can carry.
inline constexpr std::uint32_t MAX_VECTOR_LENGTH = (1u << 30) - 1;

// A bounded cursor over input bytes; every read checks what is left.
class Reader {
 public:
  explicit Reader(ByteView data) : data_(data) {}

  std::size_t remaining() const { return data_.size() - pos_; }
  bool empty() const { return remaining() == 0; }
  // The bytes not yet read.
  ByteView rest() const { return data_.subspan(pos_); }
  // "trailing bytes" when anything is left.
  Status finish() const;

  Result<std::uint8_t> u8();
  Result<std::uint16_t> u16();
  Result<std::uint32_t> u32();
  Result<std::uint64_t> u64();
  // Exactly n bytes.
  Result<ByteView> fixed(std::size_t n);
  // The variable-size length prefix alone; not checked against the input.
  Result<std::uint32_t> varint();
  // A vector's content: prefix, then that many bytes (refused when the input
  // is shorter).
  Result<ByteView> opaque();
  // A sub-reader over a vector's content.
  Result<Reader> vector();

 private:
  ByteView data_;
  std::size_t pos_ = 0;
};

// Appends to a byte string. An error (a vector too long for its prefix)
// sticks and is reported by status(); later writes still append.
//
// What it writes may be secret (keys, secret-tree state, plaintext): every
// buffer it lets go of, when it grows and when it is destroyed, is wiped
// first. The bytes handed out by take() are the caller's to wipe.
class Writer {
 public:
  Writer() = default;
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  ~Writer();

  void u8(std::uint8_t v) {
    reserve(1);
    out_.push_back(v);
  }
  void u16(std::uint16_t v);
  void u32(std::uint32_t v);
  void u64(std::uint64_t v);
  void fixed(ByteView v) {
    reserve(v.size());
    append(out_, v);
  }
  void varint(std::size_t length);
  // Prefix and content.
  void opaque(ByteView v);
  // A vector whose content `body` writes into a sub-writer.
  template <class F>
  void vector(F&& body) {
    Writer sub;
    body(sub);
    if (!sub.status()) fail(sub.status().error());
    opaque(sub.bytes());
  }

  void fail(Error e) {
    if (status_) status_ = std::move(e);
  }
  const Status& status() const { return status_; }
  const Bytes& bytes() const { return out_; }
  Bytes take() { return std::move(out_); }
  // The bytes written, or the first failure.
  Result<Bytes> finish() {
    if (!status_) return status_.error();
    return take();
  }

 private:
  // Room for `extra` more bytes without a reallocation that would leave the
  // old buffer unwiped.
  void reserve(std::size_t extra);
  Bytes out_;
  Status status_;
};

// The encoded size of a length prefix for `length` (1, 2 or 4).
std::size_t varint_size(std::size_t length);

template <class T>
concept TlsCustom = requires(const T& ct, T& t, Writer& w, Reader& r) {
  ct.tls_write(w);
  { t.tls_read(r) } -> std::same_as<Status>;
};

template <class T>
void write(Writer& w, const T& v);
template <class T>
Status read(Reader& r, T& v);

namespace detail {

struct FieldWriter {
  Writer& w;
  template <class... T>
  void operator()(const T&... fields) {
    (write(w, fields), ...);
  }
};

struct FieldReader {
  Reader& r;
  Status status;
  template <class... T>
  void operator()(T&... fields) {
    (read_one(fields), ...);
  }
  template <class T>
  void read_one(T& field) {
    if (status) status = read(r, field);
  }
};

}  // namespace detail

template <class T>
concept TlsFields = requires(const T& t, detail::FieldWriter& fw) { t.tls_fields(fw); };

template <class T>
void write(Writer& w, const T& v) {
  if constexpr (TlsCustom<T>) {
    v.tls_write(w);
  } else if constexpr (std::is_enum_v<T>) {
    write(w, static_cast<std::underlying_type_t<T>>(v));
  } else if constexpr (std::is_same_v<T, std::uint8_t>) {
    w.u8(v);
  } else if constexpr (std::is_same_v<T, std::uint16_t>) {
    w.u16(v);
  } else if constexpr (std::is_same_v<T, std::uint32_t>) {
    w.u32(v);
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    w.u64(v);
  } else if constexpr (std::is_same_v<T, Bytes>) {
    w.opaque(v);
  } else if constexpr (IsByteArray<T>::value) {
    w.fixed(v);
  } else if constexpr (IsVector<T>::value) {
    w.vector([&](Writer& sub) {
      for (const auto& e : v) write(sub, e);
    });
  } else if constexpr (IsOptional<T>::value) {
    w.u8(v ? 1 : 0);
    if (v) write(w, *v);
  } else if constexpr (TlsFields<T>) {
    detail::FieldWriter fw{w};
    v.tls_fields(fw);
  } else {
    static_assert(always_false<T>, "type has no TLS encoding");
  }
}

template <class T>
Status read(Reader& r, T& v) {
  if constexpr (TlsCustom<T>) {
    return v.tls_read(r);
  } else if constexpr (std::is_enum_v<T>) {
    std::underlying_type_t<T> raw{};
    PT_TRY(read(r, raw));
    v = static_cast<T>(raw);
    return {};
  } else if constexpr (std::is_same_v<T, std::uint8_t>) {
    PT_ASSIGN_OR_RETURN(v, r.u8());
    return {};
  } else if constexpr (std::is_same_v<T, std::uint16_t>) {
    PT_ASSIGN_OR_RETURN(v, r.u16());
    return {};
  } else if constexpr (std::is_same_v<T, std::uint32_t>) {
    PT_ASSIGN_OR_RETURN(v, r.u32());
    return {};
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    PT_ASSIGN_OR_RETURN(v, r.u64());
    return {};
  } else if constexpr (std::is_same_v<T, Bytes>) {
    PT_ASSIGN_OR_RETURN(ByteView content, r.opaque());
    v.assign(content.begin(), content.end());
    return {};
  } else if constexpr (IsByteArray<T>::value) {
    PT_ASSIGN_OR_RETURN(ByteView content, r.fixed(v.size()));
    std::copy(content.begin(), content.end(), v.begin());
    return {};
  } else if constexpr (IsVector<T>::value) {
    PT_ASSIGN_OR_RETURN(Reader sub, r.vector());
    v.clear();
    while (!sub.empty()) {
      const std::size_t before = sub.remaining();
      typename T::value_type e{};
      PT_TRY(read(sub, e));
      // An element that reads nothing would repeat forever.
      if (sub.remaining() == before) return Error::other("invalid vector");
      v.push_back(std::move(e));
    }
    return {};
  } else if constexpr (IsOptional<T>::value) {
    PT_ASSIGN_OR_RETURN(std::uint8_t present, r.u8());
    if (present > 1) return Error::other("invalid optional");
    if (present == 0) {
      v.reset();
      return {};
    }
    typename T::value_type e{};
    PT_TRY(read(r, e));
    v = std::move(e);
    return {};
  } else if constexpr (TlsFields<T>) {
    detail::FieldReader fr{r, {}};
    v.tls_fields(fr);
    return fr.status;
  } else {
    static_assert(always_false<T>, "type has no TLS encoding");
  }
}

// The bytes `body(Writer&)` writes, or the writer's error.
template <class F>
Result<Bytes> encode_with(F&& body) {
  Writer w;
  body(w);
  if (!w.status()) return w.status().error();
  return w.take();
}

// The encoding of one value.
template <class T>
Result<Bytes> encode(const T& v) {
  return encode_with([&](Writer& w) { write(w, v); });
}

// Reads one value from the cursor.
template <class T>
Result<T> decode(Reader& r) {
  T v{};
  PT_TRY(read(r, v));
  return v;
}

// One whole value with nothing left over.
template <class T>
Result<T> decode_all(ByteView data) {
  Reader r(data);
  T v{};
  PT_TRY(read(r, v));
  PT_TRY(r.finish());
  return v;
}

}  // namespace pt::mls

// Lists a struct's fields in wire order, for both directions.
#define PT_TLS_FIELDS(...)                \
  template <class C>                      \
  void tls_fields(C& c) {                 \
    c(__VA_ARGS__);                       \
  }                                       \
  template <class C>                      \
  void tls_fields(C& c) const {           \
    c(__VA_ARGS__);                       \
  }
