// RFC 3339 time stamps and clocks.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace core {

// A point in time as Unix seconds and nanoseconds (0 to 999,999,999).
struct UnixTime {
  std::int64_t seconds = 0;
  std::uint32_t nanos = 0;

  std::int64_t millis() const;  // floor to milliseconds
  auto operator<=>(const UnixTime&) const = default;
};

UnixTime now_utc();
std::int64_t now_millis();

// "2024-05-01T10:00:00.123456789Z": UTC, nine fractional digits, "Z".
std::string format_rfc3339_nanos(UnixTime t);
// "2024-05-01T10:00:00Z" when `nanos` is 0, else the fraction with its
// trailing zeros removed.
std::string format_rfc3339(UnixTime t);

// Parses RFC 3339 date-time text: "T" or "t" (or a space) between date and
// time, an optional fraction of 1 to 9 digits (more digits are truncated),
// and "Z", "z" or a numeric offset; the result is in UTC.
std::expected<UnixTime, std::string> parse_rfc3339(std::string_view text);

}  // namespace core
