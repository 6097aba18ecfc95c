// UUIDs: version 4 from getrandom, parsed in the usual text forms (32 digits,
// hyphenated 8-4-4-4-12, hyphenated in braces, "urn:uuid:" form; hex digits
// in either case), written hyphenated in lower case.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace core {

class Uuid {
 public:
  Uuid() = default;
  explicit Uuid(const std::array<std::uint8_t, 16>& bytes) : bytes_(bytes) {}

  // A random version 4 UUID. getrandom failing is a programming-environment
  // fault and aborts.
  static Uuid v4();
  // Parses the text forms above; the error is the parser's reason, for
  // example "invalid length: expected length 32 for simple format, found 3".
  static std::expected<Uuid, std::string> parse(std::string_view text);

  // Hyphenated lower case: 8-4-4-4-12.
  std::string str() const;
  // 32 lower-case hex digits.
  std::string simple() const;
  const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }
  bool is_nil() const;

  auto operator<=>(const Uuid&) const = default;

 private:
  std::array<std::uint8_t, 16> bytes_{};
};

}  // namespace core
