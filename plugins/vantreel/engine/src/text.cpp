#include "text.hpp"

namespace vantreel::engine {

std::optional<char32_t> decode_utf8(std::string_view text, std::size_t i, std::size_t& length) {
  length = 1;
  const auto b0 = static_cast<unsigned char>(text[i]);
  if (b0 < 0x80) return b0;
  std::size_t need = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
    min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    min = 0x10000;
  } else {
    return std::nullopt;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (i + k >= text.size()) return std::nullopt;
    const auto b = static_cast<unsigned char>(text[i + k]);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  length = need + 1;
  return cp;
}

std::string utf8_lossy(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t len = 1;
    if (decode_utf8(text, i, len)) {
      out.append(text.substr(i, len));
      i += len;
      continue;
    }
    // One replacement for the maximal prefix of a valid sequence: skip the
    // lead byte and the continuation bytes that can still follow it (the
    // second byte's range depends on the lead: no overlong form, surrogate
    // or code point past U+10FFFF).
    out += "\xEF\xBF\xBD";
    const auto b0 = static_cast<unsigned char>(text[i]);
    std::size_t j = i + 1;
    std::size_t need = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      need = 1;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      need = 2;
      if (b0 == 0xE0) low = 0xA0;
      if (b0 == 0xED) high = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      need = 3;
      if (b0 == 0xF0) low = 0x90;
      if (b0 == 0xF4) high = 0x8F;
    }
    while (need > 0 && j < text.size()) {
      const auto b = static_cast<unsigned char>(text[j]);
      if (b < low || b > high) break;
      low = 0x80;
      high = 0xBF;
      ++j;
      --need;
    }
    i = j;
  }
  return out;
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_blank(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t len = 1;
    auto cp = decode_utf8(text, i, len);
    if (!cp || !is_unicode_space(*cp)) return false;
    i += len;
  }
  return true;
}

}  // namespace vantreel::engine
