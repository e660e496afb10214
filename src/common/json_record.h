// Fixed records described once. A record's table lists its fields in
// declaration order, each with its JSON name, its member and whether the
// object form may leave it out; the strict reader, the compact writer and the
// JSON value all work from that one table:
//
//   constexpr auto EVENT = json::record<Event>("Event",
//       json::field("id", &Event::id),
//       json::field("parents", &Event::parents),
//       ...);
//   Result<Event> Event::deserialize(json::Reader& r) { return EVENT.read(r); }
//   void Event::serialize(std::string& out) const { EVENT.write(out, *this); }
//
// The reader takes an object with each field at most once and no other key
// (every field not marked optional present), or an array of all the field
// values in table order; see Reader::read_record for its error texts. The
// writer gives the object form, fields in table order, without whitespace.
//
// A member's type chooses its JSON form (the Codec below):
//   std::uint64_t, std::uint8_t   a number
//   std::string                   a string
//   Bytes, Bytes32, SecretKey     an array of byte values
//   SecretBytes                   the same, read into a wiped buffer
//   byte pairs (and a list type   an array of [key, value] byte arrays
//   derived from them)
//   std::optional<T>              null or T
//   std::vector<T>                an array of T
//   nlohmann::json                any value
//   a record type                 its own deserialize, serialize, to_value
// A field may name a codec of its own instead (UnitVariants for an
// enumeration, or any object with the same read/write/value functions); only
// the functions a record uses need to exist.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/bytes.h"
#include "common/json_reader.h"
#include "common/json_writer.h"
#include "common/result.h"
#include "common/secret.h"
#include "common/type_traits.h"

namespace pt::json {
namespace detail {

template <class T>
concept ReaderReads = requires(Reader& r, T& v) {
  { r.read(v) } -> std::same_as<Status>;
};
template <class T>
concept OwnReader = requires(Reader& r) {
  { T::deserialize(r) } -> std::same_as<Result<T>>;
};
template <class T>
concept OwnWriter = requires(const T& v, std::string& out) { v.serialize(out); };
template <class T>
concept OwnSortedWriter = requires(const T& v, std::string& out) { v.serialize_sorted(out); };
template <class T>
concept OwnValue = requires(const T& v) {
  { v.to_value() } -> std::same_as<nlohmann::json>;
};

}  // namespace detail

// The JSON form a member's type gives it.
struct Codec {
  template <class T>
  Status read(Reader& r, T& v) const {
    if constexpr (std::is_same_v<T, nlohmann::json>) {
      PT_ASSIGN_OR_RETURN(v, r.read_value());
      return {};
    } else if constexpr (std::is_same_v<T, SecretKey>) {
      return r.read(v.bytes());
    } else if constexpr (detail::ReaderReads<T>) {
      return r.read(v);
    } else if constexpr (IsOptional<T>::value) {
      if (r.peek() == 'n') {
        v.reset();
        return r.read_null();
      }
      return read(r, v.emplace());
    } else if constexpr (IsVector<T>::value) {
      using E = typename T::value_type;
      if constexpr (detail::OwnReader<E>) {
        return r.read_list(v, E::deserialize);
      } else {
        return r.read_list(v, [this](Reader& inner) -> Result<E> {
          E e{};
          PT_TRY(read(inner, e));
          return e;
        });
      }
    } else if constexpr (detail::OwnReader<T>) {
      PT_ASSIGN_OR_RETURN(v, T::deserialize(r));
      return {};
    } else {
      static_assert(always_false<T>, "type has no JSON reader");
    }
  }

  template <class T>
  void write(std::string& out, const T& v) const {
    write_in<false>(out, v);
  }

  // The form inside an answer: the members of every object in sorted order,
  // each maximal invalid UTF-8 part of a text as U+FFFD; the same text as
  // `value(v)` gives, printed compact.
  template <class T>
  void write_sorted(std::string& out, const T& v) const {
    write_in<true>(out, v);
  }

  // write (declaration order) or write_sorted.
  template <bool Sorted, class T>
  void write_in(std::string& out, const T& v) const {
    if constexpr (std::is_same_v<T, nlohmann::json>) {
      out += v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    } else if constexpr (std::is_same_v<T, SecretKey>) {
      write_bytes(out, v.bytes());
    } else if constexpr (std::is_same_v<T, std::string>) {
      if constexpr (Sorted) {
        write_text(out, v);
      } else {
        write_string(out, v);
      }
    } else if constexpr (std::is_same_v<T, std::uint64_t> || std::is_same_v<T, std::uint8_t>) {
      write_u64(out, v);
    } else if constexpr (std::is_same_v<T, Bytes> || std::is_same_v<T, Bytes32> ||
                         std::is_same_v<T, SecretBytes>) {
      write_bytes(out, v);
    } else if constexpr (std::is_base_of_v<std::vector<std::pair<Bytes, Bytes>>, T>) {
      write_pair_list(out, v);
    } else if constexpr (IsOptional<T>::value) {
      if (v) {
        write_in<Sorted>(out, *v);
      } else {
        write_null(out);
      }
    } else if constexpr (IsVector<T>::value) {
      out += '[';
      for (std::size_t i = 0; i < v.size(); ++i) {
        if (i != 0) out += ',';
        write_in<Sorted>(out, v[i]);
      }
      out += ']';
    } else if constexpr (Sorted && detail::OwnSortedWriter<T>) {
      v.serialize_sorted(out);
    } else if constexpr (!Sorted && detail::OwnWriter<T>) {
      v.serialize(out);
    } else {
      static_assert(always_false<T>, "type has no JSON writer");
    }
  }

  template <class T>
  nlohmann::json value(const T& v) const {
    if constexpr (std::is_same_v<T, nlohmann::json>) {
      return v;
    } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::uint64_t> ||
                         std::is_same_v<T, std::uint8_t>) {
      return v;
    } else if constexpr (std::is_same_v<T, Bytes> || std::is_same_v<T, Bytes32>) {
      return bytes_value(v);
    } else if constexpr (std::is_same_v<T, std::pair<Bytes, Bytes>>) {
      return nlohmann::json::array({bytes_value(v.first), bytes_value(v.second)});
    } else if constexpr (IsOptional<T>::value) {
      if (!v) return nullptr;
      return value(*v);
    } else if constexpr (IsVector<T>::value) {
      nlohmann::json array = nlohmann::json::array();
      for (const auto& e : v) array.push_back(value(e));
      return array;
    } else if constexpr (detail::OwnValue<T>) {
      return v.to_value();
    } else {
      static_assert(always_false<T>, "type has no JSON value");
    }
  }
};

// An enumeration written as the name of its value: read as a unit variant
// (the name, or an object with the name as its one key and a null value).
// The names are string literals.
template <class E, std::size_t N>
struct UnitVariants {
  std::array<std::string_view, N> names;
  std::array<E, N> values;

  // The name of `v`; the first name for a value not in the table.
  constexpr std::string_view name(E v) const {
    for (std::size_t i = 0; i < N; ++i) {
      if (values[i] == v) return names[i];
    }
    return names[0];
  }
  // The same name as a C string (a literal ends in a NUL).
  constexpr const char* text(E v) const { return name(v).data(); }
  Result<E> read(Reader& r) const {
    PT_ASSIGN_OR_RETURN(std::size_t index, r.read_unit_variant(names));
    return values[index];
  }
  Status read(Reader& r, E& v) const {
    PT_ASSIGN_OR_RETURN(v, read(r));
    return {};
  }
  void write(std::string& out, E v) const { write_string(out, name(v)); }
  void write_sorted(std::string& out, E v) const { write(out, v); }
  nlohmann::json value(E v) const { return std::string(name(v)); }
};

template <class R, class M, class C = Codec>
struct Field {
  using Record = R;
  std::string_view name;
  M R::*member;
  bool optional = false;
  C codec{};

  constexpr M& of(R& r) const { return r.*member; }
  constexpr const M& of(const R& r) const { return r.*member; }
};

// A field held in a part of the record (a member that is a value of its own,
// whose fields the JSON form lists among the record's).
template <class R, class P, class M, class C = Codec>
struct PartField {
  using Record = R;
  std::string_view name;
  P R::*part;
  M P::*member;
  bool optional = false;
  C codec{};

  constexpr M& of(R& r) const { return (r.*part).*member; }
  constexpr const M& of(const R& r) const { return (r.*part).*member; }
};

// A field the object form must give.
template <class R, class M>
constexpr Field<R, M> field(std::string_view name, M R::*member) {
  return {name, member, false, {}};
}
template <class R, class M, class C>
constexpr Field<R, M, C> field(std::string_view name, M R::*member, C codec) {
  return {name, member, false, codec};
}
// A field the object form may leave out: the member keeps its default.
template <class R, class M>
constexpr Field<R, M> optional_field(std::string_view name, M R::*member) {
  return {name, member, true, {}};
}
// The same for a member of the part `part`.
template <class R, class P, class M>
constexpr PartField<R, P, M> part_field(std::string_view name, P R::*part, M P::*member) {
  return {name, part, member, false, {}};
}
template <class R, class P, class M>
constexpr PartField<R, P, M> optional_part_field(std::string_view name, P R::*part,
                                                 M P::*member) {
  return {name, part, member, true, {}};
}

// The table of a record R: its name for the error texts ("struct Name") and
// its fields in declaration order. Lives at namespace scope (the reader's
// description views its names).
template <class R, class... F>
class Record {
  static_assert((std::is_same_v<typename F::Record, R> && ...), "a field of another record");
  static_assert(sizeof...(F) <= 64, "the record reader takes at most 64 fields");

 public:
  constexpr Record(std::string_view name, F... fields)
      : name_(name),
        fields_(fields...),
        names_{fields.name...},
        optional_(optional_mask(std::index_sequence_for<F...>{}, fields...)),
        sorted_(sorted_order(names_)) {}

  RecordSpec desc() const { return {name_, names_, optional_}; }

  Result<R> read(Reader& reader) const {
    R record{};
    PT_TRY(reader.read_record(desc(), [&](std::size_t index) -> Status {
      return at(index, [&](const auto& f) { return f.codec.read(reader, f.of(record)); });
    }));
    return record;
  }

  void write(std::string& out, const R& record) const {
    out += '{';
    std::apply(
        [&](const auto&... f) {
          bool first = true;
          ((write_key(out, f.name, first), f.codec.write(out, f.of(record)), first = false),
           ...);
        },
        fields_);
    out += '}';
  }

  // The compact text alone.
  std::string text(const R& record) const {
    std::string out;
    write(out, record);
    return out;
  }

  // The form inside an answer: the fields in sorted order of their names,
  // each in its own sorted form.
  void write_sorted(std::string& out, const R& record) const {
    out += '{';
    for (std::size_t i = 0; i < sorted_.size(); ++i) {
      visit(sorted_[i], [&](const auto& f) {
        write_key(out, f.name, i == 0);
        f.codec.write_sorted(out, f.of(record));
      });
    }
    out += '}';
  }

  // A JSON value of the same fields; its keys print sorted.
  nlohmann::json value(const R& record) const {
    nlohmann::json v = nlohmann::json::object();
    std::apply(
        [&](const auto&... f) {
          ((v[std::string(f.name)] = f.codec.value(f.of(record))), ...);
        },
        fields_);
    return v;
  }

 private:
  template <std::size_t... I>
  static constexpr std::uint64_t optional_mask(std::index_sequence<I...>, const F&... fields) {
    return ((fields.optional ? std::uint64_t{1} << I : std::uint64_t{0}) | ... | 0);
  }

  // The field indexes in the byte order of their names.
  static constexpr std::array<std::size_t, sizeof...(F)> sorted_order(
      const std::array<std::string_view, sizeof...(F)>& names) {
    std::array<std::size_t, sizeof...(F)> order{};
    for (std::size_t i = 0; i < order.size(); ++i) {
      std::size_t j = i;
      for (; j > 0 && names[i] < names[order[j - 1]]; --j) order[j] = order[j - 1];
      order[j] = i;
    }
    return order;
  }

  template <class Fn>
  void visit(std::size_t index, Fn&& fn) const {
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (void)((index == I ? (fn(std::get<I>(fields_)), true) : false) || ...);
    }(std::index_sequence_for<F...>{});
  }

  // fn(field `index`).
  template <class Fn>
  Status at(std::size_t index, Fn&& fn) const {
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
      Status status;
      (void)((index == I ? (status = fn(std::get<I>(fields_)), true) : false) || ...);
      return status;
    }(std::index_sequence_for<F...>{});
  }

  std::string_view name_;
  std::tuple<F...> fields_;
  std::array<std::string_view, sizeof...(F)> names_;
  std::uint64_t optional_;
  std::array<std::size_t, sizeof...(F)> sorted_;
};

template <class R, class... F>
constexpr Record<R, F...> record(std::string_view name, F... fields) {
  return Record<R, F...>(name, fields...);
}

// An answer object written member by member in the answers' form; the
// caller gives the members in sorted order of their names:
//   AnswerObject().add("committed", true).add("receipt", receipt).finish()
class AnswerObject {
 public:
  template <class T>
  AnswerObject& add(std::string_view name, const T& value) {
    write_key(text_, name, text_.size() == 1);
    if constexpr (std::is_same_v<T, bool>) {
      write_bool(text_, value);
    } else {
      Codec{}.write_sorted(text_, value);
    }
    return *this;
  }
  AnswerText finish() {
    text_ += '}';
    return AnswerText{std::move(text_)};
  }

 private:
  std::string text_ = "{";
};

// One value of type T in the form its type gives it (a list of records, a
// byte string), for parse_all.
template <class T>
Result<T> read_as(Reader& reader) {
  T value{};
  PT_TRY(Codec{}.read(reader, value));
  return value;
}

}  // namespace pt::json
