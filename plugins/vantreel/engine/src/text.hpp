// UTF-8 helpers for texts that come from the Engine.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vantreel::engine {

// Decodes the code point at `i` of valid-or-not UTF-8; none for an invalid
// sequence. `length` receives the bytes consumed (at least 1).
std::optional<char32_t> decode_utf8(std::string_view text, std::size_t i, std::size_t& length);

// The text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view text);

// Unicode White_Space.
bool is_unicode_space(char32_t c);
// U+0000..U+001F and U+007F..U+009F.
inline bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// True when the text is empty or made only of Unicode white space. The text
// is valid UTF-8.
bool is_blank(std::string_view text);

}  // namespace vantreel::engine
