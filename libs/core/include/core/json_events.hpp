// JSON text and values as a flat sequence of events.
//
// Every record of the system is read from one of three sources: JSON text
// (frames, state files, configuration files), a JSON value already parsed out
// of a frame (action parameters), or members that a tagged record set aside
// while it looked for its tag. All three are read through the same flat event
// sequence, and one decoder (json_read.hpp) reads records from it.
//
// JSON text is scanned in place and lazily: events are made as the decoder
// asks for them, string events are views into the text (only strings with
// escapes are decoded, into storage of the stream), and a value the decoder
// drops is passed over without events. Events keep their index for the life
// of the stream, but over long text only a window of them is held: those a
// reader has gone past are dropped as it moves on, and the decoded strings
// of dropped events with them. A syntax fault becomes a
// final error event where the scanner meets it, so a decoder that fails
// earlier in document order reports its own fault first, exactly as a
// streaming reader would.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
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
  // A value of JSON text that the decoder passed over without reading it
  // (Reader::discard); it stands for the whole value.
  Skipped,
  Error,  // a syntax fault; always the last event of a sequence
};

struct Event {
  union {
    bool b;
    std::uint64_t u;
    std::int64_t i;
    double d;
    const char* str;  // String, Key and Error: the text's first byte
  };
  // Begin events: the number of members or elements. ByteRun: the number of
  // elements in the run. String, Key and Error: the length of the text.
  std::uint32_t size = 0;
  // Begin events: the index of the matching end event (of the error event
  // when the text broke off inside); 0 while JSON text is still being
  // scanned inside the value.
  std::uint32_t match = 0;
  // Byte offset in the text just past the last byte of this event's token
  // (for numbers too, although the lexer reads one byte further to find their
  // end); ByteRun: just past its first element. Only meaningful for events
  // that came from text.
  std::uint32_t offset = 0;
  EventKind kind = EventKind::Null;

  Event() : u(0) {}
  // String and Key: the unescaped text; Error: the fault text.
  std::string_view text() const { return {str, size}; }
  void set_text(std::string_view t) {
    str = t.data();
    size = static_cast<std::uint32_t>(t.size());
  }
};

// How a source behaves where the three differ.
enum class Source : std::uint8_t {
  Text,     // faults carry " at line {} column {}"; repeated keys possible
  Value,    // members in key order, each key once; no positions
  Content,  // set-aside members replayed in document order; no positions
};

class Scanner;

// What a container holds, known before its members are read.
struct ContainerShape {
  bool broken = false;     // the syntax fault stands inside it
  std::uint32_t size = 0;  // direct members or elements (when not broken)
};

struct EventStream {
  EventStream();
  ~EventStream();
  EventStream(EventStream&&) noexcept;
  EventStream& operator=(EventStream&&) noexcept;

  // The events held: event `index` of the sequence is events[index - base].
  std::vector<Event> events;
  // The index of the first event held; only a stream over JSON text drops
  // events (fill with `keep_from`).
  std::size_t base = 0;
  Source source = Source::Text;
  std::string_view text;  // the text, for positions (Source::Text only)
  // The elements of every ByteRun, one byte each: an array of byte values
  // costs a byte per element, not an event.
  std::vector<std::uint8_t> bytes;
  // Text still to be scanned (Source::Text from tokenize); null once the
  // sequence is complete, and for sequences built whole.
  std::unique_ptr<Scanner> scanner;
  // Strings the events point to that live nowhere else: copies kept, and
  // the strings with escapes that the scanner decoded (it releases those of
  // the events dropped while it scans).
  std::vector<std::unique_ptr<char[]>> storage;
  // How many events are held before fill drops the ones behind the reader.
  std::size_t window = 0;

  // The number of events made so far, dropped ones included.
  std::size_t made() const { return base + events.size(); }
  // Event `index`, which must be held (base <= index < made()).
  const Event& at(std::size_t index) const { return events[index - base]; }
  Event& at(std::size_t index) { return events[index - base]; }

  // Makes events up to index `index` (or to the end of the sequence);
  // returns whether an event `index` exists. Before it scans on, it may drop
  // the events before index `keep_from` once the window is full; no event
  // from `keep_from` on is ever dropped.
  bool fill(std::size_t index, std::size_t keep_from = 0);
  // Makes every remaining event.
  void fill_all();
  // Scans to the end of the container whose begin event is at `index`.
  void complete(std::size_t index);
  // At `index` the next value has not been scanned: passes over it as one
  // Skipped event (or the error event) and returns true. Returns false and
  // makes nothing when the value is already (partly) made or cannot be passed
  // over there.
  bool pass_over(std::size_t index);
  // Scans on to the syntax fault making no events, then makes the error
  // event.
  void run_to_fault();
  // The shape of the container whose begin event is at `index`, found
  // without making its events where it is still unscanned.
  ContainerShape shape(std::size_t index);
  // Copies text into storage owned by the stream.
  std::string_view keep(std::string_view text);
};

// Scans JSON text (one value, surrounded by optional whitespace) lazily.
// Never fails: a fault ends the sequence with an Error event. Arrays and
// objects nested deeper than `max_depth` are "recursion limit exceeded".
EventStream tokenize(std::string_view text, unsigned max_depth = kMaxDepth);

// The syntax fault of JSON text, found without making events: its text (the
// fault alone, without a position suffix), or nothing when the text is well
// formed.
std::optional<std::string> syntax_fault(std::string_view text, unsigned max_depth = kMaxDepth);

namespace testing {
// A tokenizer to put behind tokenize() and syntax_fault() in place of the
// scanner (null: the scanner), for checks that compare the scanner with a
// reference reader through the programs' own record readers.
using Tokenizer = EventStream (*)(std::string_view text, unsigned max_depth);
void use_tokenizer(Tokenizer tokenizer);
// The number of events tokenize() holds before it drops those a reader has
// gone past (0: the usual window), so that checks can slide the window at
// every step.
void use_event_window(std::size_t events);
}  // namespace testing

// Flattens a parsed value into events (Source::Value). The events point into
// `value`, which must outlive the stream.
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
// stream. The range must hold no error event and be fully made and held.
Value build_value(const EventStream& stream, std::size_t index);

}  // namespace core::json
