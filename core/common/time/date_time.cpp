// Common::DateTime: conversions through the system library, with calendar arithmetic where it
// gives up.
#include "core/common/time/date_time.h"

#include <sys/time.h>

#include <climits>

#include "core/common/assert.h"
#include "core/common/time/civil_days.h"

namespace Common {
namespace {

// Keeps two views of one instant in step: a count of seconds and a broken-down tm. The constructor
// goes from seconds to fields; Set and the adders go the other way, changing fields first and then
// passing through NormalizeFields, which recomputes the seconds. An adder starts at its own unit
// and carries into larger ones while something is left to carry. When mktime or timegm refuses the
// fields, NormalizeByArithmetic rewrites them and the conversion is tried again. A result that
// can't be converted or leaves the range ends in MakeInvalid.
constexpr char kSource[] = "core/common/time";

constexpr int64_t kNanosecondsPerSecond = 1000000000;
// The day counts from 1970-01-01 that the calendar arithmetic accepts: 1600-12-31 (so that
// local times west of UTC still reach the first valid second) to 29229672-01-01.
constexpr int64_t kMinDays = -134775;
constexpr int64_t kMaxDays = 10675198948;

bool InRange(int64_t seconds) {
  return seconds >= DateTime::kMinSeconds && seconds <= DateTime::kMaxSeconds;
}

}  // namespace

const DateTime DateTime::MinValue(DateTime::kUtc, DateTime::kMinSeconds, 0);
const DateTime DateTime::MaxValue(DateTime::kUtc, DateTime::kMaxSeconds, 999999999);

DateTime::DateTime(int32_t kind, int64_t seconds, uint32_t nanoseconds)
    : tm_{}, seconds_(seconds), nanoseconds_(nanoseconds % kNanosecondsPerSecond), kind_(kind) {
  // At most 4 seconds can come from a 32-bit nanosecond count; the overflow check matters for
  // seconds near INT64_MAX. kInvalidSeconds also lies outside the range, so passing it is a way to
  // build an invalid value.
  if (__builtin_add_overflow(seconds_, nanoseconds / kNanosecondsPerSecond, &seconds_) ||
      !InRange(seconds_)) {
    MakeInvalid();
    return;
  }
  const time_t time = seconds_;
  const tm* converted = kind_ == kLocal ? localtime_r(&time, &tm_) : gmtime_r(&time, &tm_);
  if (!converted) MakeInvalid();
}

DateTime DateTime::Now() {
  int64_t seconds;
  int64_t milliseconds = 0;
  timeval now;
  if (gettimeofday(&now, nullptr) == 0) {
    seconds = now.tv_sec;
    milliseconds = now.tv_usec / 1000;
  } else {
    const time_t fallback = time(nullptr);
    seconds = fallback == static_cast<time_t>(-1) ? kInvalidSeconds : fallback;
  }
  return DateTime(kLocal, seconds, static_cast<uint32_t>(milliseconds * 1000000));
}

int DateTime::GetSecond() const {
  Verify(IsValid(), "IsValid()", kSource, __LINE__);
  return tm_.tm_sec;
}

int DateTime::GetMinute() const {
  Verify(IsValid(), "IsValid()", kSource, __LINE__);
  return tm_.tm_min;
}

int DateTime::GetHour() const {
  Verify(IsValid(), "IsValid()", kSource, __LINE__);
  return tm_.tm_hour;
}

int DateTime::GetDay() const {
  Verify(IsValid(), "IsValid()", kSource, __LINE__);
  return tm_.tm_mday;
}

int DateTime::GetMonth() const {
  Verify(IsValid(), "IsValid()", kSource, __LINE__);
  return tm_.tm_mon + 1;
}

int DateTime::GetYear() const {
  Verify(IsValid(), "IsValid()", kSource, __LINE__);
  return tm_.tm_year + 1900;
}

void DateTime::Set(int year, int month, int day, int hour, int minute, int second,
                   int64_t nanoseconds, int dstHint) {
  const int64_t monthIndex = static_cast<int64_t>(month) - 1;
  // Floor division keeps months below 1 right: month -11 gives index -12, so one year back and
  // tm_mon 0, while month 0 gives index -1, one year back and tm_mon 11.
  const int64_t tmYear = static_cast<int64_t>(year) - 1900 + FloorDiv(monthIndex, 12);
  if (tmYear < INT_MIN || tmYear > INT_MAX) {
    MakeInvalid();
    return;
  }
  tm_ = tm{};
  tm_.tm_year = static_cast<int>(tmYear);
  tm_.tm_mon = static_cast<int>(FloorMod(monthIndex, 12));
  tm_.tm_mday = day;
  tm_.tm_hour = hour;
  tm_.tm_min = minute;
  tm_.tm_sec = second;
  tm_.tm_isdst = dstHint;
  // Cleared first because CarryNanoseconds adds to what is stored. The carries end in new seconds
  // or in MakeInvalid, so the old seconds_ doesn't survive.
  nanoseconds_ = 0;
  CarryNanoseconds(nanoseconds);
}

void DateTime::AddNanoseconds(int64_t amount) {
  // Without the check the zeroed fields would count as 1899-12-31, and an invalid value would turn
  // valid.
  if (IsValid()) CarryNanoseconds(amount);
}

void DateTime::AddSeconds(int64_t amount) {
  if (IsValid()) CarrySeconds(amount);
}

void DateTime::AddMinutes(int64_t amount) {
  if (IsValid()) CarryMinutes(amount);
}

void DateTime::AddHours(int64_t amount) {
  if (IsValid()) CarryHours(amount);
}

void DateTime::AddDays(int64_t amount) {
  if (IsValid()) CarryDays(amount);
}

void DateTime::Normalize() {
  // The fields of an invalid value are zeros, not a date.
  if (IsValid()) NormalizeFields();
}

void DateTime::MakeInvalid() {
  // kind_ stays, so a later Set still works in the same kind.
  tm_ = tm{};
  seconds_ = kInvalidSeconds;
  nanoseconds_ = 0;
}

// Each carry splits the amount first, so that no sum can overflow.
void DateTime::CarryNanoseconds(int64_t amount) {
  int64_t carry = FloorDiv(amount, kNanosecondsPerSecond);
  int64_t sum = nanoseconds_ + FloorMod(amount, kNanosecondsPerSecond);
  if (sum >= kNanosecondsPerSecond) {
    sum -= kNanosecondsPerSecond;
    ++carry;
  }
  nanoseconds_ = static_cast<uint32_t>(sum);
  if (carry != 0) {
    CarrySeconds(carry);
  } else {
    NormalizeFields();
  }
}

void DateTime::CarrySeconds(int64_t amount) {
  // Set can leave tm_sec far outside 0 to 59, hence the second floor division. Adding 61 to second
  // 59 gives sum 60, carry 1 + 1 = 2 and second 0.
  const int64_t sum = tm_.tm_sec + FloorMod(amount, 60);
  const int64_t carry = FloorDiv(amount, 60) + FloorDiv(sum, 60);
  tm_.tm_sec = static_cast<int>(FloorMod(sum, 60));
  if (carry != 0) {
    CarryMinutes(carry);
  } else {
    NormalizeFields();
  }
}

void DateTime::CarryMinutes(int64_t amount) {
  // Adding -61 at 00:00 gives minute 59 and carry -2, which CarryHours turns into hour 22 and one
  // day back.
  const int64_t sum = tm_.tm_min + FloorMod(amount, 60);
  const int64_t carry = FloorDiv(amount, 60) + FloorDiv(sum, 60);
  tm_.tm_min = static_cast<int>(FloorMod(sum, 60));
  if (carry != 0) {
    CarryHours(carry);
  } else {
    NormalizeFields();
  }
}

void DateTime::CarryHours(int64_t amount) {
  const int64_t sum = tm_.tm_hour + FloorMod(amount, 24);
  const int64_t carry = FloorDiv(amount, 24) + FloorDiv(sum, 24);
  tm_.tm_hour = static_cast<int>(FloorMod(sum, 24));
  if (carry != 0) {
    CarryDays(carry);
  } else {
    NormalizeFields();
  }
}

void DateTime::CarryDays(int64_t amount) {
  int64_t day;
  // tm_mday takes the sum as it is, to be brought into the month by NormalizeFields. A sum beyond
  // int, such as 1 + 3000000000, goes through the day count with tm_mday left unchanged, so the
  // amount isn't counted twice.
  if (!__builtin_add_overflow(static_cast<int64_t>(tm_.tm_mday), amount, &day) && day >= INT_MIN &&
      day <= INT_MAX) {
    tm_.tm_mday = static_cast<int>(day);
  } else if (!NormalizeByArithmetic(amount)) {
    MakeInvalid();
    return;
  }
  NormalizeFields();
}

void DateTime::NormalizeFields() {
  tm_.tm_wday = -1;
  tm_.tm_yday = -1;
  int64_t seconds = kInvalidSeconds;
  bool done = ComputeSeconds(seconds);
  if (!done) done = NormalizeByArithmetic(0) && ComputeSeconds(seconds);
  if (!done || !InRange(seconds)) {
    MakeInvalid();
    return;
  }
  seconds_ = seconds;
}

bool DateTime::NormalizeByArithmetic(int64_t extraDays) {
  int64_t second = tm_.tm_sec;
  int64_t minute = tm_.tm_min + FloorDiv(second, 60);
  second = FloorMod(second, 60);
  int64_t hour = tm_.tm_hour + FloorDiv(minute, 60);
  minute = FloorMod(minute, 60);
  const int64_t dayCarry = FloorDiv(hour, 24);
  hour = FloorMod(hour, 24);

  if (!Verify(tm_.tm_mon >= 0 && tm_.tm_mon < 12, "tm.tm_mon >= 0 && tm.tm_mon < 12", kSource,
              __LINE__)) {
    return false;
  }
  int64_t days = DaysToMonthStart(tm_.tm_year + int64_t{1900}, tm_.tm_mon) +
                 (tm_.tm_mday - int64_t{1}) + dayCarry;
  // The lower bound keeps YearAndDayOfYear within the dates it accepts, and the upper one keeps
  // the year within int for tm_year.
  if (__builtin_add_overflow(days, extraDays, &days) || days < kMinDays || days > kMaxDays) {
    return false;
  }
  int64_t year;
  int dayOfYear;
  YearAndDayOfYear(days, year, dayOfYear);

  tm crtTm = tm_;
  crtTm.tm_year = static_cast<int>(year - 1900);
  crtTm.tm_mon = 0;
  // The day of the year is stored as a day in January: 1 March 2000 is day 60 and becomes January
  // 61, which mktime or timegm resolves to the real month.
  crtTm.tm_mday = dayOfYear + 1;
  crtTm.tm_yday = dayOfYear;
  crtTm.tm_wday = -1;
  crtTm.tm_hour = static_cast<int>(hour);
  crtTm.tm_min = static_cast<int>(minute);
  crtTm.tm_sec = static_cast<int>(second);
  Verify(!crtTm.tm_mon && crtTm.tm_mday == crtTm.tm_yday + 1,
         "!crtTm.tm_mon && crtTm.tm_mday == crtTm.tm_yday + 1", kSource, __LINE__);
  tm_ = crtTm;
  return true;
}

bool DateTime::ComputeSeconds(int64_t& seconds) {
  // Works on a copy, so after a failure tm_ still holds the fields that NormalizeByArithmetic
  // needs.
  tm fields = tm_;
  fields.tm_wday = -1;
  const time_t result = kind_ == kLocal ? mktime(&fields) : timegm(&fields);
  // -1 is also the real second before the epoch; the filled weekday tells the two apart.
  if (result == static_cast<time_t>(-1) && fields.tm_wday == -1) return false;
  tm_ = fields;
  seconds = result;
  return true;
}

}  // namespace Common
