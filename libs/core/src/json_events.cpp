#include "core/json_events.hpp"

#include <cmath>
#include <iterator>
#include <limits>

namespace core::json {
namespace {

// How far the SAX parser has read: the byte after the last one it took, and
// whether it has looked for a byte at the end of the text.
struct Progress {
  const char* cursor = nullptr;
  bool probed_end = false;
};

// Walks the text for the SAX parser and publishes how far it has read, so that
// every event can remember where the reader stood.
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = char;

  CountingIterator() = default;
  CountingIterator(const char* p, Progress* progress) : p_(p), progress_(progress) {}

  // The lexer takes a NUL byte for the end of the input, as in a C string.
  // The text has a length and every byte of it counts, so a NUL is handed on
  // as another control character: no token starts with one and no string may
  // hold one, so it is a syntax fault wherever it stands, and "trailing
  // characters" after the value.
  reference operator*() const { return *p_ == '\0' ? '\x01' : *p_; }
  CountingIterator& operator++() {
    ++p_;
    if (progress_ != nullptr) progress_->cursor = p_;
    return *this;
  }
  CountingIterator operator++(int) {
    auto copy = *this;
    ++*this;
    return copy;
  }
  // The parser asks whether it stands at the end before it takes a byte.
  bool operator==(const CountingIterator& other) const {
    const bool same = p_ == other.p_;
    if (same && progress_ != nullptr) progress_->probed_end = true;
    return same;
  }
  bool operator!=(const CountingIterator& other) const { return !(*this == other); }

 private:
  const char* p_ = nullptr;
  Progress* progress_ = nullptr;
};

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

class Tokenizer {
 public:
  using number_integer_t = Value::number_integer_t;
  using number_unsigned_t = Value::number_unsigned_t;
  using number_float_t = Value::number_float_t;
  using string_t = Value::string_t;
  using binary_t = Value::binary_t;

  Tokenizer(std::string_view text, std::vector<Event>& out, std::vector<std::uint8_t>& bytes, unsigned max_depth)
      : text_(text), out_(out), bytes_(bytes), max_depth_(max_depth) {
    progress_.cursor = text.data();
  }

  bool null() { return push(EventKind::Null); }
  bool boolean(bool v) {
    push(EventKind::Bool);
    out_.back().b = v;
    return true;
  }
  bool number_integer(number_integer_t v) {
    if (v == 0) {
      // "-0" is the only negative integer text that is zero: like other
      // readers, take it as the floating-point value -0.0.
      push_number(EventKind::F64).d = -0.0;
      return true;
    }
    push_number(EventKind::I64).i = v;
    return true;
  }
  bool number_unsigned(number_unsigned_t v) {
    if (v <= 0xff && !containers_.empty() && containers_.back() == EventKind::BeginArray) {
      append_byte(static_cast<std::uint8_t>(v));
      return true;
    }
    push_number(EventKind::U64).u = v;
    return true;
  }
  bool number_float(number_float_t v, const string_t&) {
    if (!std::isfinite(v)) return fail("number out of range", number_end());
    push_number(EventKind::F64).d = v;
    return true;
  }
  bool string(string_t& v) {
    push(EventKind::String);
    out_.back().text = std::move(v);
    return true;
  }
  bool binary(binary_t&) { return fail("expected value", offset()); }
  bool start_object(std::size_t) { return open(EventKind::BeginObject); }
  bool key(string_t& v) {
    push(EventKind::Key);
    out_.back().text = std::move(v);
    return true;
  }
  bool end_object() {
    containers_.pop_back();
    return push(EventKind::EndObject);
  }
  bool start_array(std::size_t) { return open(EventKind::BeginArray); }
  bool end_array() {
    containers_.pop_back();
    return push(EventKind::EndArray);
  }

  bool parse_error(std::size_t position, const std::string& last_token, const nlohmann::detail::exception& ex) {
    if (failed_) return false;
    return fail(describe(ex.what(), last_token, position), position);
  }

  bool failed() const { return failed_; }
  bool fail(std::string text, std::size_t at) {
    if (failed_) return false;
    failed_ = true;
    Event e;
    e.kind = EventKind::Error;
    e.offset = static_cast<std::uint32_t>(std::min(at, text_.size()));
    e.text = std::move(text);
    out_.push_back(std::move(e));
    return false;
  }

  Progress* progress() { return &progress_; }

 private:
  std::size_t offset() const { return static_cast<std::size_t>(progress_.cursor - text_.data()); }

  // Where a number ends. The lexer knows a number has ended only when it has
  // taken the byte after it (or found the end of the text), so the cursor
  // stands one byte past the number unless the text ended there.
  std::size_t number_end() const { return progress_.probed_end ? offset() : offset() - 1; }

  // A byte element of the innermost array joins the run that the previous
  // element started, or starts one. The event before it is a run only when
  // the previous token was a byte element of this same array.
  void append_byte(std::uint8_t v) {
    if (out_.back().kind == EventKind::ByteRun) {
      ++out_.back().size;
    } else {
      if (bytes_.capacity() == 0) {
        // Every later byte element needs a separator and a digit, so this
        // is room for all of them: the buffer never moves.
        bytes_.reserve(1 + (text_.size() - number_end()) / 2);
      }
      Event& run = push_number(EventKind::ByteRun);
      run.u = bytes_.size();
      run.size = 1;
    }
    bytes_.push_back(v);
  }

  Event& push_number(EventKind kind) {
    push(kind);
    Event& e = out_.back();
    e.offset = static_cast<std::uint32_t>(number_end());
    return e;
  }

  bool push(EventKind kind) {
    Event e;
    e.kind = kind;
    e.offset = static_cast<std::uint32_t>(offset());
    out_.push_back(std::move(e));
    return true;
  }

  bool open(EventKind kind) {
    if (containers_.size() >= max_depth_) return fail("recursion limit exceeded", offset());
    containers_.push_back(kind);
    return push(kind);
  }

  // The reader's words for a syntax fault, worded after the usual Rust and
  // JavaScript readers rather than nlohmann's own long messages.
  std::string describe(std::string_view what, std::string_view last_token, std::size_t position) const {
    const bool at_end = position >= text_.size();
    if (contains(what, "number overflow")) return "number out of range";
    if (contains(what, "missing closing quote")) return "EOF while parsing a string";
    if (contains(what, "control character")) return "control character (\\u0000-\\u001F) found while parsing a string";
    if (contains(what, "surrogate")) return "lone leading surrogate in hex escape";
    if (contains(what, "must be followed by 4 hex digits") || contains(what, "forbidden character after backslash")) {
      return at_end ? "EOF while parsing a string" : "invalid escape";
    }
    if (contains(what, "ill-formed UTF-8")) return "invalid unicode code point";
    if (contains(what, "invalid number")) return at_end ? "EOF while parsing a value" : "invalid number";
    if (contains(what, "; expected end of input")) return "trailing characters";
    if (contains(what, "invalid literal")) {
      // A literal cut short by the end of the text, or a word that is none.
      for (std::string_view literal : {"true", "false", "null"}) {
        if (at_end && !last_token.empty() && literal.starts_with(last_token)) {
          return containers_.empty() ? "EOF while parsing a value"
                 : containers_.back() == EventKind::BeginObject ? "EOF while parsing an object"
                                                                  : "EOF while parsing a list";
        }
      }
      const char first = last_token.empty() ? '\0' : last_token.front();
      return (first == 't' || first == 'f' || first == 'n') ? "expected ident" : "expected value";
    }
    if (contains(what, "unexpected end of input")) {
      if (containers_.empty()) return "EOF while parsing a value";
      if (contains(what, "while parsing value")) return "EOF while parsing a value";
      return containers_.back() == EventKind::BeginObject ? "EOF while parsing an object" : "EOF while parsing a list";
    }
    if (contains(what, "while parsing object key")) {
      return contains(what, "unexpected '}'") ? "trailing comma" : "key must be a string";
    }
    if (contains(what, "while parsing object separator")) return "expected `:`";
    if (contains(what, "while parsing object")) return "expected `,` or `}`";
    if (contains(what, "while parsing array")) return "expected `,` or `]`";
    if (contains(what, "unexpected ']'") && !out_.empty() && out_.back().kind != EventKind::BeginArray) {
      return "trailing comma";
    }
    return "expected value";
  }

  std::string_view text_;
  std::vector<Event>& out_;
  std::vector<std::uint8_t>& bytes_;
  std::vector<EventKind> containers_;
  Progress progress_;
  unsigned max_depth_;
  bool failed_ = false;
};

void flatten_into(const Value& v, std::vector<Event>& out) {
  Event e;
  switch (v.type()) {
    case Value::value_t::null:
    case Value::value_t::discarded:
      e.kind = EventKind::Null;
      out.push_back(std::move(e));
      return;
    case Value::value_t::boolean:
      e.kind = EventKind::Bool;
      e.b = v.get<bool>();
      out.push_back(std::move(e));
      return;
    case Value::value_t::number_unsigned:
      e.kind = EventKind::U64;
      e.u = v.get<std::uint64_t>();
      out.push_back(std::move(e));
      return;
    case Value::value_t::number_integer: {
      const auto i = v.get<std::int64_t>();
      if (i >= 0) {
        e.kind = EventKind::U64;
        e.u = static_cast<std::uint64_t>(i);
      } else {
        e.kind = EventKind::I64;
        e.i = i;
      }
      out.push_back(std::move(e));
      return;
    }
    case Value::value_t::number_float:
      e.kind = EventKind::F64;
      e.d = v.get<double>();
      out.push_back(std::move(e));
      return;
    case Value::value_t::string:
      e.kind = EventKind::String;
      e.text = v.get_ref<const std::string&>();
      out.push_back(std::move(e));
      return;
    case Value::value_t::binary:
      e.kind = EventKind::Null;
      out.push_back(std::move(e));
      return;
    case Value::value_t::object: {
      e.kind = EventKind::BeginObject;
      out.push_back(std::move(e));
      for (const auto& [key, member] : v.items()) {
        Event k;
        k.kind = EventKind::Key;
        k.text = key;
        out.push_back(std::move(k));
        flatten_into(member, out);
      }
      Event end;
      end.kind = EventKind::EndObject;
      out.push_back(std::move(end));
      return;
    }
    case Value::value_t::array: {
      e.kind = EventKind::BeginArray;
      out.push_back(std::move(e));
      for (const auto& element : v) flatten_into(element, out);
      Event end;
      end.kind = EventKind::EndArray;
      out.push_back(std::move(end));
      return;
    }
  }
}

}  // namespace

void link_events(std::vector<Event>& events) {
  std::vector<std::uint32_t> open;
  const auto n = static_cast<std::uint32_t>(events.size());
  for (std::uint32_t i = 0; i < n; ++i) {
    auto& e = events[i];
    switch (e.kind) {
      case EventKind::BeginObject:
      case EventKind::BeginArray:
        open.push_back(i);
        break;
      case EventKind::EndObject:
      case EventKind::EndArray:
        if (!open.empty()) {
          events[open.back()].match = i;
          open.pop_back();
        }
        break;
      case EventKind::Error:
        for (auto o : open) events[o].match = i;
        open.clear();
        break;
      default:
        break;
    }
  }
  // Count the direct members and elements of every closed container.
  for (std::uint32_t i = 0; i < n; ++i) {
    auto& e = events[i];
    if (e.kind != EventKind::BeginObject && e.kind != EventKind::BeginArray) continue;
    if (events[e.match].kind == EventKind::Error) continue;
    std::uint32_t count = 0;
    std::uint32_t j = i + 1;
    while (j < e.match) {
      if (events[j].kind == EventKind::Key) ++j;
      const auto& v = events[j];
      count += v.kind == EventKind::ByteRun ? v.size : 1;
      j = (v.kind == EventKind::BeginObject || v.kind == EventKind::BeginArray) ? v.match + 1 : j + 1;
    }
    e.size = count;
  }
}

EventStream tokenize(std::string_view text, unsigned max_depth) {
  EventStream stream;
  stream.source = Source::Text;
  stream.text = text;
  stream.events.reserve(16 + text.size() / 8);
  Tokenizer sax(text, stream.events, stream.bytes, max_depth);
  if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF && static_cast<unsigned char>(text[1]) == 0xBB &&
      static_cast<unsigned char>(text[2]) == 0xBF) {
    // nlohmann skips a byte order mark; JSON text has none.
    sax.fail("expected value", 0);
  } else if (text.size() > std::numeric_limits<std::uint32_t>::max()) {
    sax.fail("JSON text too large", 0);
  } else {
    CountingIterator first(text.data(), sax.progress());
    CountingIterator last(text.data() + text.size(), nullptr);
    Value::sax_parse(first, last, &sax, nlohmann::detail::input_format_t::json, true, false);
  }
  link_events(stream.events);
  return stream;
}

EventStream flatten(const Value& value) {
  EventStream stream;
  stream.source = Source::Value;
  flatten_into(value, stream.events);
  link_events(stream.events);
  return stream;
}

TextPosition text_position(std::string_view text, std::size_t offset) {
  if (offset > text.size()) offset = text.size();
  // The place of the last byte read; a line feed belongs to the line it ends.
  const std::size_t last = offset == 0 ? 0 : offset - 1;
  TextPosition at;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < last; ++i) {
    if (text[i] == '\n') {
      ++at.line;
      line_start = i + 1;
    }
  }
  at.column = last - line_start + 1;
  return at;
}

std::string position_suffix(std::string_view text, std::size_t offset) {
  const TextPosition at = text_position(text, offset);
  return " at line " + std::to_string(at.line) + " column " + std::to_string(at.column);
}

Value build_value(const EventStream& stream, std::size_t index) {
  const auto& events = stream.events;
  const Event& e = events[index];
  switch (e.kind) {
    case EventKind::Null:
      return Value(nullptr);
    case EventKind::Bool:
      return Value(e.b);
    case EventKind::U64:
      return Value(e.u);
    case EventKind::I64:
      return Value(e.i);
    case EventKind::F64:
      return Value(e.d);
    case EventKind::String:
      return Value(e.text);
    case EventKind::BeginObject: {
      Value object = Value::object();
      std::size_t j = index + 1;
      while (j < e.match) {
        const std::string& key = events[j].text;
        ++j;
        object[key] = build_value(stream, j);
        const auto& v = events[j];
        j = (v.kind == EventKind::BeginObject || v.kind == EventKind::BeginArray) ? v.match + 1 : j + 1;
      }
      return object;
    }
    case EventKind::BeginArray: {
      Value array = Value::array();
      auto& elements = array.get_ref<Value::array_t&>();
      elements.reserve(e.size);
      std::size_t j = index + 1;
      while (j < e.match) {
        const auto& v = events[j];
        if (v.kind == EventKind::ByteRun) {
          for (std::uint32_t k = 0; k < v.size; ++k) elements.emplace_back(std::uint64_t{stream.bytes[v.u + k]});
        } else {
          elements.push_back(build_value(stream, j));
        }
        j = (v.kind == EventKind::BeginObject || v.kind == EventKind::BeginArray) ? v.match + 1 : j + 1;
      }
      return array;
    }
    default:
      return Value(nullptr);
  }
}

}  // namespace core::json
