// Record-layer codecs of core's own types: a UUID as its hyphenated text, and
// a map keyed by UUIDs.
#pragma once

#include <map>
#include <string_view>
#include <utility>

#include "core/json_read.hpp"
#include "core/uuid.hpp"

template <>
struct core::json::Codec<core::Uuid> {
  static constexpr std::string_view expecting = "a formatted UUID string";
  // Any text form Uuid::parse accepts; the fault is "UUID parsing failed: "
  // and the parser's reason.
  static bool read(Reader& r, core::Uuid& out);
  static void write(Emitter& w, const core::Uuid& v) { w.string(v.str()); }
};

namespace core::json {

// A map keyed by UUIDs, written in the order of their bytes (which is also
// that of their lowercase text); a key that is not a UUID is refused.
template <class T>
struct UuidMapCodec {
  static constexpr std::string_view expecting = "a map";
  static bool read(Reader& r, std::map<core::Uuid, T>& out) {
    const Event* e = r.value();
    if (e == nullptr) return false;
    if (e->kind != EventKind::BeginObject) return r.invalid_type(*e, expecting);
    std::map<core::Uuid, T> items;
    r.advance();
    while (!r.at_close()) {
      const Event& key = r.peek();
      auto id = core::Uuid::parse(key.text());
      if (!id) return r.fail(key, "UUID parsing failed: " + id.error());
      r.advance();
      // Read in place (see MapCodec).
      const std::size_t before = items.size();
      auto it = items.try_emplace(items.end(), *id);
      if (items.size() == before) it->second = T{};
      if (!Codec<T>::read(r, it->second)) return false;
    }
    if (r.value() == nullptr) return false;
    r.advance();
    out = std::move(items);
    return true;
  }
  static void write(Emitter& w, const std::map<core::Uuid, T>& v) {
    w.begin_object();
    for (const auto& [key, item] : v) {
      w.key(key.str());
      Codec<T>::write(w, item);
    }
    w.end_object();
  }
};

// A member that is read and checked but not kept.
struct Passed {};

// A map read member by member as UuidMapCodec (UUID keys) or MapCodec reads
// it, with the same faults in the same places, but kept nowhere: each value
// in turn is read into one place, made fresh for it. For a reader that needs
// the other fields of a record and of a large map only that it is valid.
template <class T, bool UuidKeys>
struct PassedMapOf {
  static constexpr std::string_view expecting = UuidMapCodec<T>::expecting;
  static bool read(Reader& r, Passed&) {
    const Event* e = r.value();
    if (e == nullptr) return false;
    if (e->kind != EventKind::BeginObject) return r.invalid_type(*e, expecting);
    T item{};
    r.advance();
    while (!r.at_close()) {
      if constexpr (UuidKeys) {
        const Event& key = r.peek();
        auto id = core::Uuid::parse(key.text());
        if (!id) return r.fail(key, "UUID parsing failed: " + id.error());
      }
      r.advance();
      item = T{};
      if (!Codec<T>::read(r, item)) return false;
    }
    if (r.value() == nullptr) return false;
    r.advance();
    return true;
  }
};

template <class T>
using PassedUuidMapCodec = PassedMapOf<T, true>;
template <class T>
using PassedMapCodec = PassedMapOf<T, false>;

}  // namespace core::json
