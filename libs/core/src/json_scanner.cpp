/*
 * Scans JSON text on demand and turns it into events. A lexer cuts tokens at pos_, and step()
 * feeds them to a state machine that checks the grammar, keeps the open containers on stack_ and
 * makes at most one event per call. The same steps run without events when a value is skipped,
 * probed or validated, so the rules stay the same in both modes. Strings are views into the text
 * unless they hold escapes; those are decoded into chunks that release_decoded frees or reuses
 * once their events have been dropped. After a fault the state stays Failed, with its text and
 * offset kept.
 */
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "json_scanner.hpp"

namespace core::json {
namespace {

// Byte classes inside a string: plain bytes, and the ones that end a run of
// them (the quote, the backslash, control characters, non-ASCII bytes).
constexpr auto kStringStop = [] {
  // The byte 0x7F is left out, so it counts as plain: JSON forbids only the control characters
  // below 0x20 in a string.
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[static_cast<std::size_t>(c)] = true;
  for (int c = 0x80; c < 0x100; ++c) t[static_cast<std::size_t>(c)] = true;
  t['"'] = true;
  t['\\'] = true;
  return t;
}();

bool is_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// The result -1 marks a byte that is no hex digit; scan_string tests for it before hex4 is used.
int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Writes one to four bytes and moves out past them; the caller provides the room. For example 0xE9
// becomes 0xC3 0xA9: 0xE9 >> 6 is 3, and the low six bits are 0x29.
void append_utf8(char*& out, std::uint32_t cp) {
  if (cp < 0x80) {
    *out++ = static_cast<char>(cp);
  } else if (cp <= 0x7FF) {
    *out++ = static_cast<char>(0xC0u | (cp >> 6u));
    *out++ = static_cast<char>(0x80u | (cp & 0x3Fu));
  } else if (cp <= 0xFFFF) {
    *out++ = static_cast<char>(0xE0u | (cp >> 12u));
    *out++ = static_cast<char>(0x80u | ((cp >> 6u) & 0x3Fu));
    *out++ = static_cast<char>(0x80u | (cp & 0x3Fu));
  } else {
    *out++ = static_cast<char>(0xF0u | (cp >> 18u));
    *out++ = static_cast<char>(0x80u | ((cp >> 12u) & 0x3Fu));
    *out++ = static_cast<char>(0x80u | ((cp >> 6u) & 0x3Fu));
    *out++ = static_cast<char>(0x80u | (cp & 0x3Fu));
  }
}

// The four digits must have been checked already, since a -1 from hex_value would spoil the bits
// of the others. "00e9" gives 0xE9.
std::uint32_t hex4(const unsigned char* p) {
  return static_cast<std::uint32_t>((hex_value(p[0]) << 12) | (hex_value(p[1]) << 8) | (hex_value(p[2]) << 4) |
                                    hex_value(p[3]));
}

}  // namespace

// Past the bytes from `k` on that need no attention in a string, sixteen or
// eight at a time: stops at or before the first quote, backslash, control
// character or non-ASCII byte.
std::size_t Scanner::plain_run(std::size_t k) const {
#if defined(__SSE2__)
  // Sixteen at a time first: a signed compare below 0x20 also catches the
  // bytes from 0x80 on.
  const __m128i quote16 = _mm_set1_epi8('"');
  const __m128i backslash16 = _mm_set1_epi8('\\');
  const __m128i space16 = _mm_set1_epi8(0x20);
  // A block is loaded only when sixteen bytes remain, so the load does not reach past the end of
  // the text.
  while (k + 16 <= n_) {
    const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p_ + k));
    const __m128i stop = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(w, quote16), _mm_cmpeq_epi8(w, backslash16)),
                                      _mm_cmplt_epi8(w, space16));
    const int mask = _mm_movemask_epi8(stop);
    // Each bit of the mask stands for one byte, the lowest for the first: mask 0b1000 stops at k +
    // 3.
    if (mask != 0) return k + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    k += 16;
  }
#endif
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHigh = 0x8080808080808080ull;
  while (k + 8 <= n_) {
    std::uint64_t w;
    std::memcpy(&w, p_ + k, sizeof w);
    // The XOR turns a matching byte into zero, and (x - ones) & ~x then raises the high bit of a
    // zero byte. A borrow can raise false bits only above a true one, so the lowest raised bit is
    // exact.
    const std::uint64_t quote = w ^ (kOnes * '"');
    const std::uint64_t backslash = w ^ (kOnes * '\\');
    const std::uint64_t stop = (w | ((w - kOnes * 0x20) & ~w) | ((quote - kOnes) & ~quote) |
                                ((backslash - kOnes) & ~backslash)) &
                               kHigh;
    // The lowest raised bit belongs to the first byte in the text when the platform is
    // little-endian; dividing by 8 turns the bit number into a byte number.
    if (stop != 0) return k + static_cast<std::size_t>(__builtin_ctzll(stop)) / 8;
    k += 8;
  }
  // Up to seven bytes may remain unchecked here. The callers go on byte by byte with kStringStop.
  return k;
}

// The scanner keeps a pointer and not a copy, so the text must outlive it and the events whose
// strings are views into the text.
Scanner::Scanner(std::string_view text, unsigned max_depth)
    : p_(reinterpret_cast<const unsigned char*>(text.data())), n_(text.size()), max_depth_(max_depth) {}

// ---- the lexer ---------------------------------------------------------------

Scanner::Token Scanner::scan() {
  // A token's start is its first byte and its p is one past the last byte read. That p becomes the
  // offset of the event, or of the fault when the token is Bad.
  std::size_t i = pos_;
  while (i < n_ && p_[i] <= ' ' && is_space(p_[i])) ++i;
  Token t;
  t.start = i;
  if (i >= n_) {
    pos_ = n_;
    t.tok = Tok::End;
    // One more than any real byte can give, which marks a token that ran into the end. fail() cuts
    // it back to n_ for the reported offset.
    t.p = n_ + 1;
    return t;
  }
  const unsigned char c = p_[i];
  switch (c) {
    case '[':
      t.tok = Tok::BeginArray;
      break;
    case ']':
      t.tok = Tok::EndArray;
      break;
    case '{':
      t.tok = Tok::BeginObject;
      break;
    case '}':
      t.tok = Tok::EndObject;
      break;
    case ':':
      t.tok = Tok::Colon;
      break;
    case ',':
      t.tok = Tok::Comma;
      break;
    case 't':
      return scan_literal(i, "true", Tok::True);
    case 'f':
      return scan_literal(i, "false", Tok::False);
    case 'n':
      return scan_literal(i, "null", Tok::Null);
    case '"':
      return scan_string(i);
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9':
      return scan_number(i);
    default:
      // A byte that can start no token is filed as a literal fault, so that describe() picks the
      // wording from what was read before it.
      t.tok = Tok::Bad;
      t.lex = Lex::Literal;
      t.p = i + 1;
      pos_ = i + 1;
      return t;
  }
  t.p = i + 1;
  pos_ = i + 1;
  return t;
}

// Takes the bracket at pos_ without looking at it: the caller has already matched the byte.
Scanner::Token Scanner::bracket(Tok tok) {
  Token t;
  t.tok = tok;
  t.start = pos_;
  t.p = ++pos_;
  return t;
}

// The short way for strings of plain ASCII without escapes. On false nothing has moved, so the
// caller can let scan() start again at the same quote.
bool Scanner::plain_string(Token& t) {
  if (pos_ >= n_ || p_[pos_] != '"') return false;
  std::size_t k = plain_run(pos_ + 1);
  while (k < n_ && !kStringStop[p_[k]]) ++k;
  if (k >= n_ || p_[k] != '"') return false;
  // Set just as scan_string sets it, because literal_fault reads from here on and must not depend
  // on which path took the string.
  reset_ = pos_;
  t.tok = Tok::String;
  t.start = pos_;
  t.p = k + 1;
  pos_ = k + 1;
  return true;
}

// Tries the common values that start right at pos_, with no space before them. False leaves pos_
// as it was, and the caller then turns to scan() for the token or its fault.
bool Scanner::quick_value(Token& t) {
  if (pos_ >= n_) return false;
  const unsigned char c = p_[pos_];
  if (c == '"') return plain_string(t);
  if (c == '{' || c == '[') {
    t = bracket(c == '{' ? Tok::BeginObject : Tok::BeginArray);
    return true;
  }
  if (is_digit(c)) {
    // Nineteen digits always fit in 64 bits; a zero stands alone. Anything
    // that could continue the number goes to the lexer.
    const std::size_t limit = c == '0' ? pos_ + 1 : (n_ - pos_ < 19 ? n_ : pos_ + 19);
    std::uint64_t v = 0;
    std::size_t k = pos_;
    while (k < limit && is_digit(p_[k])) {
      v = v * 10 + static_cast<std::uint64_t>(p_[k] - '0');
      ++k;
    }
    // "12" is taken here as 12, while "12.5" stops at the point and goes to the lexer. So does
    // "01", since the limit after a zero is one digit and another one follows.
    if (k < n_ && (is_digit(p_[k]) || p_[k] == '.' || p_[k] == 'e' || p_[k] == 'E')) return false;
    reset_ = pos_;
    t.tok = Tok::Number;
    t.number = EventKind::U64;
    t.u = v;
    t.start = pos_;
    t.p = k;
    pos_ = k;
    return true;
  }
  // What follows the word is not looked at: in "truex" the token is True, and the next step fails
  // on the x.
  auto literal = [&](std::string_view word, Tok tok) {
    if (n_ - pos_ < word.size() || std::memcmp(p_ + pos_, word.data(), word.size()) != 0) return false;
    t.tok = tok;
    t.start = pos_;
    t.p = pos_ + word.size();
    pos_ = t.p;
    return true;
  };
  if (c == 't') return literal("true", Tok::True);
  if (c == 'f') return literal("false", Tok::False);
  if (c == 'n') return literal("null", Tok::Null);
  return false;
}

// The first letter was matched by scan(), so comparing starts at the second. The fault lies just
// past the first byte that differs: in "trxe" that is k = 2, so p is 3 when the word starts at 0.
Scanner::Token Scanner::scan_literal(std::size_t i, std::string_view word, Tok tok) {
  Token t;
  t.start = i;
  for (std::size_t k = 1; k < word.size(); ++k) {
    const std::size_t at = i + k;
    if (at >= n_ || p_[at] != static_cast<unsigned char>(word[k])) {
      t.tok = Tok::Bad;
      t.lex = Lex::Literal;
      t.p = at + 1;
      // p may be n_ + 1 at the end of the text, but pos_ must stay within it, since later steps
      // subtract it from n_.
      pos_ = at >= n_ ? n_ : at + 1;
      return t;
    }
  }
  t.tok = tok;
  t.p = i + word.size();
  pos_ = t.p;
  return t;
}

// Checks the string without decoding it, so skipping and validating build no text. The escaped
// flag tells string_text later whether decoding is needed at all.
Scanner::Token Scanner::scan_string(std::size_t i) {
  reset_ = i;
  Token t;
  t.start = i;
  auto bad = [&](Lex lex, std::size_t p) {
    t.tok = Tok::Bad;
    t.lex = lex;
    t.p = p;
    pos_ = p > n_ ? n_ : p;
    return t;
  };
  std::size_t k = i + 1;
  while (true) {
    k = plain_run(k);
    while (k < n_ && !kStringStop[p_[k]]) ++k;
    // The text ended before a closing quote was found.
    if (k >= n_) return bad(Lex::Quote, n_ + 1);
    const unsigned char c = p_[k];
    if (c == '"') break;
    if (c == '\\') {
      t.escaped = true;
      if (k + 1 >= n_) return bad(Lex::Escape, n_ + 1);
      switch (p_[k + 1]) {
        case '"':
        case '\\':
        case '/':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
          k += 2;
          continue;
        case 'u':
          break;
        default:
          return bad(Lex::Escape, k + 2);
      }
      // \uXXXX, and for a leading surrogate the trailing one after it.
      for (std::size_t j = k + 2; j < k + 6; ++j) {
        if (j >= n_) return bad(Lex::Escape, n_ + 1);
        if (hex_value(p_[j]) < 0) return bad(Lex::Escape, j + 1);
      }
      const std::uint32_t cp1 = hex4(p_ + k + 2);
      if (cp1 >= 0xD800 && cp1 <= 0xDBFF) {
        const std::size_t b = k + 6;
        if (b >= n_) return bad(Lex::Surrogate, n_ + 1);
        if (p_[b] != '\\') return bad(Lex::Surrogate, b + 1);
        if (b + 1 >= n_) return bad(Lex::Surrogate, n_ + 1);
        if (p_[b + 1] != 'u') return bad(Lex::Surrogate, b + 2);
        for (std::size_t j = b + 2; j < b + 6; ++j) {
          if (j >= n_) return bad(Lex::Escape, n_ + 1);
          if (hex_value(p_[j]) < 0) return bad(Lex::Escape, j + 1);
        }
        const std::uint32_t cp2 = hex4(p_ + b + 2);
        if (cp2 < 0xDC00 || cp2 > 0xDFFF) return bad(Lex::Surrogate, b + 6);
        // Both halves are passed together, twelve bytes in all. Read alone, the second would be
        // refused as a lone trailing surrogate.
        k = b + 6;
        continue;
      }
      if (cp1 >= 0xDC00 && cp1 <= 0xDFFF) return bad(Lex::Surrogate, k + 6);
      k += 6;
      continue;
    }
    if (c < 0x20) return bad(Lex::Control, k + 1);
    // A multi-byte UTF-8 sequence: the lead byte fixes the range of the
    // first continuation byte.
    unsigned char lo = 0x80, hi = 0xBF;
    std::size_t more = 0;
    // The narrowed ranges keep out what UTF-8 forbids: after 0xE0 and 0xF0 overlong forms, after
    // 0xED the surrogates, after 0xF4 code points above 0x10FFFF. Stray continuation bytes, 0xC0,
    // 0xC1 and 0xF5 upwards cannot lead a sequence and reach the last branch.
    if (c >= 0xC2 && c <= 0xDF) {
      more = 1;
    } else if (c == 0xE0) {
      more = 2;
      lo = 0xA0;
    } else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) {
      more = 2;
    } else if (c == 0xED) {
      more = 2;
      hi = 0x9F;
    } else if (c == 0xF0) {
      more = 3;
      lo = 0x90;
    } else if (c >= 0xF1 && c <= 0xF3) {
      more = 3;
    } else if (c == 0xF4) {
      more = 3;
      hi = 0x8F;
    } else {
      return bad(Lex::Utf8, k + 1);
    }
    for (std::size_t j = 1; j <= more; ++j) {
      const std::size_t at = k + j;
      if (at >= n_) return bad(Lex::Utf8, n_ + 1);
      if (p_[at] < lo || p_[at] > hi) return bad(Lex::Utf8, at + 1);
      // The special range holds for the first continuation byte; the ones after it may be anything
      // from 0x80 to 0xBF.
      lo = 0x80;
      hi = 0xBF;
    }
    k += more + 1;
  }
  t.tok = Tok::String;
  t.p = k + 1;
  pos_ = k + 1;
  return t;
}

// Walks the number's grammar first and converts afterwards. The caller guarantees that the byte at
// i is a minus or a digit.
Scanner::Token Scanner::scan_number(std::size_t i) {
  reset_ = i;
  Token t;
  t.start = i;
  auto bad = [&](std::size_t at) {
    t.tok = Tok::Bad;
    t.lex = Lex::Number;
    t.p = at >= n_ ? n_ + 1 : at + 1;
    pos_ = at >= n_ ? n_ : at + 1;
    return t;
  };
  std::size_t k = i;
  const bool negative = p_[k] == '-';
  if (negative) {
    ++k;
    if (k >= n_ || !is_digit(p_[k])) return bad(k);
  }
  const std::size_t int_start = k;
  // A leading zero ends the integer part, so "012" yields the token 0 and the next step meets the
  // 1 as a fault.
  if (p_[k] == '0') {
    ++k;
  } else {
    while (k < n_ && is_digit(p_[k])) ++k;
  }
  const std::size_t int_end = k;
  bool fraction = false;
  bool exponent = false;
  if (k < n_ && p_[k] == '.') {
    fraction = true;
    ++k;
    // JSON wants at least one digit after the point, so "1." and "1.e5" fail here.
    if (k >= n_ || !is_digit(p_[k])) return bad(k);
    while (k < n_ && is_digit(p_[k])) ++k;
  }
  if (k < n_ && (p_[k] == 'e' || p_[k] == 'E')) {
    exponent = true;
    ++k;
    if (k < n_ && (p_[k] == '+' || p_[k] == '-')) {
      ++k;
      if (k >= n_ || !is_digit(p_[k])) return bad(k);
    } else if (k >= n_ || !is_digit(p_[k])) {
      return bad(k);
    }
    while (k < n_ && is_digit(p_[k])) ++k;
  }
  t.tok = Tok::Number;
  t.p = k;
  pos_ = k;
  if (!fraction && !exponent) {
    // An integer: u64 when not negative, i64 when negative, each when it
    // fits; otherwise a double.
    std::uint64_t v = 0;
    // The largest 64-bit value has twenty digits, so a longer integer cannot fit and goes straight
    // to a double.
    bool fits = int_end - int_start <= 20;
    for (std::size_t j = int_start; fits && j < int_end; ++j) {
      const auto digit = static_cast<std::uint64_t>(p_[j] - '0');
      // Tested before multiplying, because unsigned overflow would wrap silently. With v =
      // 1844674407370955161 a final 5 still fits, while for a 6 the bound drops to
      // 1844674407370955160 and fits becomes false.
      if (v > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) fits = false;
      v = v * 10 + digit;
    }
    if (fits && !negative) {
      t.number = EventKind::U64;
      t.u = v;
      return t;
    }
    if (fits && v == 0) {
      // "-0" is the only negative integer text that is zero: like other
      // readers, take it as the floating-point value -0.0.
      t.number = EventKind::F64;
      t.d = -0.0;
      return t;
    }
    if (fits && v <= (std::uint64_t{1} << 63)) {
      t.number = EventKind::I64;
      // The magnitude 2^63 has no positive int64_t, so it cannot be negated and is mapped to the
      // minimum directly; "-5" takes the other branch and gives -5.
      t.i = v == (std::uint64_t{1} << 63) ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(v);
      return t;
    }
  }
  // Reached by fractions, exponents and integers outside the 64-bit ranges: 18446744073709551616
  // becomes a double and may lose digits.
  t.number = EventKind::F64;
  t.d = to_double(i, k);
  return t;
}

double Scanner::to_double(std::size_t from, std::size_t to) const {
  const char* first = reinterpret_cast<const char*>(p_ + from);
  const char* last = reinterpret_cast<const char*>(p_ + to);
  double d = 0;
  // from_chars leaves d unchanged when the value is out of range, so d is used only after success
  // over the whole text.
  const auto [end, ec] = std::from_chars(first, last, d);
  if (ec == std::errc() && end == last) return d;
  // Out of range either way: strtod tells an overflow (infinity) from an
  // underflow (a denormal or zero), as the reference rounding does.
  std::string copy(first, last);
  // strtod needs a terminated string, which the text is not, hence the copy. "1e400" comes back as
  // infinity and is refused in value(), while "1e-400" becomes zero and passes.
  return std::strtod(copy.c_str(), nullptr);
}

// ---- fault texts ---------------------------------------------------------------

std::string_view Scanner::literal_fault(const Token& t) const {
  // The lexer's record of what it read since the last string or number
  // started: a literal cut short by the end of the text reads as such only
  // when nothing else was read with it.
  const std::size_t end = t.p < n_ ? t.p : n_;
  // In "[1,tr" the last number started at the 1, so read is "1,tr". That is no prefix of a literal
  // and does not start with t, f or n, and the fault reads "expected value".
  const std::string_view read(reinterpret_cast<const char*>(p_) + reset_, end - reset_);
  if (t.p >= n_ && !read.empty()) {
    for (std::string_view literal : {"true", "false", "null"}) {
      if (literal.starts_with(read)) {
        if (stack_.empty()) return "EOF while parsing a value";
        return stack_.back().object ? "EOF while parsing an object" : "EOF while parsing a list";
      }
    }
  }
  const char first = read.empty() ? '\0' : read.front();
  return (first == 't' || first == 'f' || first == 'n') ? "expected ident" : "expected value";
}

// Picks the fault text from the token and from what the parser was waiting for. It uses stack_ as
// it stands, so it must run before any frame is removed.
std::string_view Scanner::describe(Ctx ctx, const Token& t) const {
  // Also true when the last byte read is the final byte of the text, since p is then equal to n_.
  const bool at_end = t.p >= n_;
  if (t.tok == Tok::Bad) {
    switch (t.lex) {
      case Lex::Quote:
        return "EOF while parsing a string";
      case Lex::Control:
        return "control character (\\u0000-\\u001F) found while parsing a string";
      case Lex::Surrogate:
        return "lone leading surrogate in hex escape";
      case Lex::Escape:
        return at_end ? "EOF while parsing a string" : "invalid escape";
      case Lex::Utf8:
        return "invalid unicode code point";
      case Lex::Number:
        return at_end ? "EOF while parsing a value" : "invalid number";
      case Lex::Literal:
        return ctx == Ctx::Trailing ? "trailing characters" : literal_fault(t);
      case Lex::None:
        break;
    }
    return "expected value";
  }
  if (ctx == Ctx::Trailing) return "trailing characters";
  if (t.tok == Tok::End) {
    // "[1" ends where a comma or bracket was due and is reported as an unfinished list; "[1," ends
    // where a value was due and is reported as a missing value.
    if (stack_.empty() || ctx == Ctx::Value) return "EOF while parsing a value";
    return stack_.back().object ? "EOF while parsing an object" : "EOF while parsing a list";
  }
  switch (ctx) {
    case Ctx::Key:
      // An object closed before its first key does not get here, so a closing brace in place of a
      // key follows a comma, as in {"a":1,}.
      return t.tok == Tok::EndObject ? "trailing comma" : "key must be a string";
    case Ctx::Colon:
      return "expected `:`";
    case Ctx::Object:
      return "expected `,` or `}`";
    case Ctx::Array:
      return "expected `,` or `]`";
    default:
      return (t.tok == Tok::EndArray && !stack_.empty()) ? "trailing comma" : "expected value";
  }
}

// ---- the parser ----------------------------------------------------------------

template <bool Emit>
Scanner::Step Scanner::fail(EventStream* s, std::string_view text, std::size_t p) {
  // Failed is final: each later step returns it again without reading on. error_text_ is only a
  // view, so the text passed in must outlive the scanner, as string literals do.
  state_ = State::Failed;
  error_text_ = text;
  error_offset_ = static_cast<std::uint32_t>(p < n_ ? p : n_);
  if constexpr (Emit) {
    const auto index = static_cast<std::uint32_t>(s->made());
    Event e;
    e.kind = EventKind::Error;
    e.set_text(text);
    e.offset = error_offset_;
    s->events.push_back(e);
    // Begin events already dropped from the window are never looked at.
    for (const Frame& f : stack_) {
      if (f.begin < s->base) continue;
      // Open containers are matched with the Error event. That gives them a match other than 0, so
      // a loop such as the one in complete() does not wait for an end that cannot come.
      Event& begin = s->at(f.begin);
      begin.match = index;
      begin.size = 0;
    }
  }
  return Step::Failed;
}

// Returns Made without events as well, so the callers drive both modes by the same result.
template <bool Emit>
Scanner::Step Scanner::push(EventStream* s, EventKind kind, std::size_t offset) {
  if constexpr (Emit) {
    Event& e = s->events.emplace_back();
    e.kind = kind;
    e.offset = static_cast<std::uint32_t>(offset);
  }
  return Step::Made;
}

// Takes a token where a value is due. A bracket opens a frame and sets the state for its first
// member; any other value is finished at once and leads to After.
template <bool Emit>
Scanner::Step Scanner::value(EventStream* s, const Token& t) {
  switch (t.tok) {
    case Tok::BeginArray:
    case Tok::BeginObject: {
      // Tested before the frame is pushed: with a limit of 2, the third nested bracket fails.
      // stack_ therefore does not grow beyond max_depth_.
      if (stack_.size() >= max_depth_) return fail<Emit>(s, "recursion limit exceeded", t.p);
      const bool object = t.tok == Tok::BeginObject;
      // A nested container counts as one element of the array around it, from the moment it opens.
      // Members of objects are counted in key().
      if (!stack_.empty() && !stack_.back().object) ++stack_.back().count;
      Frame f;
      f.object = object;
      // Taken before the push below, so made() is exactly the index that the begin event is about
      // to get.
      if constexpr (Emit) f.begin = static_cast<std::uint32_t>(s->made());
      stack_.push_back(f);
      state_ = object ? State::FirstKey : State::FirstElement;
      return push<Emit>(s, object ? EventKind::BeginObject : EventKind::BeginArray, t.p);
    }
    case Tok::True:
    case Tok::False:
      element();
      if constexpr (Emit) {
        push<Emit>(s, EventKind::Bool, t.p);
        s->events.back().b = t.tok == Tok::True;
      }
      return Step::Made;
    case Tok::Null:
      element();
      return push<Emit>(s, EventKind::Null, t.p);
    case Tok::String:
      element();
      if constexpr (Emit) {
        push<Emit>(s, EventKind::String, t.p);
        s->events.back().set_text(string_text(s, t));
      }
      return Step::Made;
    case Tok::Number:
      // The test stands outside the event branches, so validating and skipping refuse an infinite
      // number too.
      if (t.number == EventKind::F64 && !std::isfinite(t.d)) return fail<Emit>(s, "number out of range", t.p);
      if constexpr (Emit) {
        // Small non-negative integers in an array are packed together: [1,2,300] makes one ByteRun
        // of size 2 and then a U64 event. In an object or at the top level they stay U64 events.
        if (t.number == EventKind::U64 && t.u <= 0xff && !stack_.empty() && !stack_.back().object) {
          element();
          append_byte(*s, static_cast<std::uint8_t>(t.u), t.p);
          return Step::Made;
        }
      }
      element();
      if constexpr (Emit) {
        push<Emit>(s, t.number, t.p);
        Event& e = s->events.back();
        if (t.number == EventKind::U64) {
          e.u = t.u;
        } else if (t.number == EventKind::I64) {
          e.i = t.i;
        } else {
          e.d = t.d;
        }
      }
      return Step::Made;
    default:
      return fail<Emit>(s, describe(Ctx::Value, t), t.p);
  }
}

// Marks a finished value. After a value at the top level stack_ is empty, and After then accepts
// nothing but the end of the text.
void Scanner::element() {
  if (!stack_.empty() && !stack_.back().object) ++stack_.back().count;
  state_ = State::After;
}

void Scanner::append_byte(EventStream& s, std::uint8_t v, std::size_t offset) {
  // A byte element joins the run that the previous element of this array
  // started: the event before it is a run only when the previous token was
  // a byte element of this same array.
  if (s.events.back().kind == EventKind::ByteRun) {
    ++s.events.back().size;
  } else {
    // In "[1,2,3]" n_ is 7 and offset is 2, just past the 1, so 1 + 5 / 2 reserves 3 bytes, which
    // is what the array needs.
    if (s.bytes.capacity() == 0) {
      // Every later byte element needs a separator and a digit, so this is
      // room for all of them: the buffer never moves.
      s.bytes.reserve(1 + (n_ - offset) / 2);
    }
    Event run;
    run.kind = EventKind::ByteRun;
    run.offset = static_cast<std::uint32_t>(offset);
    // The run points at its bytes by index: the value is the size of the buffer before its first
    // byte goes in.
    run.u = s.bytes.size();
    run.size = 1;
    s.events.push_back(run);
  }
  s.bytes.push_back(v);
}

// The token runs from the opening quote to just past the closing one, so two is subtracted: "ab"
// at 0 has p = 4 and length 2. Without escapes no byte is copied.
std::string_view Scanner::string_text(EventStream* s, const Token& t) {
  const char* raw = reinterpret_cast<const char*>(p_) + t.start + 1;
  const std::size_t length = t.p - t.start - 2;
  if (!t.escaped) return {raw, length};
  return decode_escapes(s, raw, length);
}

std::string_view Scanner::decode_escapes(EventStream* s, const char* raw, std::size_t length) {
  // The text is known to be well formed: decode its escapes (never longer
  // than the text) into the last chunk, or a new one when it has no room.
  if (chunks_.empty() || chunks_.back().size - chunks_.back().used < length) {
    // A string longer than kChunk gets a chunk of its own size, so a string is never split across
    // two chunks.
    const std::size_t size = length > kChunk ? length : kChunk;
    s->storage.push_back(std::make_unique<char[]>(size));
    // The stream owns the bytes and chunks_ only borrows their address. Growth of storage moves
    // the owning pointers, not the bytes, so views into earlier chunks stay good.
    chunks_.push_back(Chunk{s->storage.back().get(), size, 0, 0});
  }
  Chunk& chunk = chunks_.back();
  char* const start = chunk.bytes + chunk.used;
  char* out = start;
  const auto* in = reinterpret_cast<const unsigned char*>(raw);
  const auto* end = in + length;
  while (in < end) {
    if (*in != '\\') {
      *out++ = static_cast<char>(*in++);
      continue;
    }
    const unsigned char e = in[1];
    in += 2;
    switch (e) {
      case 'b':
        *out++ = '\b';
        break;
      case 'f':
        *out++ = '\f';
        break;
      case 'n':
        *out++ = '\n';
        break;
      case 'r':
        *out++ = '\r';
        break;
      case 't':
        *out++ = '\t';
        break;
      case 'u': {
        std::uint32_t cp = hex4(in);
        in += 4;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          // in stands on the backslash of the second half, so its digits begin two bytes further
          // on; scan_string has already made sure that they are there.
          const std::uint32_t low = hex4(in + 2);
          in += 6;
          // The constant takes away both surrogate bases and adds 0x10000 in one step. For D83D
          // and DE00: 0x360F400 + 0xDE00 - 0x35FDC00 = 0x1F600.
          cp = (cp << 10u) + low - 0x35FDC00u;
        }
        append_utf8(out, cp);
        break;
      }
      // The quote, the backslash and the slash stand for themselves.
      default:
        *out++ = static_cast<char>(e);
    }
  }
  const std::string_view text(start, static_cast<std::size_t>(out - start));
  // Only the decoded length is used up, though room for the raw length was asked for; the next
  // string starts right behind this one.
  chunk.used += text.size();
  // The string belongs to the event just made.
  chunk.last_event = s->made() - 1;
  return text;
}

// A chunk can go when the event of its last string lies before s.base. Chunks are filled in order,
// so those that are finished form the front of the list. Call it only after base has moved, as
// strings of dropped events become invalid here.
void Scanner::release_decoded(EventStream& s) {
  std::size_t gone = 0;
  while (gone < chunks_.size() && chunks_[gone].last_event < s.base) ++gone;
  // The last chunk, of the usual size, is filled again from its start.
  if (gone == chunks_.size() && gone > 0 && chunks_.back().size == kChunk) {
    chunks_.back().used = 0;
    --gone;
  }
  if (gone == 0) return;
  // Storage is matched by address, so entries that belong to no finished chunk stay. It has to run
  // before chunks_ is shortened, since the addresses come from there.
  std::erase_if(s.storage, [&](const std::unique_ptr<char[]>& bytes) {
    for (std::size_t k = 0; k < gone; ++k) {
      if (bytes.get() == chunks_[k].bytes) return true;
    }
    return false;
  });
  chunks_.erase(chunks_.begin(), chunks_.begin() + static_cast<std::ptrdiff_t>(gone));
}

// Counts the member at its key, not at its value, and leaves the state at Colon, the one place
// where pass_over may start.
template <bool Emit>
Scanner::Step Scanner::key(EventStream* s, const Token& t) {
  if (t.tok != Tok::String) return fail<Emit>(s, describe(Ctx::Key, t), t.p);
  ++stack_.back().count;
  state_ = State::Colon;
  if constexpr (Emit) {
    push<Emit>(s, EventKind::Key, t.p);
    s->events.back().set_text(string_text(s, t));
  }
  return Step::Made;
}

// Closes the innermost container. Its begin event learns the index of its end and its number of
// direct members, unless it has already left the window; the frame is copied first because the pop
// destroys it.
template <bool Emit>
Scanner::Step Scanner::close(EventStream* s, const Token& t) {
  const Frame f = stack_.back();
  stack_.pop_back();
  state_ = State::After;
  if constexpr (Emit) {
    const auto index = static_cast<std::uint32_t>(s->made());
    push<Emit>(s, f.object ? EventKind::EndObject : EventKind::EndArray, t.p);
    if (f.begin >= s->base) {
      Event& begin = s->at(f.begin);
      begin.match = index;
      begin.size = f.count;
    }
  }
  return Step::Made;
}

// Makes one move of the grammar. The short checks for a byte right at pos_ come first, and scan()
// handles spaces, unusual tokens and faults, so both ways must lead to the same state and event.
template <bool Emit>
Scanner::Step Scanner::step(EventStream* s) {
  switch (state_) {
    case State::Start: {
      if (n_ >= 1 && p_[0] == 0xEF) {
        // A byte order mark, whole or not: JSON text has none.
        if (n_ >= 3 && p_[1] == 0xBB && p_[2] == 0xBF) return fail<Emit>(s, "expected value", 0);
        // The fault lies just past the first byte that breaks the mark: 2 when the second byte is
        // wrong or absent, otherwise 3. fail() cuts this back to the length of a shorter text.
        const std::size_t p = (n_ < 2 || p_[1] != 0xBB) ? 2 : 3;
        return fail<Emit>(s, "expected value", p);
      }
      // Offsets are stored in 32 bits. One test at the start covers every later conversion.
      if (n_ > std::numeric_limits<std::uint32_t>::max()) return fail<Emit>(s, "JSON text too large", 0);
      return value<Emit>(s, scan());
    }
    case State::FirstElement: {
      if (pos_ < n_ && p_[pos_] == ']') return close<Emit>(s, bracket(Tok::EndArray));
      Token t;
      if (!quick_value(t)) t = scan();
      // Reached when space stands before the bracket, as in "[ ]". Only this state lets an array
      // end where an element was due.
      if (t.tok == Tok::EndArray) return close<Emit>(s, t);
      return value<Emit>(s, t);
    }
    case State::FirstKey: {
      if (pos_ < n_ && p_[pos_] == '}') return close<Emit>(s, bracket(Tok::EndObject));
      Token t;
      if (!plain_string(t)) t = scan();
      if (t.tok == Tok::EndObject) return close<Emit>(s, t);
      return key<Emit>(s, t);
    }
    case State::Colon: {
      // The colon straight after the key, the usual case, is taken without
      // the lexer; it does nothing else there.
      if (pos_ < n_ && p_[pos_] == ':') {
        ++pos_;
        Token t;
        if (!quick_value(t)) t = scan();
        return value<Emit>(s, t);
      }
      // Space before the colon, or a wrong token, ends up here.
      const Token t = scan();
      if (t.tok != Tok::Colon) return fail<Emit>(s, describe(Ctx::Colon, t), t.p);
      return value<Emit>(s, scan());
    }
    case State::After: {
      if (pos_ < n_ && !stack_.empty()) {
        const unsigned char c = p_[pos_];
        const bool object = stack_.back().object;
        if (c == ',') {
          // Likewise a comma straight after a value inside a container.
          ++pos_;
          Token t;
          if (!object) {
            if (!quick_value(t)) t = scan();
            // A closing bracket straight after a comma arrives in value() and not in close(), so
            // [1,] is refused as a trailing comma.
            return value<Emit>(s, t);
          }
          if (!plain_string(t)) t = scan();
          return key<Emit>(s, t);
        }
        // And the bracket that closes the open container.
        if (c == (object ? '}' : ']')) return close<Emit>(s, bracket(object ? Tok::EndObject : Tok::EndArray));
      }
      const Token t = scan();
      // With no container open the text is complete, and anything but its end is a fault.
      if (stack_.empty()) {
        if (t.tok == Tok::End) {
          state_ = State::Done;
          return Step::Done;
        }
        return fail<Emit>(s, describe(Ctx::Trailing, t), t.p);
      }
      if (!stack_.back().object) {
        if (t.tok == Tok::Comma) return value<Emit>(s, scan());
        if (t.tok == Tok::EndArray) return close<Emit>(s, t);
        return fail<Emit>(s, describe(Ctx::Array, t), t.p);
      }
      if (t.tok == Tok::Comma) return key<Emit>(s, scan());
      if (t.tok == Tok::EndObject) return close<Emit>(s, t);
      return fail<Emit>(s, describe(Ctx::Object, t), t.p);
    }
    case State::Done:
      return Step::Done;
    case State::Failed:
      return Step::Failed;
  }
  return Step::Failed;
}

// False means either the end of the text or a fault; a fault has also left an Error event in the
// stream.
bool Scanner::next(EventStream& s) { return step<true>(&s) == Step::Made; }

// The loops that drive the parser have its steps and the lexer inlined
// into them: one call per batch of tokens, not several per token.
[[gnu::flatten]] bool Scanner::fill_to(EventStream& s, std::size_t index, std::size_t ahead) {
  // made() must exceed the index: event 4 exists once five have been made.
  while (s.made() <= index) {
    if (step<true>(&s) != Step::Made) return false;
  }
  // A step makes at most one event.
  for (std::size_t k = 0; k < ahead; ++k) {
    // These steps only read ahead, so false here can mean that the text ended although the wanted
    // event is already there.
    if (step<true>(&s) != Step::Made) return false;
  }
  return true;
}

// A match of 0 means that the container is still open; no end can have index 0, because its begin
// comes before it. The event is looked up anew each time, since new events can move the array.
bool Scanner::complete(EventStream& s, std::size_t index) {
  while (s.at(index).match == 0) {
    if (step<true>(&s) != Step::Made) return false;
  }
  return true;
}

bool Scanner::can_pass_over() const { return state_ == State::Colon; }

bool Scanner::pass_over(EventStream& s) {
  // After a key: the colon, then one value and everything inside it.
  const std::size_t depth = stack_.size();
  // The first step takes the colon and the start of the value. A scalar leaves the stack at depth
  // and is done; for {"a":[1,2]} it grows from 1 to 2, and skipping goes on until it is 1 again.
  return skip_to_depth(s, depth, step<false>(nullptr));
}

// Goes on without events until the stack is back at depth, then leaves one Skipped event for all
// that was passed.
bool Scanner::skip_to_depth(EventStream& s, std::size_t depth, Step r) {
  while (r == Step::Made && stack_.size() > depth) r = step<false>(nullptr);
  // The fault was found in a step without a stream, so it is raised once more with one to make its
  // Error event. Frames above depth go first, since they have no begin event to mark.
  if (r == Step::Failed) {
    // Only the containers open before the value have events.
    if (stack_.size() > depth) stack_.resize(depth);
    fail<true>(&s, error_text_, error_offset_);
    return false;
  }
  Event e;
  e.kind = EventKind::Skipped;
  e.offset = static_cast<std::uint32_t>(pos_);
  s.events.push_back(e);
  return true;
}

void Scanner::run_to_fault(EventStream& s) {
  const std::size_t depth = stack_.size();
  Step r = step<false>(nullptr);
  while (r == Step::Made) r = step<false>(nullptr);
  // A text that turns out well formed adds no event at all.
  if (r != Step::Failed) return;
  if (stack_.size() > depth) stack_.resize(depth);
  fail<true>(&s, error_text_, error_offset_);
}

// Gives the place on the stack where the container begun at index would be. With begins 0, 3 and
// 7, index 3 gives 1 and index 5 gives 2.
std::size_t Scanner::depth_of(std::size_t index) const {
  // Frames opened while events were made hold ascending begin indices.
  std::size_t d = stack_.size();
  while (d > 0 && stack_[d - 1].begin >= index) --d;
  return d;
}

// The place alone proves nothing: for index 5 above it holds the frame begun at 7, so the begin
// must be equal too.
bool Scanner::is_open(std::size_t index) const {
  const std::size_t d = depth_of(index);
  return d < stack_.size() && stack_[d].begin == index;
}

bool Scanner::pass_over_open(EventStream& s, std::size_t index) {
  // The container is frame `depth` of the stack: scan on without events
  // until it closes.
  const std::size_t depth = depth_of(index);
  // Drops the container's begin event and all that came after it, so the Skipped event takes over
  // its index. The container must still be open and its begin event within the window.
  s.events.resize(index - s.base);
  return skip_to_depth(s, depth, Step::Made);
}

ContainerShape Scanner::probe(std::size_t index) const {
  // Scans a copy from where the scanner stands inside the container, making
  // no events, to the container's end or to the syntax fault.
  Scanner copy = *this;
  // This is the stack size while the container is the innermost one: one more than its place,
  // since places count from 0.
  const std::size_t depth = depth_of(index) + 1;
  Step r = Step::Made;
  while (r == Step::Made && copy.stack_.size() >= depth) {
    if (copy.stack_.size() == depth) {
      // The count of direct members is complete when the container closes.
      const std::uint32_t count = copy.stack_.back().count;
      // The count is read before this step because closing pops the frame. Elements already
      // scanned are included, as the copy took over the count so far.
      r = copy.step<false>(nullptr);
      if (r == Step::Made && copy.stack_.size() < depth) return ContainerShape{false, count};
      continue;
    }
    r = copy.step<false>(nullptr);
  }
  // The loop leaves by a fault, as the text cannot end well with a container open. The size 0 is
  // then no count, so broken must be tested first.
  return ContainerShape{true, 0};
}

// Reads on from the current place to the end and uses the scanner up: afterwards it is Done or
// Failed. No result means well-formed text.
std::optional<std::string_view> Scanner::validate() {
  Step r = step<false>(nullptr);
  while (r == Step::Made) r = step<false>(nullptr);
  if (r == Step::Failed) return error_text_;
  return std::nullopt;
}

// The body of step is defined here, so both forms are instantiated for callers in other source
// files.
template Scanner::Step Scanner::step<true>(EventStream*);
template Scanner::Step Scanner::step<false>(EventStream*);

}  // namespace core::json
