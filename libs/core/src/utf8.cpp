/*
 * Decodes UTF-8 one sequence at a time and builds validation, lossy repair and the blank test on
 * that step. The lead byte sets the rules, and a matcher counts how many bytes obey them: decoding
 * wants the full count, while the repair uses a partial count to size what it replaces. Functions
 * that take a position expect it to lie below the text's size and do not check it.
 */
#include "core/utf8.hpp"

namespace core {

namespace {

// What a lead byte promises: the length of its sequence (0 for a byte that
// leads none) and the range of the byte after it, which shuts out overlong
// forms, surrogates and values above U+10FFFF.
struct Lead {
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
};

// ED must be tested before the E1..EF range that contains it, or surrogates such as ED A0 80 would
// pass.
Lead lead_of(unsigned char b) {
  if (b < 0x80) return {1};
  if (b >= 0xC2 && b <= 0xDF) return {2};
  if (b == 0xE0) return {3, 0xA0, 0xBF};
  if (b == 0xED) return {3, 0x80, 0x9F};
  if (b >= 0xE1 && b <= 0xEF) return {3};
  if (b == 0xF0) return {4, 0x90, 0xBF};
  if (b == 0xF4) return {4, 0x80, 0x8F};
  if (b >= 0xF1 && b <= 0xF3) return {4};
  return {0};
}

// How many bytes from `text[i]` on fit the sequence its lead byte starts.
std::size_t matching_prefix(std::string_view text, std::size_t i, const Lead& lead) {
  std::size_t k = 1;
  for (; k < lead.length && i + k < text.size(); ++k) {
    const auto b = static_cast<unsigned char>(text[i + k]);
    const unsigned char low = k == 1 ? lead.low : 0x80;
    const unsigned char high = k == 1 ? lead.high : 0xBF;
    if (b < low || b > high) break;
  }
  return k;
}

}  // namespace

std::optional<Utf8Scalar> decode_utf8(std::string_view text, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(text[i]);
  const Lead lead = lead_of(b0);
  if (lead.length == 0) return std::nullopt;
  if (lead.length == 1) return Utf8Scalar{b0, 1};
  if (matching_prefix(text, i, lead) != lead.length) return std::nullopt;
  static constexpr unsigned char kLeadBits[] = {0, 0, 0x1F, 0x0F, 0x07};
  // The length picks the mask for the lead's payload bits, then each further byte adds six: E9 94
  // 99 gives 9, then 0x254, then 0x9519.
  char32_t value = b0 & kLeadBits[lead.length];
  for (std::size_t k = 1; k < lead.length; ++k) value = (value << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
  return Utf8Scalar{value, lead.length};
}

bool is_valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto scalar = decode_utf8(text, i);
    if (!scalar) return false;
    i += scalar->length;
  }
  return true;
}

// Meant for a position where decode_utf8 failed. The result is at least 1, so the loop in
// utf8_lossy advances; for E4 B8 E4 it is 2, and decoding resumes at the second E4.
std::size_t utf8_ill_formed_length(std::string_view text, std::size_t i) {
  const Lead lead = lead_of(static_cast<unsigned char>(text[i]));
  if (lead.length <= 1) return 1;
  return matching_prefix(text, i, lead);
}

std::string utf8_lossy(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (const auto scalar = decode_utf8(text, i)) {
      out.append(text.substr(i, scalar->length));
      i += scalar->length;
    } else {
      out += "\xEF\xBF\xBD";
      i += utf8_ill_formed_length(text, i);
    }
  }
  return out;
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Empty text counts as blank, ill-formed text does not.
bool is_blank(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto scalar = decode_utf8(text, i);
    if (!scalar || !is_unicode_space(scalar->value)) return false;
    i += scalar->length;
  }
  return true;
}

}  // namespace core
