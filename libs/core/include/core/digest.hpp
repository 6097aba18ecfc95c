// SHA-256 and Base64 (standard alphabet with padding), from OpenSSL.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace core {

std::array<std::uint8_t, 32> sha256(std::string_view data);
// 64 lower-case hex digits.
std::string sha256_hex(std::string_view data);

// Incremental SHA-256.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view data);
  std::array<std::uint8_t, 32> finish();
  std::string finish_hex();

 private:
  void* ctx_;
};

std::string hex_lower(const std::uint8_t* data, std::size_t size);

std::string base64_encode(std::string_view data);
// Decodes canonical padded Base64 only: the length a multiple of four,
// padding only at the end, and the unused bits of the last symbol zero.
// None for anything else.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace core
