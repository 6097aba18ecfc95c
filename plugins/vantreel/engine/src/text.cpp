/*
 * Tests text for blankness scalar by scalar, stopping with false at the first non-space or
 * undecodable sequence.
 */
#include "text.hpp"

#include "core/utf8.hpp"

namespace vantreel::engine {

bool is_blank(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto scalar = core::decode_utf8(text, i);
    if (!scalar || !core::is_unicode_space(scalar->value)) return false;
    i += scalar->length;
  }
  return true;
}

}  // namespace vantreel::engine
