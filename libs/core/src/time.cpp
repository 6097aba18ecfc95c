/*
 * Converts between UnixTime and RFC 3339 text and reads the system clock, doing the calendar
 * arithmetic itself. Both formatters take the date and time from format_base() and add the
 * fraction and the "Z". Parsing checks the layout first, then the ranges, and last applies the
 * zone offset. Nanoseconds count forward from the second, before 1970 too.
 */
#include "core/time.hpp"

#include <chrono>
#include <cstdio>

namespace core {
namespace {

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Years run from March here, so that the leap day comes last; January and February belong to the
  // year before.
  y -= m <= 2;
  // Rounds down for negative years as well: year -1 falls in era -1 as its year 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days. For 1970-01-01, era is 4 and doe is 135080, which add up
  // to 719468, so the result is 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days before dividing, so the era's last day, 146096, still gives year 399
  // and not 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

bool leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned days_in_month(std::int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : kDays[m - 1];
}

std::string format_base(UnixTime t) {
  std::int64_t days = t.seconds / 86400;
  std::int64_t rem = t.seconds % 86400;
  // Division truncates toward zero, so times before 1970 need a borrow: -1 second becomes day -1
  // and 86399 seconds, or 1969-12-31T23:59:59.
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  std::int64_t y = 0;
  unsigned m = 0;
  unsigned d = 0;
  civil_from_days(days, y, m, d);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02u:%02u:%02u", static_cast<long long>(y), m, d,
                static_cast<unsigned>(rem / 3600), static_cast<unsigned>(rem / 60 % 60),
                static_cast<unsigned>(rem % 60));
  return buf;
}

// Reads exactly n decimal digits; `out` is left alone on failure.
bool digits(std::string_view s, std::size_t pos, std::size_t n, unsigned& out) {
  if (pos + n > s.size()) return false;
  unsigned v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + static_cast<unsigned>(s[i] - '0');
  }
  out = v;
  return true;
}

}  // namespace

std::int64_t UnixTime::millis() const { return seconds * 1000 + static_cast<std::int64_t>(nanos / 1000000); }

UnixTime now_utc() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  std::int64_t s = ns / 1000000000;
  std::int64_t n = ns % 1000000000;
  if (n < 0) {
    n += 1000000000;
    --s;
  }
  return UnixTime{s, static_cast<std::uint32_t>(n)};
}

std::int64_t now_millis() { return now_utc().millis(); }

std::string format_rfc3339_nanos(UnixTime t) {
  char frac[16];
  std::snprintf(frac, sizeof frac, ".%09u", t.nanos);
  return format_base(t) + frac + "Z";
}

std::string format_rfc3339(UnixTime t) {
  // Returning early here also ensures a nonzero digit that stops the trimming below: 120000000
  // becomes ".12".
  if (t.nanos == 0) return format_base(t) + "Z";
  char frac[16];
  std::snprintf(frac, sizeof frac, ".%09u", t.nanos);
  std::string f = frac;
  while (f.back() == '0') f.pop_back();
  return format_base(t) + f + "Z";
}

std::expected<UnixTime, std::string> parse_rfc3339(std::string_view s) {
  unsigned year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // The length test comes before the fixed positions are indexed, the last of which is 18.
  if (!digits(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, month) || s[7] != '-' ||
      !digits(s, 8, 2, day) || !(s[10] == 'T' || s[10] == 't' || s[10] == ' ') || !digits(s, 11, 2, hour) ||
      s[13] != ':' || !digits(s, 14, 2, minute) || s[16] != ':' || !digits(s, 17, 2, second)) {
    return std::unexpected("input is not in RFC 3339 format");
  }
  // The month is checked before days_in_month() uses it as an index. A leap second, :60, is
  // refused.
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 || minute > 59 ||
      second > 59) {
    return std::unexpected("input is out of range");
  }
  std::size_t pos = 19;
  std::uint32_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t n = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits past the ninth are read but dropped, which truncates the fraction and keeps nanos
      // from overflowing.
      if (n < 9) nanos = nanos * 10 + static_cast<std::uint32_t>(s[pos] - '0');
      ++n;
      ++pos;
    }
    if (n == 0) return std::unexpected("input is not in RFC 3339 format");
    // Scales a short fraction up to nanoseconds: ".5" becomes 500000000.
    for (std::size_t i = n; i < 9; ++i) nanos *= 10;
  }
  std::int64_t offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    unsigned oh = 0, om = 0;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om) ||
        oh > 23 || om > 59) {
      return std::unexpected("input is not in RFC 3339 format");
    }
    offset = (static_cast<std::int64_t>(oh) * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::unexpected("input is not in RFC 3339 format");
  }
  if (pos != s.size()) return std::unexpected("trailing input");
  // Local time is ahead of UTC by the offset, so it is subtracted: 12:00+02:00 is 10:00 UTC.
  const std::int64_t seconds = days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset;
  return UnixTime{seconds, nanos};
}

}  // namespace core
