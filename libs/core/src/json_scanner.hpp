// The scanner of JSON text behind tokenize(): a hand-written lexer and
// parser state machine over the text in place, making one event per step.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/json_events.hpp"

namespace core::json {

class Scanner {
 public:
  Scanner(std::string_view text, unsigned max_depth);

  // Makes the next event (an error event included); false when nothing was
  // made because the sequence is complete.
  bool next(EventStream& s);
  // Makes events until event `index` exists, and up to `ahead` more after
  // it; false when the sequence ended (completed or failed) on the way.
  bool fill_to(EventStream& s, std::size_t index, std::size_t ahead);
  // Makes events until the container whose begin event is at `index` is
  // closed (or broken off); false when the sequence ended.
  bool complete(EventStream& s, std::size_t index);
  // Whether the next value can be passed over: the scanner stands after a
  // key, before its colon.
  bool can_pass_over() const;
  // Passes over the colon and the value after it, making one Skipped event,
  // or the error event (then false).
  bool pass_over(EventStream& s);
  // Whether the container whose begin event is at `index` is still open.
  bool is_open(std::size_t index) const;
  // The container whose begin event is at `index` is still open: drops its
  // events and passes over the rest of it, making one Skipped event in its
  // place, or the error event (then false).
  bool pass_over_open(EventStream& s, std::size_t index);
  // The shape of the open container whose begin event is at `index`.
  ContainerShape probe(std::size_t index) const;
  // Scans on making no events; at the syntax fault, makes the error event.
  void run_to_fault(EventStream& s);
  // Scans the rest of the text making no events; the fault text, if any.
  std::optional<std::string_view> validate();
  // Releases the decoded strings that only events before the stream's
  // `base` point to: the stream has dropped those events.
  void release_decoded(EventStream& s);
  std::uint32_t error_offset() const { return error_offset_; }

 private:
  enum class Tok : std::uint8_t {
    BeginArray,
    EndArray,
    BeginObject,
    EndObject,
    Colon,
    Comma,
    True,
    False,
    Null,
    String,
    Number,
    End,
    Bad,
  };
  // What the lexer found wrong in a Bad token.
  enum class Lex : std::uint8_t { None, Quote, Control, Surrogate, Escape, Utf8, Number, Literal };
  // Where the parser stood when a token did not fit.
  enum class Ctx : std::uint8_t { Value, Key, Colon, Array, Object, Trailing };
  enum class State : std::uint8_t { Start, FirstElement, FirstKey, Colon, After, Done, Failed };
  enum class Step : std::uint8_t { Made, Done, Failed };

  struct Token {
    Tok tok = Tok::End;
    Lex lex = Lex::None;
    bool escaped = false;                // String: holds an escape
    EventKind number = EventKind::U64;  // Number: its kind
    std::size_t start = 0;               // the first byte
    // The lexer's count of bytes read when the token was taken: just past
    // its last byte, or past the byte found wrong (one past the end of the
    // text when that was the end).
    std::size_t p = 0;
    union {
      std::uint64_t u = 0;
      std::int64_t i;
      double d;
    };
  };

  struct Frame {
    bool object = false;
    std::uint32_t begin = 0;  // index of the begin event
    std::uint32_t count = 0;  // members or elements so far
  };

  // The frames below the open container whose begin event is at `index`.
  std::size_t depth_of(std::size_t index) const;

  // One copy of the lexer, with its pieces inlined, called from the parser's
  // steps.
  [[gnu::noinline, gnu::flatten]] Token scan();
  // A string without escapes or bytes from 0x80 on that starts right at the
  // scanner's place, the usual key and the usual string value, taken
  // without a call to the lexer: true and the token, or false having read
  // nothing (the lexer then reads it).
  bool plain_string(Token& t);
  // The one-byte token of a bracket at the scanner's place, taken.
  Token bracket(Tok tok);
  // Likewise for a value: a plain string, an opening bracket, a literal, or
  // an integer (a lone zero, or 1 to 19 digits) with nothing of a fraction
  // or exponent after it.
  bool quick_value(Token& t);
  Token scan_literal(std::size_t i, std::string_view word, Tok tok);
  Token scan_string(std::size_t i);
  std::size_t plain_run(std::size_t k) const;
  Token scan_number(std::size_t i);
  // Off the hot path, kept out of the loops that inline the rest.
  [[gnu::noinline]] double to_double(std::size_t from, std::size_t to) const;
  [[gnu::noinline]] std::string_view describe(Ctx ctx, const Token& t) const;
  std::string_view literal_fault(const Token& t) const;

  template <bool Emit>
  Step step(EventStream* s);
  template <bool Emit>
  Step value(EventStream* s, const Token& t);
  template <bool Emit>
  Step key(EventStream* s, const Token& t);
  template <bool Emit>
  Step close(EventStream* s, const Token& t);
  template <bool Emit>
  Step push(EventStream* s, EventKind kind, std::size_t offset);
  template <bool Emit>
  [[gnu::noinline]] Step fail(EventStream* s, std::string_view text, std::size_t p);
  // Scans on without events, from step result `r`, until the stack is back
  // at `depth`; then makes the Skipped event, or the error event on a fault.
  bool skip_to_depth(EventStream& s, std::size_t depth, Step r);
  void element();
  void append_byte(EventStream& s, std::uint8_t v, std::size_t offset);
  std::string_view string_text(EventStream* s, const Token& t);
  [[gnu::noinline]] std::string_view decode_escapes(EventStream* s, const char* raw, std::size_t length);

  const unsigned char* p_;
  std::size_t n_;
  std::size_t pos_ = 0;
  // Where the last string or number token started: the lexer's record of
  // what it read runs from there.
  std::size_t reset_ = 0;
  unsigned max_depth_;
  State state_ = State::Start;
  std::vector<Frame> stack_;
  std::string_view error_text_;
  std::uint32_t error_offset_ = 0;
  // Where the decoded strings lie: chunks of the stream's storage in event
  // order, each with the last event whose text it holds.
  static constexpr std::size_t kChunk = 64u << 10;  // unless a string is longer
  struct Chunk {
    char* bytes = nullptr;
    std::size_t size = 0;
    std::size_t used = 0;
    std::size_t last_event = 0;
  };
  std::vector<Chunk> chunks_;
};

}  // namespace core::json
