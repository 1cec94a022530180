// Day arithmetic in the proleptic Gregorian calendar, used where the system library's time
// conversions give up.
#pragma once

#include <cstdint>

namespace Common {

// Floor division and its non-negative remainder; `divisor` is positive.
constexpr int64_t FloorDiv(int64_t value, int64_t divisor) {
  return value / divisor - (value % divisor < 0 ? 1 : 0);
}
constexpr int64_t FloorMod(int64_t value, int64_t divisor) {
  const int64_t rest = value % divisor;
  return rest < 0 ? rest + divisor : rest;
}

// Days from 1970-01-01 to the first of `month` (0 to 11) of `year` (the full year).
int64_t DaysToMonthStart(int64_t year, int month);

// The full year and the day of that year (0 for January 1) of a day count from 1970-01-01, which
// must not lie before 0001-01-01.
void YearAndDayOfYear(int64_t days, int64_t& year, int& dayOfYear);

}  // namespace Common
