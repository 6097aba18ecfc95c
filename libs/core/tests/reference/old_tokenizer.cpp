// The JSON text tokenizer the record layer had before its own scanner: it
// drove nlohmann-json's SAX parser one character at a time and made every
// event at once. Kept only as the reference the scanner is checked against.
#include "old_tokenizer.hpp"

#include <cmath>
#include <iterator>
#include <limits>

namespace core::json::reference {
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

  Tokenizer(std::string_view text, EventStream& stream, unsigned max_depth)
      : text_(text), stream_(stream), out_(stream.events), bytes_(stream.bytes), max_depth_(max_depth) {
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
    out_.back().set_text(stream_.keep(v));
    return true;
  }
  bool binary(binary_t&) { return fail("expected value", offset()); }
  bool start_object(std::size_t) { return open(EventKind::BeginObject); }
  bool key(string_t& v) {
    push(EventKind::Key);
    out_.back().set_text(stream_.keep(v));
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
    // Only the parser's own words are judged, not the text it last read,
    // which may hold any of them.
    std::string what = ex.what();
    const std::string read = "; last read: '" + last_token + "'";
    if (const auto at = what.find(read); at != std::string::npos) what.erase(at, read.size());
    return fail(describe(what, last_token, position), position);
  }

  bool failed() const { return failed_; }
  bool fail(std::string text, std::size_t at) {
    if (failed_) return false;
    failed_ = true;
    Event e;
    e.kind = EventKind::Error;
    e.offset = static_cast<std::uint32_t>(std::min(at, text_.size()));
    e.set_text(stream_.keep(text));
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
  EventStream& stream_;
  std::vector<Event>& out_;
  std::vector<std::uint8_t>& bytes_;
  std::vector<EventKind> containers_;
  Progress progress_;
  unsigned max_depth_;
  bool failed_ = false;
};

}  // namespace

EventStream tokenize(std::string_view text, unsigned max_depth) {
  EventStream stream;
  stream.source = Source::Text;
  stream.text = text;
  stream.events.reserve(16 + text.size() / 8);
  Tokenizer sax(text, stream, max_depth);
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

}  // namespace core::json::reference
