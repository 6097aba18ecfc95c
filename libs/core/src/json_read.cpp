/*
 * Moves a cursor over JSON events to produce typed values, and words the errors met on the way. A
 * codec asks for the event at the cursor, checks its kind, stores the result and then advances; a
 * false return goes with a recorded error, of which the first is kept. Events are made on demand
 * and may be dropped behind the cursor, so positions are held as indexes and looked up again after
 * the stream has moved. An array of small integers can arrive as a single byte run, which the
 * reader hands out element by element.
 */
#include "core/json_read.hpp"

#include <charconv>
#include <cmath>

#include "core/debug_string.hpp"

namespace core::json {

std::string format_float_plain(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  // Shortest round-trip digits, then laid out without an exponent.
  char buf[64];
  // The shortest form of a double needs at most 24 characters, so the buffer suffices and the
  // error code can be ignored.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  (void)ec;
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const auto e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits += c;
  }
  int exponent = 0;
  // from_chars accepts a minus sign but no plus sign, so a "+" is stepped over first.
  std::from_chars(sci.data() + e_pos + 1 + (sci[e_pos + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exponent);
  // For 1.5e-7 the digits are "15" and the point is -6, giving "0.", six zeros and "15":
  // 0.00000015. For 123.45 the point is 3, which splits "12345" after "123".
  const int point = exponent + 1;  // digits before the decimal point
  // The sign has been written already, so negative zero comes out as "-0.0".
  if (d == 0) {
    out += "0.0";
  } else if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    out += digits;
    out.append(static_cast<std::size_t>(point) - digits.size(), '0');
    out += ".0";
  } else {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out += '.';
    out.append(digits, static_cast<std::size_t>(point));
  }
  return out;
}

std::string describe(const Event& e) {
  switch (e.kind) {
    case EventKind::Null:
      return "null";
    case EventKind::Bool:
      return e.b ? "boolean `true`" : "boolean `false`";
    case EventKind::U64:
      return "integer `" + std::to_string(e.u) + "`";
    case EventKind::I64:
      return "integer `" + std::to_string(e.i) + "`";
    case EventKind::F64:
      return "floating point `" + format_float_plain(e.d) + "`";
    case EventKind::String: {
      std::string out = "string ";
      append_debug_string(out, e.text());
      return out;
    }
    case EventKind::BeginObject:
      return "map";
    case EventKind::BeginArray:
      return "sequence";
    default:
      return "unexpected input";
  }
}

// Gives "`a`", "`a` or `b`", or "one of `a`, `b`, `c`"; without names, the caller's `empty` text
// stands in.
std::string list_names(std::span<const std::string_view> names, std::string_view empty) {
  if (names.empty()) return std::string(empty);
  auto quoted = [](std::string_view n) { return "`" + std::string(n) + "`"; };
  if (names.size() == 1) return quoted(names[0]);
  if (names.size() == 2) return quoted(names[0]) + " or " + quoted(names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += quoted(names[i]);
  }
  return out;
}

const Event* Reader::value_slow() {
  if (pos_ >= stream_->made()) {
    // No event exists to point at, so a made-up one places the error at the end of the text.
    Event end;
    end.offset = static_cast<std::uint32_t>(stream_->text.size());
    fail(end, "EOF while parsing a value");
    return nullptr;
  }
  const Event& e = stream_->at(pos_);
  if (e.kind == EventKind::Error) {
    fail(e, e.text());
    return nullptr;
  }
  if (e.kind == EventKind::ByteRun) {
    // A run has no event per element, so one is assembled in a member of the reader; the next
    // element overwrites it, so the pointer must not be held across an advance.
    element_.kind = EventKind::U64;
    element_.u = stream_->bytes[e.u + element_in_run_];
    element_.offset = element_in_run_ == 0 ? e.offset : element_end_;
    return &element_;
  }
  if (e.kind == EventKind::Skipped) {
    // A value passed over is never read: a codec that reads members twice
    // holds a Keep.
    fail(e, "value passed over read again");
    return nullptr;
  }
  return &e;
}

const Event* Reader::land_at_frontier() {
  // Events before the one just before the cursor (or before a Keep's first)
  // are no longer needed.
  const std::size_t from = pos_ < hold_ ? pos_ : hold_;
  // The event before the cursor stays because EventStream::pass_over checks whether it is a key.
  const std::size_t keep_from = from > 0 ? from - 1 : 0;
  if (stream_->fill(pos_, keep_from) && stream_->at(pos_).kind == EventKind::ByteRun) {
    stream_->fill(pos_ + 1, keep_from);
  }
  // Looked up only after the fills, which can move or drop events and so invalidate earlier
  // references.
  return pos_ < stream_->made() ? &stream_->at(pos_) : nullptr;
}

void Reader::next_in_run() {
  const Event& run = stream_->at(pos_);
  // Starting at offset 3, just behind the 10 in "[10, 20]", the scan passes the comma and space
  // and stops at 7, behind the 20. That end places errors about the second element.
  std::size_t at = element_in_run_ == 0 ? run.offset : element_end_;
  ++element_in_run_;
  if (stream_->source == Source::Text) {
    // Between two elements stand only whitespace and a comma, and each
    // element is digits alone.
    const std::string_view text = stream_->text;
    auto digit = [&](std::size_t i) { return text[i] >= '0' && text[i] <= '9'; };
    while (at < text.size() && !digit(at)) ++at;
    while (at < text.size() && digit(at)) ++at;
  }
  element_end_ = static_cast<std::uint32_t>(at);
}

std::span<const std::uint8_t> Reader::take_byte_run() {
  // The run is handed over whole or not at all: once an element has been taken, the result is
  // empty and the cursor stays put.
  if (!in_byte_run() || element_in_run_ != 0) return {};
  const Event& run = stream_->at(pos_);
  ++pos_;
  return std::span<const std::uint8_t>(stream_->bytes).subspan(run.u, run.size);
}

std::size_t Reader::end_of(std::size_t index) {
  const Event& e = stream_->at(index);
  if (e.kind == EventKind::BeginObject || e.kind == EventKind::BeginArray) {
    // `match` is 0 until the container's end has been scanned, so it must be completed first; the
    // event is then fetched anew, as completing adds events.
    stream_->complete(index);
    return stream_->at(index).match + 1;
  }
  return index + 1;
}

bool Reader::skip() {
  const Event* e = value();
  if (e == nullptr) return false;
  if (e->kind == EventKind::BeginObject || e->kind == EventKind::BeginArray) {
    stream_->complete(pos_);
    const std::uint32_t match = stream_->at(pos_).match;
    // A container that never closes is matched to the error event. The cursor goes there so that
    // value() records the fault.
    if (stream_->at(match).kind == EventKind::Error) {
      seek(match);
      value();
      return false;
    }
    seek(match + 1);
    return true;
  }
  advance();
  return true;
}

bool Reader::fail_at_fault() {
  stream_->run_to_fault();
  // A scan that hits a fault ends with its error event, so the cursor goes to the last event for
  // value() to report.
  if (!stream_->events.empty()) seek(stream_->made() - 1);
  value();
  return false;
}

bool Reader::discard() {
  // Passing over avoids making events for the value, but they would be missing for a second read,
  // so a Keep rules it out. Inside a byte run the cursor stands on one element, not on a whole
  // value.
  if (!keep_ && element_in_run_ == 0 && stream_->pass_over(pos_)) {
    if (stream_->at(pos_).kind == EventKind::Error) {
      value();
      return false;
    }
    // The passed-over value takes up a single event, however large it was, so one step is enough.
    ++pos_;
    return true;
  }
  return skip();
}

bool Reader::fail(const Event& at, std::string_view message) {
  // The innermost failure comes first and is the most exact; later ones raised while codecs return
  // must not replace it.
  if (failed_) return false;
  failed_ = true;
  error_.assign(message);
  // Events flattened from a Value have no text behind them, so no line and column are added.
  if (stream_->source == Source::Text) error_ += position_suffix(stream_->text, at.offset);
  return false;
}

bool Reader::fail_unplaced(std::string message) {
  if (failed_) return false;
  failed_ = true;
  error_ = std::move(message);
  return false;
}

// An integer 7 where a string is wanted reads "invalid type: integer `7`, expected a string",
// followed by the position for text input.
bool Reader::invalid_type(const Event& at, std::string_view expected) {
  return fail(at, "invalid type: " + describe(at) + ", expected " + std::string(expected));
}

bool Reader::invalid_value(const Event& at, std::string_view expected) {
  return fail(at, "invalid value: " + describe(at) + ", expected " + std::string(expected));
}

bool Reader::invalid_length(const Event& at, std::size_t length, std::string_view expected) {
  return fail(at, "invalid length " + std::to_string(length) + ", expected " + std::string(expected));
}

namespace detail {

// With a `max` of 255, both 256 and -1 are invalid values, while a floating point event is an
// invalid type even if its number is whole.
bool read_unsigned(Reader& r, std::uint64_t max, std::string_view name, std::uint64_t& out) {
  const Event* e = r.value();
  if (e == nullptr) return false;
  switch (e->kind) {
    case EventKind::U64:
      if (e->u > max) return r.invalid_value(*e, name);
      out = e->u;
      r.advance();
      return true;
    case EventKind::I64:
      return r.invalid_value(*e, name);
    default:
      return r.invalid_type(*e, name);
  }
}

bool read_signed(Reader& r, std::int64_t min, std::int64_t max, std::string_view name, std::int64_t& out) {
  const Event* e = r.value();
  if (e == nullptr) return false;
  switch (e->kind) {
    case EventKind::U64:
      // Compared as unsigned so that 2^63 and above cannot wrap to a negative number. `min` is not
      // consulted here, so the range has to include 0.
      if (e->u > static_cast<std::uint64_t>(max)) return r.invalid_value(*e, name);
      out = static_cast<std::int64_t>(e->u);
      r.advance();
      return true;
    case EventKind::I64:
      if (e->i < min || e->i > max) return r.invalid_value(*e, name);
      out = e->i;
      r.advance();
      return true;
    default:
      return r.invalid_type(*e, name);
  }
}

}  // namespace detail

bool expect_end(Reader& r) {
  if (r.failed()) return false;
  // A fault behind a complete value shows up as an error event and keeps its own message; other
  // leftover events count as trailing characters.
  if (r.at_close() && r.index() >= r.made()) return true;
  const Event& e = r.peek();
  if (e.kind == EventKind::Error) return r.fail(e, e.text());
  return r.fail(e, "trailing characters");
}

bool Codec<double>::read(Reader& r, double& out) {
  const Event* e = r.value();
  if (e == nullptr) return false;
  switch (e->kind) {
    case EventKind::U64:
      // Integers above 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
      out = static_cast<double>(e->u);
      break;
    case EventKind::I64:
      out = static_cast<double>(e->i);
      break;
    case EventKind::F64:
      out = e->d;
      break;
    default:
      return r.invalid_type(*e, expecting);
  }
  r.advance();
  return true;
}

bool Codec<Value>::read(Reader& r, Value& out) {
  // An element of a run has no index of its own that build_value could start from, so its number
  // is taken directly.
  if (r.in_byte_run()) {
    out = Value(r.value()->u);
    r.advance();
    return true;
  }
  const std::size_t start = r.index();
  // Skipping first completes the container, which sets the `match` and `size` that build_value
  // depends on, and stops at a syntax fault before anything is built.
  if (!r.skip()) return false;
  out = build_value(r.stream(), start);
  return true;
}

bool ObjectCodec::read(Reader& r, Value& out) {
  const Event* e = r.value();
  if (e == nullptr) return false;
  if (e->kind != EventKind::BeginObject) return r.invalid_type(*e, expecting);
  return Codec<Value>::read(r, out);
}

ReadResult<Value> parse_value(std::string_view text) {
  EventStream stream = tokenize(text);
  Reader r(stream);
  Value out;
  // The text must be one value and nothing more: "1 2" reads the 1 and then fails in expect_end.
  if (!Codec<Value>::read(r, out) || !expect_end(r)) return std::unexpected(r.take_error());
  return out;
}

}  // namespace core::json
