/*
 * Makes random version 4 UUIDs, parses the accepted text forms and writes them back in lower case.
 * Parsing first tries a quick path for the plain hyphenated form; when that refuses, the general
 * parser starts again from the original text, handles the other forms and words the error. Both
 * paths must therefore accept the same hyphenated texts and yield the same bytes.
 */
#include "core/uuid.hpp"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace core {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Gives -1 for a byte that is no hex digit; being constexpr, it can also fill the lookup table at
// compile time.
constexpr int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Uuid Uuid::v4() {
  std::array<std::uint8_t, 16> bytes{};
  std::size_t filled = 0;
  // The call may return fewer bytes than asked or be interrupted by a signal, so the loop goes on
  // from what is filled. Any other error aborts rather than return an id that is not random.
  while (filled < bytes.size()) {
    const ssize_t n = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::abort();
    }
    filled += static_cast<std::size_t>(n);
  }
  // The high half of byte 6 becomes the version, so 0xAB turns into 0x4B. The top two bits of byte
  // 8 become 10, so 0xFF turns into 0xBF and that digit is one of 8, 9, a or b.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);
  return Uuid(bytes);
}

namespace {

// The hyphenated form of 36 characters, the one every record writes: its
// bytes, or false for anything else (the general parser then tells why).
bool parse_hyphenated(std::string_view text, std::array<std::uint8_t, 16>& bytes) {
  if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-') return false;
#if defined(__SSE2__)
  // The 32 digits side by side, then sixteen at a time: each byte's value
  // as a digit or a letter, checked, and paired into bytes.
  char digits[32];
  // The source offsets 0, 9, 14, 19 and 24 step over the four hyphens.
  std::memcpy(digits, text.data(), 8);
  std::memcpy(digits + 8, text.data() + 9, 4);
  std::memcpy(digits + 12, text.data() + 14, 4);
  std::memcpy(digits + 16, text.data() + 19, 4);
  std::memcpy(digits + 20, text.data() + 24, 12);
  auto values = [](const char* at, __m128i& out) {
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    // Signed bytes: anything below '0' (or from 0x80 on, after the shift)
    // falls outside 0..9, and likewise for the letters folded to lower case.
    const __m128i d = _mm_sub_epi8(c, _mm_set1_epi8('0'));
    const __m128i l = _mm_sub_epi8(_mm_or_si128(c, _mm_set1_epi8(0x20)), _mm_set1_epi8('a'));
    const __m128i is_digit = _mm_and_si128(_mm_cmpgt_epi8(d, _mm_set1_epi8(-1)), _mm_cmplt_epi8(d, _mm_set1_epi8(10)));
    const __m128i is_letter = _mm_and_si128(_mm_cmpgt_epi8(l, _mm_set1_epi8(-1)), _mm_cmplt_epi8(l, _mm_set1_epi8(6)));
    const __m128i v = _mm_or_si128(_mm_and_si128(is_digit, d),
                                   _mm_and_si128(is_letter, _mm_add_epi8(l, _mm_set1_epi8(10))));
    // Each 16-bit lane holds a pair, the high digit first in memory.
    const __m128i high = _mm_slli_epi16(_mm_and_si128(v, _mm_set1_epi16(0x00ff)), 4);
    // For the text "67" the little-endian lane holds 0x0706: the low byte moves up to 0x60, the
    // high byte comes down to 0x07, and together they make 0x67.
    out = _mm_or_si128(high, _mm_srli_epi16(v, 8));
    return _mm_movemask_epi8(_mm_or_si128(is_digit, is_letter)) == 0xffff;
  };
  __m128i first, second;
  const bool first_ok = values(digits, first);
  const bool second_ok = values(digits + 16, second);
  if (!first_ok || !second_ok) return false;
  // No lane exceeds 0xff, so the saturating pack keeps the values as they are.
  _mm_storeu_si128(reinterpret_cast<__m128i*>(bytes.data()), _mm_packus_epi16(first, second));
  return true;
#else
  // Digit values by byte, 0xff for anything that is not a hex digit: no
  // branch on the digits themselves.
  static constexpr auto kValue = [] {
    std::array<std::uint8_t, 256> t{};
    for (int c = 0; c < 256; ++c) {
      const int v = hex_value(static_cast<char>(c));
      t[static_cast<std::size_t>(c)] = v < 0 ? 0xff : static_cast<std::uint8_t>(v);
    }
    return t;
  }();
  // Where each pair of digits starts; the gaps after 6, 11, 16 and 21 skip the hyphens.
  static constexpr std::array<std::uint8_t, 16> kPairs{0, 2, 4, 6, 9, 11, 14, 16, 19, 21, 24, 26, 28, 30, 32, 34};
  unsigned bad = 0;
  for (std::size_t i = 0; i < 16; ++i) {
    const unsigned hi = kValue[static_cast<unsigned char>(text[kPairs[i]])];
    const unsigned lo = kValue[static_cast<unsigned char>(text[kPairs[i] + 1u])];
    // A valid digit is at most 0x0f, so a high bit left here after the loop means that some
    // character was 0xff in the table. The bytes written by then are of no use, and the caller
    // drops them.
    bad |= hi | lo;
    bytes[i] = static_cast<std::uint8_t>((hi << 4) | (lo & 0xf));
  }
  return (bad & 0xf0) == 0;
#endif
}

}  // namespace

std::expected<Uuid, std::string> Uuid::parse(std::string_view text) {
  if (std::array<std::uint8_t, 16> fast{}; parse_hyphenated(text, fast)) return Uuid(fast);
  std::string_view body = text;
  auto urn_prefix = [](std::string_view p) {
    constexpr std::string_view kUrn = "urn:uuid:";
    for (std::size_t i = 0; i < kUrn.size(); ++i) {
      const char c = p[i] >= 'A' && p[i] <= 'Z' ? static_cast<char>(p[i] - 'A' + 'a') : p[i];
      if (c != kUrn[i]) return false;
    }
    return true;
  };
  // The sizes are 36 plus the 9 characters of the prefix, or plus two braces. The size test comes
  // first because urn_prefix reads nine characters without a check of its own.
  if (body.size() == 45 && urn_prefix(body)) {
    body.remove_prefix(9);
  } else if (body.size() == 38 && body.front() == '{' && body.back() == '}') {
    body = body.substr(1, 36);
  }
  std::array<char, 32> digits{};
  std::size_t count = 0;
  if (body.size() == 32) {
    std::copy(body.begin(), body.end(), digits.begin());
  } else if (body.size() == 36) {
    // Separators are checked here, before any digit is looked at, so a wrong separator is reported
    // ahead of a wrong digit. The position in the message counts from 1 within the body, after any
    // prefix or brace is removed.
    for (std::size_t i = 0; i < body.size(); ++i) {
      const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
      if (hyphen_place) {
        if (body[i] != '-') {
          return std::unexpected("invalid group separator: expected `-`, found `" + std::string(1, body[i]) +
                                 "` at " + std::to_string(i + 1));
        }
        continue;
      }
      digits[count++] = body[i];
    }
  } else {
    return std::unexpected("invalid length: expected length 32 for simple format, found " +
                           std::to_string(text.size()));
  }
  std::array<std::uint8_t, 16> bytes{};
  for (std::size_t i = 0; i < 32; ++i) {
    const int v = hex_value(digits[i]);
    if (v < 0) {
      return std::unexpected("invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], found `" +
                             std::string(1, digits[i]) + "`");
    }
    // Even places hold the high half of a byte, odd places the low half.
    bytes[i / 2] = static_cast<std::uint8_t>(bytes[i / 2] | (i % 2 == 0 ? v << 4 : v));
  }
  return Uuid(bytes);
}

std::string Uuid::simple() const {
  std::string out;
  out.reserve(32);
  for (auto b : bytes_) {
    out += kHex[b >> 4];
    out += kHex[b & 0xf];
  }
  return out;
}

std::string Uuid::str() const {
  const std::string s = simple();
  return s.substr(0, 8) + "-" + s.substr(8, 4) + "-" + s.substr(12, 4) + "-" + s.substr(16, 4) + "-" + s.substr(20);
}

bool Uuid::is_nil() const {
  for (auto b : bytes_) {
    if (b != 0) return false;
  }
  return true;
}

}  // namespace core
