// Day arithmetic in the proleptic Gregorian calendar.
#include "core/common/time/civil_days.h"

namespace Common {
namespace {

constexpr int64_t kDaysPer400Years = 146097;
constexpr int64_t kDaysPer100Years = 36524;
constexpr int64_t kDaysPer4Years = 1461;
// Days from 0001-01-01 and from 0000-03-01 to 1970-01-01.
constexpr int64_t kDaysFromYearOne = 719162;
constexpr int64_t kDaysFromMarchOfYearZero = 719468;

}  // namespace

int64_t DaysToMonthStart(int64_t year, int month) {
  // Counted from 1 March so that the leap day ends the year.
  const int64_t y = month < 2 ? year - 1 : year;
  const int64_t era = FloorDiv(y, 400);
  const int64_t yearOfEra = y - era * 400;
  const int64_t shiftedMonth = month < 2 ? month + 10 : month - 2;
  const int64_t dayOfYear = (153 * shiftedMonth + 2) / 5;
  const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * kDaysPer400Years + dayOfEra - kDaysFromMarchOfYearZero;
}

void YearAndDayOfYear(int64_t days, int64_t& year, int& dayOfYear) {
  int64_t n = days + kDaysFromYearOne;
  const int64_t cycles400 = n / kDaysPer400Years;
  n -= cycles400 * kDaysPer400Years;
  int64_t cycles100 = n / kDaysPer100Years;
  if (cycles100 == 4) cycles100 = 3;  // the last day of a leap 400th year
  n -= cycles100 * kDaysPer100Years;
  const int64_t cycles4 = n / kDaysPer4Years;
  n -= cycles4 * kDaysPer4Years;
  int64_t years = n / 365;
  if (years == 4) years = 3;  // the last day of a leap year
  n -= years * 365;
  year = 1 + 400 * cycles400 + 100 * cycles100 + 4 * cycles4 + years;
  dayOfYear = static_cast<int>(n);
}

}  // namespace Common
