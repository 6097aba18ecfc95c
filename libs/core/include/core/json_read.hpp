// Reading records from JSON: the cursor over events and the codecs of the
// plain value types. Records, enumerations and tagged unions are declared as
// tables in json_record.hpp and read by the same machinery.
//
// Fault texts follow one set of templates everywhere:
//   missing field `{}`            duplicate field `{}`
//   unknown field `{}`, expected {}      unknown variant `{}`, expected {}
//   invalid type: {}, expected {}        invalid value: {}, expected {}
//   invalid length {}, expected {}
// and a fault found while reading JSON text ends with " at line {} column {}".
#pragma once

#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/json_events.hpp"

namespace core::json {

// The text of a failed read: one fault text, with its position when it was
// found while reading JSON text.
using ReadError = std::string;

template <class T>
using ReadResult = std::expected<T, ReadError>;

// How the value met is described in invalid-type and invalid-value faults:
// "null", "boolean `true`", "integer `5`", "floating point `1.5`",
// "string \"x\"", "sequence", "map".
std::string describe(const Event& e);

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`"; `empty` when there is none.
std::string list_names(std::span<const std::string_view> names, std::string_view empty);

// A double as the fault texts write it: shortest round-trip digits, never
// with an exponent, with ".0" when whole.
std::string format_float_plain(double d);

// The cursor over an event stream. Inside a byte run it stands on one
// element at a time: index() is the run's index until the cursor moves past
// its last element. Over JSON text the events are made as the cursor comes to
// them, and those before the cursor are dropped as it moves on: only the
// event just before the cursor, and from where a Keep began, stay held.
// Skipped values keep their events until the cursor next makes events.
class Reader {
 public:
  explicit Reader(EventStream& stream) : stream_(&stream) {}

  Source source() const { return stream_->source; }
  const EventStream& stream() const { return *stream_; }
  // Event `index`, which must still be held.
  const Event& event(std::size_t index) const { return stream_->at(index); }
  // The number of events made so far.
  std::size_t made() const { return stream_->made(); }
  std::size_t index() const { return pos_; }
  void seek(std::size_t index) {
    pos_ = index;
    element_in_run_ = 0;
  }

  // The event at the cursor (an element of a byte run as a U64 event of its
  // own, valid until the cursor moves), or nullptr after recording the syntax
  // fault when the cursor stands on the error event (or past the end).
  [[gnu::always_inline]] const Event* value() {
    if (const Event* e = here()) {
      switch (e->kind) {
        case EventKind::Error:
        case EventKind::ByteRun:
        case EventKind::Skipped:
          break;
        default:
          return e;
      }
    }
    return value_slow();
  }
  // The event at the cursor as stored (a byte run whole).
  const Event& peek() {
    land();
    return stream_->at(pos_);
  }
  // Moves past the event at the cursor, which a call above has made.
  void advance() {
    const auto& events = stream_->events;
    const std::size_t i = pos_ - stream_->base;
    if (i < events.size() && events[i].kind == EventKind::ByteRun && element_in_run_ + 1 < events[i].size) {
      next_in_run();
      return;
    }
    ++pos_;
    element_in_run_ = 0;
  }
  // Whether the cursor stands on an element of a byte run.
  bool in_byte_run() {
    const Event* e = here();
    return e != nullptr && e->kind == EventKind::ByteRun;
  }
  // At the first element of a byte run: its bytes, and the cursor moves past
  // the run. Anywhere else: nothing, and the cursor stays.
  std::span<const std::uint8_t> take_byte_run();
  // Inside an object or array: whether the cursor stands on its end (or on
  // the syntax fault that broke it off) rather than on a member or element.
  bool at_close() {
    const Event* e = here();
    if (e == nullptr) return true;
    switch (e->kind) {
      case EventKind::EndObject:
      case EventKind::EndArray:
      case EventKind::Error:
        return true;
      default:
        return false;
    }
  }

  // Skips the value at the cursor, keeping its events for a second look;
  // fails when it holds the syntax fault.
  bool skip();
  // Skips a value that is not read: over JSON text not scanned yet, it is
  // passed over without making its events. Fails when it holds the syntax
  // fault.
  bool discard();
  // Index just past the value that starts at event `index` (made whole).
  std::size_t end_of(std::size_t index);
  // The shape of the container whose begin event is at `index`.
  ContainerShape shape(std::size_t index) { return stream_->shape(index); }

  // While a Keep lives, discard() keeps the events it skips, and every event
  // from the cursor's place when the Keep began stays held: for codecs that
  // seek back to read the same members twice.
  class Keep {
   public:
    explicit Keep(Reader& r) : r_(r), was_(r.keep_), held_(r.hold_) {
      r_.keep_ = true;
      if (r_.pos_ < r_.hold_) r_.hold_ = r_.pos_;
    }
    ~Keep() {
      r_.keep_ = was_;
      r_.hold_ = held_;
    }
    Keep(const Keep&) = delete;
    Keep& operator=(const Keep&) = delete;

   private:
    Reader& r_;
    bool was_;
    std::size_t held_;
  };

  // Records the syntax fault that lies ahead (the text is known to hold one)
  // without making the events before it, and returns false.
  bool fail_at_fault();
  // Records a fault found at `at` and returns false.
  bool fail(const Event& at, std::string_view message);
  // Records a fault that has no place in the text (found in set-aside
  // members) and returns false.
  bool fail_unplaced(std::string message);
  bool invalid_type(const Event& at, std::string_view expected);
  bool invalid_value(const Event& at, std::string_view expected);
  bool invalid_length(const Event& at, std::size_t length, std::string_view expected);

  bool failed() const { return failed_; }
  ReadError take_error() { return std::move(error_); }

 private:
  // Makes the event at the cursor, and a byte run there whole.
  void land() { here(); }
  // The event at the cursor, made (a byte run whole), or null past the end.
  [[gnu::always_inline]] const Event* here() {
    const auto& events = stream_->events;
    const Event* e = events.data() + (pos_ - stream_->base);
    const Event* end = events.data() + events.size();
    if (e + 1 < end || (e < end && e->kind != EventKind::ByteRun)) return e;
    return land_at_frontier();
  }
  // here() when the cursor stands on the last event made or past it.
  const Event* land_at_frontier();
  void next_in_run();
  // value() past the end, or on an error event, a byte run or a value
  // passed over.
  const Event* value_slow();

  EventStream* stream_;
  std::size_t pos_ = 0;
  // Inside a byte run: which element, and where the text of that element
  // ends (found by walking the run's text, element after element).
  std::uint32_t element_in_run_ = 0;
  std::uint32_t element_end_ = 0;
  Event element_;
  // The first event a Keep holds (none: the largest index).
  std::size_t hold_ = static_cast<std::size_t>(-1);
  bool keep_ = false;
  bool failed_ = false;
  ReadError error_;
};

// Codec<T>: how a value of type T is read and written. Specialised below for
// the plain types, in json_record.hpp for records, enumerations and tagged
// unions; a field may name another codec for its member.
//   static bool read(Reader&, T&);
//   static void write(Emitter&, const T&);
//   static constexpr std::string_view expecting;   (for invalid-type faults)
template <class T, class Enable = void>
struct Codec;

namespace detail {
template <class T>
struct IntegerNames;
template <>
struct IntegerNames<std::uint8_t> {
  static constexpr std::string_view name = "u8";
};
template <>
struct IntegerNames<std::uint16_t> {
  static constexpr std::string_view name = "u16";
};
template <>
struct IntegerNames<std::uint32_t> {
  static constexpr std::string_view name = "u32";
};
template <>
struct IntegerNames<std::uint64_t> {
  static constexpr std::string_view name = "u64";
};
template <>
struct IntegerNames<std::int32_t> {
  static constexpr std::string_view name = "i32";
};
template <>
struct IntegerNames<std::int64_t> {
  static constexpr std::string_view name = "i64";
};

bool read_unsigned(Reader& r, std::uint64_t max, std::string_view name, std::uint64_t& out);
bool read_signed(Reader& r, std::int64_t min, std::int64_t max, std::string_view name, std::int64_t& out);
}  // namespace detail

// Reads a whole JSON text as T: one value, then only whitespace.
template <class T, class C = Codec<T>>
ReadResult<T> read_text(std::string_view text);

// Reads T from a value already parsed out of a frame: members come in key
// order, faults carry no position.
template <class T, class C = Codec<T>>
ReadResult<T> read_value(const Value& value);

// Reads T from events at the cursor (for codecs that read nested values).
template <class T, class C = Codec<T>>
bool read(Reader& r, T& out) {
  return C::read(r, out);
}

// Parses JSON text into a Value with the same syntax rules and nesting limit
// as every record reader.
ReadResult<Value> parse_value(std::string_view text);

}  // namespace core::json

#include "core/json_write.hpp"

namespace core::json {

template <>
struct Codec<bool> {
  static constexpr std::string_view expecting = "a boolean";
  static bool read(Reader& r, bool& out) {
    const Event* e = r.value();
    if (e == nullptr) return false;
    if (e->kind != EventKind::Bool) return r.invalid_type(*e, expecting);
    out = e->b;
    r.advance();
    return true;
  }
  static void write(Emitter& w, bool v) { w.boolean(v); }
};

template <class T>
struct Codec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_unsigned_v<T>>> {
  static constexpr std::string_view expecting = detail::IntegerNames<T>::name;
  static bool read(Reader& r, T& out) {
    std::uint64_t v = 0;
    if (!detail::read_unsigned(r, std::numeric_limits<T>::max(), expecting, v)) return false;
    out = static_cast<T>(v);
    return true;
  }
  static void write(Emitter& w, T v) { w.u64(v); }
};

template <class T>
struct Codec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_signed_v<T>>> {
  static constexpr std::string_view expecting = detail::IntegerNames<T>::name;
  static bool read(Reader& r, T& out) {
    std::int64_t v = 0;
    if (!detail::read_signed(r, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), expecting, v)) {
      return false;
    }
    out = static_cast<T>(v);
    return true;
  }
  static void write(Emitter& w, T v) { w.i64(v); }
};

template <>
struct Codec<double> {
  static constexpr std::string_view expecting = "f64";
  static bool read(Reader& r, double& out);
  static void write(Emitter& w, double v) { w.f64(v); }
};

template <>
struct Codec<std::string> {
  static constexpr std::string_view expecting = "a string";
  static bool read(Reader& r, std::string& out) {
    const Event* e = r.value();
    if (e == nullptr) return false;
    if (e->kind != EventKind::String) return r.invalid_type(*e, expecting);
    out.assign(e->text());
    r.advance();
    return true;
  }
  static void write(Emitter& w, const std::string& v) { w.string(v); }
};

// Any JSON value.
template <>
struct Codec<Value> {
  static constexpr std::string_view expecting = "any valid JSON value";
  static bool read(Reader& r, Value& out);
  static void write(Emitter& w, const Value& v) { w.value(v); }
};

// A JSON object held as a Value: anything else is an invalid type.
struct ObjectCodec {
  static constexpr std::string_view expecting = "a map";
  static bool read(Reader& r, Value& out);
  static void write(Emitter& w, const Value& v) { w.value(v); }
};

// None for null, else the inner value. An absent member is none as well when
// the field is optional (json_record.hpp).
template <class T>
struct Codec<std::optional<T>> {
  static constexpr std::string_view expecting = Codec<T>::expecting;
  static bool read(Reader& r, std::optional<T>& out) {
    const Event* e = r.value();
    if (e == nullptr) return false;
    if (e->kind == EventKind::Null) {
      out.reset();
      r.advance();
      return true;
    }
    T inner{};
    if (!Codec<T>::read(r, inner)) return false;
    out = std::move(inner);
    return true;
  }
  static void write(Emitter& w, const std::optional<T>& v) {
    if (v) {
      Codec<T>::write(w, *v);
    } else {
      w.null();
    }
  }
};

// An optional value whose inner value uses another codec.
template <class Inner>
struct OptionalOf {
  static constexpr std::string_view expecting = Inner::expecting;
  template <class T>
  static bool read(Reader& r, std::optional<T>& out) {
    const Event* e = r.value();
    if (e == nullptr) return false;
    if (e->kind == EventKind::Null) {
      out.reset();
      r.advance();
      return true;
    }
    T inner{};
    if (!Inner::read(r, inner)) return false;
    out = std::move(inner);
    return true;
  }
  template <class T>
  static void write(Emitter& w, const std::optional<T>& v) {
    if (v) {
      Inner::write(w, *v);
    } else {
      w.null();
    }
  }
};

// A JSON array of elements read by the element codec. Byte strings are
// vectors of std::uint8_t: arrays of integers from 0 to 255.
template <class T, class ElementCodec = Codec<T>>
struct SequenceCodec {
  static constexpr std::string_view expecting = "a sequence";
  static constexpr bool kBytes = std::is_same_v<T, std::uint8_t> && std::is_same_v<ElementCodec, Codec<std::uint8_t>>;
  static bool read(Reader& r, std::vector<T>& out) {
    const Event* e = r.value();
    if (e == nullptr) return false;
    if (e->kind != EventKind::BeginArray) return r.invalid_type(*e, expecting);
    std::vector<T> items;
    // The count is known for parsed values, and for text once the scanner
    // has closed the array (it often runs ahead of the reader). From text,
    // room is made ahead only for a short array or for bytes, so that a run
    // of small integers cannot make room for as many large elements.
    if (r.source() != Source::Text) {
      items.reserve(e->size);
    } else if (e->match != 0 && (kBytes || e->size <= 16)) {
      items.reserve(e->size);
    }
    r.advance();
    while (!r.at_close()) {
      if constexpr (kBytes) {
        // Byte values are taken a run at a time; anything else in the array
        // is read (and refused) element by element.
        const auto run = r.take_byte_run();
        if (!run.empty()) {
          items.insert(items.end(), run.begin(), run.end());
          continue;
        }
      }
      T item{};
      if (!ElementCodec::read(r, item)) return false;
      items.push_back(std::move(item));
    }
    const Event* close = r.value();
    if (close == nullptr) return false;
    r.advance();
    out = std::move(items);
    return true;
  }
  static void write(Emitter& w, const std::vector<T>& v) {
    if constexpr (kBytes) {
      w.bytes(v.data(), v.size());
    } else {
      w.begin_array();
      for (const auto& item : v) ElementCodec::write(w, item);
      w.end_array();
    }
  }
};

template <class T>
struct Codec<std::vector<T>> : SequenceCodec<T> {};

// A JSON object read as a map from member name to value; a name repeated in
// JSON text keeps its last value.
template <class T, class ValueCodec = Codec<T>>
struct MapCodec {
  static constexpr std::string_view expecting = "a map";
  static bool read(Reader& r, std::map<std::string, T>& out) {
    const Event* e = r.value();
    if (e == nullptr) return false;
    if (e->kind != EventKind::BeginObject) return r.invalid_type(*e, expecting);
    std::map<std::string, T> items;
    r.advance();
    while (!r.at_close()) {
      // Read in place; a repeated name starts again from a fresh value. Keys
      // usually come in ascending order, so the end is the place to look.
      const std::size_t before = items.size();
      auto it = items.try_emplace(items.end(), std::string(r.peek().text()));
      if (items.size() == before) it->second = T{};
      r.advance();
      if (!ValueCodec::read(r, it->second)) return false;
    }
    const Event* close = r.value();
    if (close == nullptr) return false;
    r.advance();
    out = std::move(items);
    return true;
  }
  static void write(Emitter& w, const std::map<std::string, T>& v) {
    w.begin_object();
    for (const auto& [key, item] : v) {
      w.key(key);
      ValueCodec::write(w, item);
    }
    w.end_object();
  }
};

template <class T>
struct Codec<std::map<std::string, T>> : MapCodec<T> {};

// After the top-level value of JSON text: only the end of the text, or the
// syntax fault (trailing characters among them).
bool expect_end(Reader& r);
namespace detail {
using json::expect_end;
}  // namespace detail

template <class T, class C>
ReadResult<T> read_text(std::string_view text) {
  EventStream stream = tokenize(text);
  Reader r(stream);
  T out{};
  if (!C::read(r, out) || !expect_end(r)) return std::unexpected(r.take_error());
  return out;
}

template <class T, class C>
ReadResult<T> read_value(const Value& value) {
  EventStream stream = flatten(value);
  Reader r(stream);
  T out{};
  if (!C::read(r, out)) return std::unexpected(r.take_error());
  return out;
}

}  // namespace core::json
