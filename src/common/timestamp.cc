/*
 * Turns seconds since 1970 into UTC text: the count splits into whole days and a second within the
 * day, and the days become a calendar date.
 */
#include <qor/timestamp.h>

#include <cstdio>

namespace qor {

namespace {

// Floor division for a positive divisor.
std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && (a < 0)); }

struct CivilDate {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// Days since 1970-01-01 to a proleptic Gregorian date (Howard Hinnant's
// civil_from_days, valid for the whole range used here).
CivilDate civil_from_days(std::int64_t z) {
  // Moves day 0 to 0000-03-01, so that a leap day ends its counted year and eras of 146097 days
  // start at 0.
  z += 719468;
  const std::int64_t era = floor_div(z, 146097);
  const auto doe = static_cast<std::uint64_t>(z - era * 146097);                 // [0, 146096]
  const std::uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // [0, 399]
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const std::uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);  // [0, 365]
  // Months count from March, five to 153 days: doy 306 gives mp 10, hence January, day 1.
  const std::uint64_t mp = (5 * doy + 2) / 153;                        // [0, 11]
  const auto d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const auto m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  return {y + (m <= 2), m, d};
}

}  // namespace

std::string format_utc_timestamp(std::int64_t seconds) {
  // Floored, so that in_day stays within 0 to 86399 before 1970 too: -1 gives day -1 and second
  // 86399.
  const std::int64_t days = floor_div(seconds, 86400);
  const std::int64_t in_day = seconds - days * 86400;
  const CivilDate date = civil_from_days(days);
  char year[32];
  if (date.year >= 0 && date.year <= 9999) {
    std::snprintf(year, sizeof year, "%04lld", static_cast<long long>(date.year));
  } else {
    // The sign counts in the width: -1 gives -0001, 10000 gives +10000.
    std::snprintf(year, sizeof year, "%+05lld", static_cast<long long>(date.year));
  }
  char rest[32];
  std::snprintf(rest, sizeof rest, "-%02u-%02uT%02u:%02u:%02uZ", date.month, date.day,
                static_cast<unsigned>(in_day / 3600), static_cast<unsigned>(in_day / 60 % 60),
                static_cast<unsigned>(in_day % 60));
  return std::string(year) + rest;
}

}  // namespace qor
