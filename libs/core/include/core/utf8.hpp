// UTF-8: the well-formedness check, a decoder of one scalar value, the
// lossy conversion that replaces what is ill-formed, and the character
// classes texts are judged by.
//
// Well-formed means the Unicode definition: no overlong form, no surrogate
// (U+D800..U+DFFF), nothing above U+10FFFF, no truncated sequence.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace core {

// One decoded scalar value and the bytes it took.
struct Utf8Scalar {
  char32_t value = 0;
  std::size_t length = 0;  // 1 to 4
};

// The scalar value whose well-formed sequence starts at `text[i]`; none when
// the bytes there are ill-formed (`i` must be inside `text`).
std::optional<Utf8Scalar> decode_utf8(std::string_view text, std::size_t i);

// Whether every byte of `text` belongs to a well-formed sequence.
bool is_valid_utf8(std::string_view text);

// The bytes at `text[i]`, which start no well-formed sequence, that one
// U+FFFD replaces: the lead byte and the continuation bytes that could still
// have completed it (the maximal subpart; at least 1).
std::size_t utf8_ill_formed_length(std::string_view text, std::size_t i);

// `text` with every maximal ill-formed subpart replaced by U+FFFD; a
// well-formed text comes back unchanged.
std::string utf8_lossy(std::string_view text);

// Unicode White_Space.
bool is_unicode_space(char32_t c);
// Whether `text` is empty or made only of Unicode white space; an
// ill-formed sequence is not blank.
bool is_blank(std::string_view text);
// The control characters U+0000..U+001F and U+007F..U+009F.
inline bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

}  // namespace core
