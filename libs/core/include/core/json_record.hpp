// Records, enumerations and tagged unions as declarative tables.
//
// A record is a struct with a specialisation of Record<T>:
//
//   template <> struct core::json::Record<Mount> {
//     static constexpr std::string_view expecting = "struct Mount";
//     static constexpr Unknown unknown = Unknown::Reject;
//     static constexpr auto fields = std::make_tuple(
//         field<&Mount::source>("source"),
//         field<&Mount::target>("target"),
//         field<&Mount::read_only>("readOnly").defaulted());
//   };
//
// It is read from an object (members in any order, each defined key once;
// unknown keys refused with the list of accepted keys, or skipped) or from an
// array holding the fields in declaration order, and written as an object
// with its members in declaration order. Field presence:
//   Required  the key must be there (the default for non-optional members);
//   Optional  std::optional members: an absent key is none, but the array
//             form still needs the element;
//   Default   an absent key, or a missing trailing element, keeps the
//             member's initial value.
// A writer leaves a member out where its `omit` predicate holds.
//
// A unit enumeration is an enum with UnitEnum<E> listing its names; it reads
// a string or an object with one member named after the value. A tagged union
// is a std::variant whose alternatives are records: Tagged<V> reads the tag
// from a member (or the first array element) and the other members into the
// alternative; External<V> reads objects with one member named after the
// alternative.
#pragma once

#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/json_read.hpp"
#include "core/json_write.hpp"

namespace core::json {

enum class Presence : std::uint8_t { Required, Optional, Default };
enum class Unknown : std::uint8_t { Reject, Skip };

template <class T>
struct Record;  // specialised per record

template <class E>
struct UnitEnum;  // specialised per enumeration: static constexpr std::array names

template <class V>
struct Tagged;  // specialised per internally tagged union

template <class V>
struct External;  // specialised per externally tagged union

namespace detail {

template <class M>
struct MemberTraits;
template <class S, class M>
struct MemberTraits<M S::*> {
  using Owner = S;
  using Type = M;
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T, class = void>
struct HasRecord : std::false_type {};
template <class T>
struct HasRecord<T, std::void_t<decltype(Record<T>::fields)>> : std::true_type {};

template <class T, class = void>
struct HasUnitEnum : std::false_type {};
template <class T>
struct HasUnitEnum<T, std::void_t<decltype(UnitEnum<T>::names)>> : std::true_type {};

template <class T, class = void>
struct HasTagged : std::false_type {};
template <class T>
struct HasTagged<T, std::void_t<decltype(Tagged<T>::names)>> : std::true_type {};

template <class T, class = void>
struct HasExternal : std::false_type {};
template <class T>
struct HasExternal<T, std::void_t<decltype(External<T>::names)>> : std::true_type {};

}  // namespace detail

template <auto Member, class FieldCodec = void>
struct Field {
  using Owner = typename detail::MemberTraits<decltype(Member)>::Owner;
  using Type = typename detail::MemberTraits<decltype(Member)>::Type;
  using C = std::conditional_t<std::is_void_v<FieldCodec>, Codec<Type>, FieldCodec>;

  std::string_view key;
  Presence presence = Presence::Required;
  bool (*omit)(const Type&) = nullptr;

  constexpr Field defaulted() const {
    Field f = *this;
    f.presence = Presence::Default;
    return f;
  }
  constexpr Field required() const {
    Field f = *this;
    f.presence = Presence::Required;
    return f;
  }
  constexpr Field omit_when(bool (*predicate)(const Type&)) const {
    Field f = *this;
    f.omit = predicate;
    return f;
  }

  static bool read(Reader& r, Owner& owner) { return C::read(r, owner.*Member); }
  static void write(Emitter& w, const Owner& owner) { C::write(w, owner.*Member); }
  static const Type& get(const Owner& owner) { return owner.*Member; }
};

template <auto Member, class FieldCodec = void>
constexpr Field<Member, FieldCodec> field(std::string_view key) {
  using Type = typename detail::MemberTraits<decltype(Member)>::Type;
  Field<Member, FieldCodec> f;
  f.key = key;
  f.presence = detail::IsOptional<Type>::value ? Presence::Optional : Presence::Required;
  return f;
}

// Common omission predicates.
template <class T>
constexpr bool is_none(const std::optional<T>& v) {
  return !v.has_value();
}
template <class T>
constexpr bool is_empty(const T& v) {
  return v.empty();
}
constexpr bool is_false(const bool& v) { return !v; }
template <class T>
constexpr bool is_zero(const T& v) {
  return v == T{};
}

namespace detail {

std::string unknown_field(std::string_view key, std::span<const std::string_view> keys);
std::string unknown_variant(std::string_view name, std::span<const std::string_view> names);
std::string with_elements(std::string_view expecting, std::size_t n);
// The fault for an array with elements after the last field.
bool too_many_elements(Reader& r, std::size_t begin, std::size_t fields);

template <class Tuple, std::size_t... I>
constexpr auto keys_of(const Tuple& t, std::index_sequence<I...>) {
  return std::array<std::string_view, sizeof...(I)>{std::get<I>(t).key...};
}

template <class T>
constexpr auto record_keys() {
  constexpr auto& fields = Record<T>::fields;
  constexpr auto n = std::tuple_size_v<std::remove_cvref_t<decltype(fields)>>;
  return keys_of(fields, std::make_index_sequence<n>{});
}

template <class T, std::size_t I = 0>
bool read_field_at(std::size_t index, Reader& r, T& out) {
  constexpr auto& fields = Record<T>::fields;
  constexpr auto n = std::tuple_size_v<std::remove_cvref_t<decltype(fields)>>;
  if constexpr (I < n) {
    if (index == I) return std::remove_cvref_t<decltype(std::get<I>(fields))>::read(r, out);
    return read_field_at<T, I + 1>(index, r, out);
  } else {
    return false;
  }
}

template <class T>
constexpr std::array<Presence, std::tuple_size_v<std::remove_cvref_t<decltype(Record<T>::fields)>>> record_presence() {
  constexpr auto& fields = Record<T>::fields;
  return std::apply([](const auto&... f) { return std::array<Presence, sizeof...(f)>{f.presence...}; }, fields);
}

template <class T>
constexpr Unknown record_unknown() {
  if constexpr (requires { Record<T>::unknown; }) {
    return Record<T>::unknown;
  } else {
    return Unknown::Reject;
  }
}

// Whether `n` bytes at `a` and `b` are equal: record keys are short, and a
// word or two of loads, overlapping where the length is not a multiple of
// the word, settle most of them without a call.
inline bool same_bytes(const char* a, const char* b, std::size_t n) {
  auto load8 = [](const char* p) {
    std::uint64_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
  };
  auto load4 = [](const char* p) {
    std::uint32_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
  };
  if (n >= 8) {
    for (std::size_t k = 0; k + 8 < n; k += 8) {
      if (load8(a + k) != load8(b + k)) return false;
    }
    return load8(a + n - 8) == load8(b + n - 8);
  }
  if (n >= 4) return load4(a) == load4(b) && load4(a + n - 4) == load4(b + n - 4);
  for (std::size_t k = 0; k < n; ++k) {
    if (a[k] != b[k]) return false;
  }
  return true;
}

template <class T>
bool read_record_object(Reader& r, T& out) {
  constexpr auto keys = record_keys<T>();
  constexpr auto presence = record_presence<T>();
  constexpr std::size_t n = keys.size();
  static_assert(n <= 64, "records hold at most 64 fields");
  r.advance();
  std::bitset<64> seen;
  // Members usually come in declaration order: the search starts at the
  // field after the last one found (keys are distinct, so the order of the
  // search never changes which field a key names).
  std::size_t next = 0;
  while (!r.at_close()) {
    const Event& key = r.peek();
    const std::string_view name = key.text();
    std::size_t index = n;
    for (std::size_t k = 0; k < n; ++k) {
      const std::size_t i = next + k < n ? next + k : next + k - n;
      if (keys[i].size() == name.size() && same_bytes(keys[i].data(), name.data(), name.size())) {
        index = i;
        break;
      }
    }
    if (index < n) next = index + 1 < n ? index + 1 : 0;
    if (index == n) {
      if (record_unknown<T>() == Unknown::Reject) return r.fail(key, unknown_field(key.text(), keys));
      r.advance();
      if (!r.discard()) return false;
      continue;
    }
    if (seen[index]) return r.fail(key, "duplicate field `" + std::string(key.text()) + "`");
    seen[index] = true;
    r.advance();
    if (!read_field_at<T>(index, r, out)) return false;
  }
  const Event* close = r.value();
  if (close == nullptr) return false;
  for (std::size_t i = 0; i < n; ++i) {
    if (!seen[i] && presence[i] == Presence::Required) {
      return r.fail(*close, "missing field `" + std::string(keys[i]) + "`");
    }
  }
  r.advance();
  return true;
}

// The length an array form names in its fault texts: every field, unless the
// record keeps the length it had before fields were added at its end.
template <class T>
constexpr std::size_t record_array_length(std::size_t fields) {
  if constexpr (requires { Record<T>::array_length; }) {
    return Record<T>::array_length;
  } else {
    return fields;
  }
}

template <class T>
bool read_record_array(Reader& r, T& out) {
  constexpr auto presence = record_presence<T>();
  constexpr std::size_t n = presence.size();
  const std::size_t begin = r.index();
  r.advance();
  for (std::size_t i = 0; i < n; ++i) {
    if (r.at_close()) {
      const Event* close = r.value();
      if (close == nullptr) return false;
      for (std::size_t j = i; j < n; ++j) {
        if (presence[j] != Presence::Default) {
          return r.invalid_length(*close, j, with_elements(Record<T>::expecting, record_array_length<T>(n)));
        }
      }
      r.advance();
      return true;
    }
    if (!read_field_at<T>(i, r, out)) return false;
  }
  if (!r.at_close()) return too_many_elements(r, begin, n);
  const Event* close = r.value();
  if (close == nullptr) return false;
  r.advance();
  return true;
}

template <class T, std::size_t... I>
void write_record_fields(Emitter& w, const T& v, std::index_sequence<I...>) {
  constexpr auto& fields = Record<T>::fields;
  (
      [&] {
        const auto& f = std::get<I>(fields);
        if (f.omit != nullptr && f.omit(f.get(v))) return;
        w.key(f.key);
        f.write(w, v);
      }(),
      ...);
}

}  // namespace detail

template <class T>
bool read_record(Reader& r, T& out) {
  const Event* e = r.value();
  if (e == nullptr) return false;
  if (e->kind == EventKind::BeginObject) return detail::read_record_object(r, out);
  if (e->kind == EventKind::BeginArray) return detail::read_record_array(r, out);
  return r.invalid_type(*e, Record<T>::expecting);
}

template <class T>
void write_record_members(Emitter& w, const T& v) {
  constexpr auto n = std::tuple_size_v<std::remove_cvref_t<decltype(Record<T>::fields)>>;
  detail::write_record_fields(w, v, std::make_index_sequence<n>{});
}

template <class T>
void write_record(Emitter& w, const T& v) {
  w.begin_object();
  write_record_members(w, v);
  w.end_object();
}

template <class T>
struct Codec<T, std::enable_if_t<detail::HasRecord<T>::value>> {
  static constexpr std::string_view expecting = Record<T>::expecting;
  static bool read(Reader& r, T& out) { return read_record(r, out); }
  static void write(Emitter& w, const T& v) { write_record(w, v); }
};

// ---- Unit enumerations ----------------------------------------------------

namespace detail {
// Index of `name` in `names`, or names.size().
std::size_t find_name(std::span<const std::string_view> names, std::string_view name);
// Reads the name of a unit value: a string, or an object with one member
// whose value is null (or, with `empty_object_value`, an empty object).
bool read_unit_name(Reader& r, std::span<const std::string_view> names, bool empty_object_value, std::size_t& out);
}  // namespace detail

template <class E>
struct Codec<E, std::enable_if_t<detail::HasUnitEnum<E>::value>> {
  static constexpr std::string_view expecting = "string or map";
  static bool read(Reader& r, E& out) {
    constexpr auto& names = UnitEnum<E>::names;
    bool empty_object_value = false;
    if constexpr (requires { UnitEnum<E>::empty_object_value; }) empty_object_value = UnitEnum<E>::empty_object_value;
    std::size_t index = 0;
    if (!detail::read_unit_name(r, names, empty_object_value, index)) return false;
    out = static_cast<E>(index);
    return true;
  }
  static void write(Emitter& w, E v) { w.string(name(v)); }
  static std::string_view name(E v) { return UnitEnum<E>::names[static_cast<std::size_t>(v)]; }
};

template <class E>
std::string_view enum_name(E v) {
  return Codec<E>::name(v);
}

// ---- Internally tagged unions ----------------------------------------------

namespace detail {

// Scans the object or array at the cursor for the tag, as a streaming reader
// would (faults here carry positions), and gathers the other members, or the
// elements after the tag, into `rest` for the alternative to read.
bool read_tagged_head(Reader& r, std::string_view tag, std::span<const std::string_view> names,
                      std::string_view expecting, std::size_t& which, EventStream& rest);

template <class V, std::size_t I = 0>
bool read_alternative(std::size_t which, Reader& r, V& out) {
  if constexpr (I < std::variant_size_v<V>) {
    if (which == I) {
      std::variant_alternative_t<I, V> alt{};
      if (!Codec<std::variant_alternative_t<I, V>>::read(r, alt)) return false;
      out = std::move(alt);
      return true;
    }
    return read_alternative<V, I + 1>(which, r, out);
  } else {
    return false;
  }
}

}  // namespace detail

template <class V>
struct Codec<V, std::enable_if_t<detail::HasTagged<V>::value>> {
  static constexpr std::string_view expecting = [] {
    if constexpr (requires { Tagged<V>::expecting; }) {
      return Tagged<V>::expecting;
    } else {
      return std::string_view("internally tagged enum");
    }
  }();
  static bool read(Reader& r, V& out) {
    std::size_t which = 0;
    EventStream rest;
    if (!detail::read_tagged_head(r, Tagged<V>::tag, Tagged<V>::names, expecting, which, rest)) return false;
    Reader inner(rest);
    if (!detail::read_alternative<V>(which, inner, out)) return r.fail_unplaced(inner.take_error());
    return true;
  }
  static void write(Emitter& w, const V& v) {
    std::visit(
        [&](const auto& alt) {
          w.begin_object();
          w.key(Tagged<V>::tag);
          w.string(Tagged<V>::names[v.index()]);
          write_record_members(w, alt);
          w.end_object();
        },
        v);
  }
  static std::string_view tag_of(const V& v) { return Tagged<V>::names[v.index()]; }
};

// ---- Externally tagged unions -------------------------------------------------

namespace detail {
// Reads the head of an externally tagged value: a string names a unit
// alternative (unit = true); an object with one member names the alternative
// and leaves the cursor on the member's value.
bool read_external_head(Reader& r, std::span<const std::string_view> names, std::string_view expecting,
                        std::size_t& which, bool& unit);

template <class T>
constexpr bool is_unit_record() {
  if constexpr (HasRecord<T>::value) {
    return std::tuple_size_v<std::remove_cvref_t<decltype(Record<T>::fields)>> == 0 &&
           !requires { Record<T>::not_unit; };
  } else {
    return false;
  }
}

template <class V, std::size_t I = 0>
bool is_unit_alternative(std::size_t which) {
  if constexpr (I < std::variant_size_v<V>) {
    if (which == I) return is_unit_record<std::variant_alternative_t<I, V>>();
    return is_unit_alternative<V, I + 1>(which);
  } else {
    return false;
  }
}

template <class V, std::size_t I = 0>
std::string_view alternative_expecting(std::size_t which) {
  if constexpr (I < std::variant_size_v<V>) {
    if (which == I) return Codec<std::variant_alternative_t<I, V>>::expecting;
    return alternative_expecting<V, I + 1>(which);
  } else {
    return {};
  }
}

}  // namespace detail

template <class V>
struct Codec<V, std::enable_if_t<detail::HasExternal<V>::value>> {
  static constexpr std::string_view expecting = External<V>::expecting;
  static bool read(Reader& r, V& out) {
    std::size_t which = 0;
    bool unit = false;
    const Event* start = r.value();
    if (start == nullptr) return false;
    const Event at = *start;
    if (!detail::read_external_head(r, External<V>::names, expecting, which, unit)) return false;
    if (unit) {
      if (!detail::is_unit_alternative<V>(which)) {
        return r.fail(at, "invalid type: unit variant, expected " + std::string(detail::alternative_expecting<V>(which)));
      }
      return set_unit(which, out);
    }
    if (detail::is_unit_alternative<V>(which)) {
      const Event* value = r.value();
      if (value == nullptr) return false;
      if (value->kind != EventKind::Null) return r.invalid_type(*value, "unit variant");
      r.advance();
      if (!set_unit(which, out)) return false;
    } else if (!detail::read_alternative<V>(which, r, out)) {
      return false;
    }
    // The object holds that one member: the cursor stands on its end.
    const Event* end = r.value();
    if (end == nullptr) return false;
    r.advance();
    return true;
  }
  static void write(Emitter& w, const V& v) {
    std::visit(
        [&](const auto& alt) {
          using A = std::remove_cvref_t<decltype(alt)>;
          if constexpr (detail::is_unit_record<A>()) {
            w.string(External<V>::names[v.index()]);
          } else {
            w.begin_object();
            w.key(External<V>::names[v.index()]);
            Codec<A>::write(w, alt);
            w.end_object();
          }
        },
        v);
  }

 private:
  template <std::size_t I = 0>
  static bool set_unit(std::size_t which, V& out) {
    if constexpr (I < std::variant_size_v<V>) {
      if (which == I) {
        out.template emplace<I>();
        return true;
      }
      return set_unit<I + 1>(which, out);
    } else {
      return false;
    }
  }
};

}  // namespace core::json
