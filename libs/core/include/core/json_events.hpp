// JSON text and values as a flat sequence of events.
//
// Every record of the system is read from one of three sources: JSON text
// (frames, state files, configuration files), a JSON value already parsed out
// of a frame (action parameters), or members that a tagged record set aside
// while it looked for its tag. All three are turned into the same flat event
// sequence, and one decoder (json_read.hpp) reads records from it. The text is
// tokenised by nlohmann-json's SAX parser; a syntax fault becomes a final
// error event, so a decoder that fails earlier in document order reports its
// own fault first, exactly as a streaming reader would.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace core::json {

// A parsed JSON value: objects are ordered by member name (byte-wise
// ascending), a repeated name keeps its last value, and numbers keep their
// kind (unsigned integer, negative integer, double).
using Value = nlohmann::json;

// Deepest nesting of arrays and objects accepted in JSON text; the outermost
// value counts as the first level.
inline constexpr unsigned kMaxDepth = 127;

enum class EventKind : std::uint8_t {
  Null,
  Bool,
  U64,  // a non-negative integer that fits in 64 bits
  I64,  // a negative integer that fits in 64 bits
  F64,  // any number with a fraction or exponent, or an integer out of range
  String,
  BeginObject,
  Key,
  EndObject,
  BeginArray,
  EndArray,
  // Consecutive elements of one array that are integers from 0 to 255, held
  // as `size` bytes of the stream's `bytes` from index `u` on. Only JSON text
  // yields them. A Reader hands out each element as a U64 event of its own,
  // so only a reader of byte strings sees the run as a whole.
  ByteRun,
  Error,  // a syntax fault; always the last event of a sequence
};

struct Event {
  union {
    bool b;
    std::uint64_t u;
    std::int64_t i;
    double d;
  };
  // Begin events: the number of members or elements, and the index of the
  // matching end event (of the error event when the text broke off inside).
  // ByteRun: the number of elements in the run.
  std::uint32_t size = 0;
  std::uint32_t match = 0;
  // Byte offset in the text just past the last byte of this event's token
  // (for numbers too, although the lexer reads one byte further to find their
  // end); ByteRun: just past its first element. Only meaningful for events
  // that came from text.
  std::uint32_t offset = 0;
  EventKind kind = EventKind::Null;
  // String and Key: the unescaped text; Error: the fault text.
  std::string text;

  Event() : u(0) {}
};

// How a source behaves where the three differ.
enum class Source : std::uint8_t {
  Text,     // faults carry " at line {} column {}"; repeated keys possible
  Value,    // members in key order, each key once; no positions
  Content,  // set-aside members replayed in document order; no positions
};

struct EventStream {
  std::vector<Event> events;
  Source source = Source::Text;
  std::string_view text;  // the text, for positions (Source::Text only)
  // The elements of every ByteRun, one byte each: an array of byte values
  // costs a byte per element, not an event.
  std::vector<std::uint8_t> bytes;
};

// Tokenises JSON text (one value, surrounded by optional whitespace). Never
// fails: a fault ends the sequence with an Error event. Arrays and objects
// nested deeper than `max_depth` are "recursion limit exceeded".
EventStream tokenize(std::string_view text, unsigned max_depth = kMaxDepth);

// Flattens a parsed value into events (Source::Value).
EventStream flatten(const Value& value);

// Fills in `size` and `match` of the begin events of a sequence built by hand.
void link_events(std::vector<Event>& events);

// A place in JSON text, both counts from 1.
struct TextPosition {
  std::size_t line = 1;
  std::size_t column = 1;
};

// The place where reading stopped after taking the first `offset` bytes of
// `text`: the line and column of the last byte taken (a line feed counts on
// the line it ends), or line 1 column 1 when nothing was taken.
TextPosition text_position(std::string_view text, std::size_t offset);

// " at line {} column {}" for text_position(text, offset).
std::string position_suffix(std::string_view text, std::size_t offset);

// Builds a Value from the events of one value starting at `index` of the
// stream. The range must hold no error event.
Value build_value(const EventStream& stream, std::size_t index);

}  // namespace core::json
