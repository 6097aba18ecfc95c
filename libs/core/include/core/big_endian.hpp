// The 4-byte big-endian length that prefixes a frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace core {

inline constexpr std::size_t kBe32Size = 4;

// The value of the 4 bytes at `bytes`, most significant first.
inline std::uint32_t read_be32(const void* bytes) {
  const auto* b = static_cast<const unsigned char*>(bytes);
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | std::uint32_t{b[3]};
}

// Appends `value` as 4 bytes, most significant first.
inline void append_be32(std::string& out, std::uint32_t value) {
  out.push_back(static_cast<char>(value >> 24));
  out.push_back(static_cast<char>(value >> 16));
  out.push_back(static_cast<char>(value >> 8));
  out.push_back(static_cast<char>(value));
}

}  // namespace core
