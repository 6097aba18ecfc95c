/*
 * Turns a host path into a bind mount record by walking it one scalar at a time; a single bad
 * scalar refuses the whole path, and an accepted one is copied unchanged.
 */
#include "vantreel/steam/helper_bind.hpp"

#include <string>

#include "core/utf8.hpp"

namespace vantreel::steam {

std::optional<engine::HelperMount> check_helper_bind_path(std::string_view source, std::string_view target) {
  if (source.empty() || source.front() != '/' || !core::is_valid_utf8(source)) return std::nullopt;
  for (std::size_t i = 0; i < source.size();) {
    const auto scalar = core::decode_utf8(source, i);
    if (!scalar || core::is_control(scalar->value)) return std::nullopt;
    // Moves on by the encoded length: "/é" is read at 0 and 1, then ends at 3.
    i += scalar->length;
  }
  return engine::HelperMount{"bind", std::string(source), std::string(target)};
}

}  // namespace vantreel::steam
