/*
 * Reads an RFC 3339 timestamp by fixed positions: the year at 0, month at 5, day at 8, and the
 * hour, minute and second at 11, 14 and 17. An optional fraction and a required offset follow.
 * Each field is checked for digits and range. The date becomes a day count through
 * days_from_civil, and the offset is subtracted to give UTC milliseconds.
 */
#include "host/rfc3339.hpp"

#include <cstddef>

namespace reda_vovu_zira::host::rfc3339 {

namespace {

// `n` decimal digits at `at`, or none.
std::optional<int> digits(std::string_view s, std::size_t at, std::size_t n) {
  // The bound is checked first, so a short text gives none instead of a read past its end.
  if (at + n > s.size()) return std::nullopt;
  int v = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : kDays[m - 1];
}

// Days from 1970-01-01 to the civil date (proleptic Gregorian).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March so February's odd length falls last. For 1970-01-01: y=1969, era
  // 4, yoe 369, doy 306, doe 135080, and 4*146097+135080-719468 = 0.
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

}  // namespace

std::optional<std::int64_t> parse_ms(std::string_view s) {
  auto year = digits(s, 0, 4);
  auto month = digits(s, 5, 2);
  auto day = digits(s, 8, 2);
  if (!year || !month || !day || s.size() < 20 || s[4] != '-' || s[7] != '-') return std::nullopt;
  if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return std::nullopt;
  auto hour = digits(s, 11, 2);
  auto minute = digits(s, 14, 2);
  auto second = digits(s, 17, 2);
  if (!hour || !minute || !second || s[13] != ':' || s[16] != ':') return std::nullopt;
  // The month is range-checked before days_in runs, so its table index is always 0..11.
  if (*month < 1 || *month > 12 || *day < 1 || *day > days_in(*year, *month)) return std::nullopt;
  if (*hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
  std::size_t at = 19;
  std::int64_t millis = 0;
  if (s[at] == '.') {
    ++at;
    std::size_t start = at;
    // Fraction digits are weighted 100, 10, 1 and then 0. So ".5" gives 500 ms and ".123456" gives
    // 123 ms: digits past the third are read but add nothing.
    int scale = 100;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') {
      millis += (s[at] - '0') * scale;
      scale /= 10;
      ++at;
    }
    if (at == start) return std::nullopt;
  }
  // After the seconds or the fraction an offset must follow; reaching the end here means none was
  // given.
  if (at >= s.size()) return std::nullopt;
  std::int64_t offset_min = 0;
  if (s[at] == 'Z' || s[at] == 'z') {
    ++at;
  } else if (s[at] == '+' || s[at] == '-') {
    auto oh = digits(s, at + 1, 2);
    auto om = digits(s, at + 4, 2);
    // digits(s, at + 4, 2) already needs six bytes from the sign on, so s[at + 3] is in range once
    // it succeeds.
    if (!oh || !om || at + 3 >= s.size() || s[at + 3] != ':' || *oh > 23 || *om > 59) return std::nullopt;
    // "+01:30" gives +90 minutes, so 12:00+01:30 becomes 10:30 UTC once it is subtracted below.
    offset_min = (s[at] == '-' ? -1 : 1) * (*oh * 60 + *om);
    at += 6;
  } else {
    return std::nullopt;
  }
  if (at != s.size()) return std::nullopt;
  const std::int64_t days = days_from_civil(*year, static_cast<unsigned>(*month), static_cast<unsigned>(*day));
  // A second of 60 adds one more second and lands on the start of the next minute.
  const std::int64_t secs = days * 86400 + *hour * 3600 + *minute * 60 + *second - offset_min * 60;
  return secs * 1000 + millis;
}

}  // namespace reda_vovu_zira::host::rfc3339
