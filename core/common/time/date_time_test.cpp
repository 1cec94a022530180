// Tests of Common::DateTime: the valid range, the carries of the adders and Set, normalization.
#include "core/common/time/date_time.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/common/assert.h"

namespace Common {
namespace {

// Exercises DateTime largely through tables: each row builds a value, applies one adder or one
// Set, and compares seconds, nanoseconds and kind with the expected ones. The tables run in UTC,
// so the machine's time zone doesn't matter there; the zone test sets TZ for itself through
// ScopedTimeZone. The assertion test puts its own hook in place of the current one and collects
// the reports. The base values are the seconds of 1 January and 1 March 2000, 60 days apart
// because of that year's leap day.
constexpr int64_t k2000Jan1 = 946684800;
constexpr int64_t k2000Mar1 = 951868800;
constexpr int64_t kDay = 86400;

struct Fields {
  int year, month, day, hour, minute, second;
};

// ASSERT_TRUE leaves only this helper when the value is invalid, which spares the getters'
// assertion reports; the calling test goes on.
void ExpectFields(const DateTime& value, const Fields& expected) {
  ASSERT_TRUE(value.IsValid());
  EXPECT_EQ(value.GetYear(), expected.year);
  EXPECT_EQ(value.GetMonth(), expected.month);
  EXPECT_EQ(value.GetDay(), expected.day);
  EXPECT_EQ(value.GetHour(), expected.hour);
  EXPECT_EQ(value.GetMinute(), expected.minute);
  EXPECT_EQ(value.GetSecond(), expected.second);
}

void ExpectInvalid(const DateTime& value, int32_t kind) {
  EXPECT_FALSE(value.IsValid());
  EXPECT_EQ(value.GetEpochSeconds(), DateTime::kInvalidSeconds);
  EXPECT_EQ(value.GetNanoseconds(), 0u);
  EXPECT_EQ(value.GetKind(), kind);
}

// Sets TZ for one test and puts the earlier value back.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) {
    // The old value is copied before setenv, which may overwrite the storage getenv points to.
    // hadOld_ tells an unset TZ from an empty one.
    if (const char* old = getenv("TZ")) old_ = old, hadOld_ = true;
    setenv("TZ", zone, 1);
    // localtime_r need not look at TZ again by itself, so tzset makes the change take effect.
    tzset();
  }
  ~ScopedTimeZone() {
    if (hadOld_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::string old_;
  bool hadOld_ = false;
};

TEST(DateTimeTest, ValidRangeEdges) {
  ExpectFields(DateTime(DateTime::kUtc, -11644473600, 0), {1601, 1, 1, 0, 0, 0});
  ExpectFields(DateTime(DateTime::kUtc, 922337189107199, 0), {29229671, 12, 31, 23, 59, 59});
  // One second outside either end, then the extremes of the type; INT64_MIN is also
  // kInvalidSeconds. The 5 nanoseconds show that an invalid value drops them.
  for (int64_t seconds : {int64_t{-11644473601}, int64_t{922337189107200}, INT64_MIN, INT64_MAX}) {
    SCOPED_TRACE(seconds);
    ExpectInvalid(DateTime(DateTime::kUtc, seconds, 5), DateTime::kUtc);
    ExpectInvalid(DateTime(DateTime::kLocal, seconds, 5), DateTime::kLocal);
  }
  // Whole seconds handed in as nanoseconds count towards the range.
  ExpectInvalid(DateTime(DateTime::kUtc, 922337189107199, 1000000000), DateTime::kUtc);
  // 2500000000 fits in 32 unsigned bits and holds two whole seconds, so 10 becomes 12 and half a
  // second remains.
  const DateTime carried(DateTime::kUtc, 10, 2500000000u);
  EXPECT_EQ(carried.GetEpochSeconds(), 12);
  EXPECT_EQ(carried.GetNanoseconds(), 500000000u);

  EXPECT_EQ(DateTime::MinValue.GetEpochSeconds(), -11644473600);
  EXPECT_EQ(DateTime::MinValue.GetNanoseconds(), 0u);
  EXPECT_EQ(DateTime::MaxValue.GetEpochSeconds(), 922337189107199);
  EXPECT_EQ(DateTime::MaxValue.GetNanoseconds(), 999999999u);
  EXPECT_EQ(DateTime::MaxValue.GetKind(), DateTime::kUtc);
}

enum class Adder { kNanoseconds, kSeconds, kMinutes, kHours, kDays };

struct AddCase {
  const char* name;
  int64_t startSeconds;
  uint32_t startNanoseconds;
  Adder adder;
  int64_t amount;
  int64_t seconds;  // kInvalidSeconds: the result is invalid
  uint32_t nanoseconds;
};

void Apply(DateTime& value, Adder adder, int64_t amount) {
  switch (adder) {
    case Adder::kNanoseconds:
      return value.AddNanoseconds(amount);
    case Adder::kSeconds:
      return value.AddSeconds(amount);
    case Adder::kMinutes:
      return value.AddMinutes(amount);
    case Adder::kHours:
      return value.AddHours(amount);
    case Adder::kDays:
      return value.AddDays(amount);
  }
}

TEST(DateTimeTest, AddersCarryBothWays) {
  // Taking 3000000000 days, about 259 trillion seconds, away from this start still leaves a valid
  // date; from 2000 it would not.
  const int64_t far = 900000000000000;  // in the year 28521834
  // In the first row 600000000 plus the remainder 500000000 passes one second, so the carry is 1 +
  // 1 = 2 and 100000000 is left. INT64_MIN nanoseconds is -9223372037 seconds plus 145224192
  // nanoseconds, as the division rounds down. The largest and smallest amounts must end invalid
  // without a sum overflowing on the way.
  const AddCase cases[] = {
      {"one and a half seconds", k2000Jan1, 600000000, Adder::kNanoseconds, 1500000000,
       k2000Jan1 + 2, 100000000},
      {"one nanosecond back", k2000Jan1, 0, Adder::kNanoseconds, -1, k2000Jan1 - 1, 999999999},
      {"nanoseconds without carry", k2000Jan1, 5, Adder::kNanoseconds, 7, k2000Jan1, 12},
      {"most negative nanoseconds", k2000Jan1, 0, Adder::kNanoseconds, INT64_MIN,
       k2000Jan1 - 9223372037, 145224192},
      {"into the leap day", k2000Mar1, 0, Adder::kSeconds, -1, k2000Mar1 - 1, 0},
      {"minutes back over an hour", k2000Jan1, 0, Adder::kMinutes, -61, k2000Jan1 - 61 * 60, 0},
      {"hours over a day", k2000Jan1, 0, Adder::kHours, 25, k2000Jan1 + 25 * 3600, 0},
      {"a leap year back", k2000Mar1, 0, Adder::kDays, -366, k2000Mar1 - 366 * kDay, 0},
      {"days beyond 32 bits", k2000Jan1, 0, Adder::kDays, 3000000000, k2000Jan1 + 3000000000 * kDay,
       0},
      {"days beyond 32 bits back", far, 0, Adder::kDays, -3000000000, far - 3000000000 * kDay, 0},
      {"seconds in large amounts", k2000Jan1, 0, Adder::kSeconds, 400000000000000,
       k2000Jan1 + 400000000000000, 0},
      {"past the last second", 922337189107199, 0, Adder::kSeconds, 1, DateTime::kInvalidSeconds,
       0},
      {"before the first second", -11644473600, 0, Adder::kNanoseconds, -1,
       DateTime::kInvalidSeconds, 0},
      {"most days", k2000Jan1, 0, Adder::kDays, INT64_MAX, DateTime::kInvalidSeconds, 0},
      {"least days", k2000Jan1, 0, Adder::kDays, INT64_MIN, DateTime::kInvalidSeconds, 0},
      {"least hours", k2000Jan1, 0, Adder::kHours, INT64_MIN, DateTime::kInvalidSeconds, 0},
  };
  for (const AddCase& c : cases) {
    SCOPED_TRACE(c.name);
    DateTime value(DateTime::kUtc, c.startSeconds, c.startNanoseconds);
    Apply(value, c.adder, c.amount);
    EXPECT_EQ(value.GetEpochSeconds(), c.seconds);
    EXPECT_EQ(value.GetNanoseconds(), c.nanoseconds);
    EXPECT_EQ(value.GetKind(), DateTime::kUtc);
    if (value.IsValid()) {
      // The fields agree with a fresh conversion of the seconds.
      const DateTime fresh(DateTime::kUtc, c.seconds, 0);
      ExpectFields(value, {fresh.GetYear(), fresh.GetMonth(), fresh.GetDay(), fresh.GetHour(),
                           fresh.GetMinute(), fresh.GetSecond()});
    }
  }

  // The table compares fields with another conversion by the same class; here the leap day is
  // spelled out.
  DateTime leap(DateTime::kUtc, k2000Mar1, 0);
  leap.AddSeconds(-1);
  ExpectFields(leap, {2000, 2, 29, 23, 59, 59});
}

TEST(DateTimeTest, InvalidValuesStayInvalid) {
  DateTime value(DateTime::kLocal, DateTime::kInvalidSeconds, 0);
  value.AddSeconds(1);
  value.AddDays(3000000000);
  value.Normalize();
  ExpectInvalid(value, DateTime::kLocal);
  value.Set(2000, 1, 1, 0, 0, 0, 0, -1);  // Set gives it every field anew
  EXPECT_TRUE(value.IsValid());
}

struct SetCase {
  const char* name;
  int year, month, day, hour, minute, second;
  int64_t nanoseconds;
  int64_t expectedSeconds;  // kInvalidSeconds: the result is invalid
  uint32_t expectedNanoseconds;
};

TEST(DateTimeTest, SetNormalizesBothWays) {
  // Fields out of range carry into the larger ones: minute -1441 is one day and one minute back
  // from 2 March, so 29 February 23:59. The last three rows fail at different points: the first
  // when Set computes the year, the next in the range check on the seconds, the last because the
  // day pushes the year beyond int and the day count beyond kMaxDays.
  const SetCase cases[] = {
      {"month 13", 1999, 13, 1, 0, 0, 0, 0, k2000Jan1, 0},
      {"month 0", 2000, 0, 1, 0, 0, 0, 0, k2000Jan1 - 31 * kDay, 0},
      {"month -11", 2001, -11, 1, 0, 0, 0, 0, k2000Jan1, 0},
      {"second 60", 1999, 12, 31, 23, 59, 60, 0, k2000Jan1, 0},
      {"second -1", 2000, 1, 1, 0, 0, -1, 0, k2000Jan1 - 1, 0},
      {"day 0", 2000, 3, 0, 0, 0, 0, 0, k2000Mar1 - kDay, 0},
      {"hour 48", 2000, 2, 28, 48, 0, 0, 0, k2000Mar1, 0},
      {"minute -1441", 2000, 3, 2, 0, -1441, 0, 0, k2000Mar1 - 60, 0},
      {"nanoseconds carry", 1999, 12, 31, 23, 59, 59, 1000000001, k2000Jan1, 1},
      {"negative nanoseconds", 2000, 1, 1, 0, 0, 0, -1, k2000Jan1 - 1, 999999999},
      {"largest day", 2000, 1, INT_MAX, 0, 0, 0, 0, k2000Jan1 + (int64_t{INT_MAX} - 1) * kDay, 0},
      {"before 1601", 1600, 12, 31, 23, 59, 59, 0, DateTime::kInvalidSeconds, 0},
      {"year beyond 32 bits", INT_MIN, 0, 1, 0, 0, 0, 0, DateTime::kInvalidSeconds, 0},
      {"year far beyond the range", INT_MAX - 1900, 1, 1, 0, 0, 0, 0, DateTime::kInvalidSeconds, 0},
      {"days beyond what the system library reaches", INT_MAX - 1900, 12, INT_MAX, 0, 0, 0, 0,
       DateTime::kInvalidSeconds, 0},
  };
  for (const SetCase& c : cases) {
    SCOPED_TRACE(c.name);
    DateTime value(DateTime::kUtc, 0, 0);
    value.Set(c.year, c.month, c.day, c.hour, c.minute, c.second, c.nanoseconds, -1);
    EXPECT_EQ(value.GetEpochSeconds(), c.expectedSeconds);
    EXPECT_EQ(value.GetNanoseconds(), c.expectedNanoseconds);
    EXPECT_EQ(value.GetKind(), DateTime::kUtc);
  }

  // The table doesn't look at the calendar fields; this shows that they are rewritten too.
  DateTime value(DateTime::kUtc, 0, 0);
  value.Set(1999, 13, 1, 0, 0, 0, 0, -1);
  ExpectFields(value, {2000, 1, 1, 0, 0, 0});
}

TEST(DateTimeTest, LocalTimeFollowsTheZone) {
  ScopedTimeZone zone("Europe/Berlin");
  // 2024-07-01 12:00:00 UTC is 14:00 summer time; 2024-01-01 12:00:00 UTC is 13:00.
  const DateTime summer(DateTime::kLocal, 1719835200, 0);
  ExpectFields(summer, {2024, 7, 1, 14, 0, 0});
  const DateTime winter(DateTime::kLocal, 1704110400, 0);
  ExpectFields(winter, {2024, 1, 1, 13, 0, 0});

  DateTime value(DateTime::kLocal, 0, 0);
  value.Set(2024, 7, 1, 14, 0, 0, 0, -1);
  EXPECT_EQ(value.GetEpochSeconds(), 1719835200);
  value.AddHours(-4392);  // 183 days back, across the change to summer time
  // The July flag is kept as the hint, so 2023-12-31 14:00 is read as summer time, which is 12:00
  // UTC; mktime then rewrites the fields to 13:00 winter time. That way hours are elapsed hours,
  // and exactly 4392 of them separate the two values.
  EXPECT_EQ(value.GetEpochSeconds(), 1719835200 - 4392 * 3600);
  value.Normalize();
  EXPECT_EQ(value.GetEpochSeconds(), 1719835200 - 4392 * 3600);
  // The first valid second, shown in the zone's local mean time of 1601.
  const DateTime first(DateTime::kLocal, DateTime::kMinSeconds, 0);
  ExpectFields(first, {1601, 1, 1, 0, 53, 28});
}

// CaptureReport has no parameter for the test's vector, so it reaches it through this pointer,
// which is set only while the test runs.
std::vector<std::string>* gReports = nullptr;
void CaptureReport(int, uint32_t, uint32_t, const char* text) { gReports->push_back(text); }

TEST(DateTimeTest, FieldsOfAnInvalidValueAreAnAssertion) {
  std::vector<std::string> reports;
  gReports = &reports;
  const AssertEventHookFunction saved = AssertEventHook;
  // Use only EXPECT checks between here and the restore: an early return would leave the hook with
  // a pointer to a dead vector.
  AssertEventHook = CaptureReport;
  const DateTime invalid(DateTime::kUtc, DateTime::kInvalidSeconds, 0);
  EXPECT_EQ(invalid.GetYear(), 1900);
  EXPECT_EQ(invalid.GetMonth(), 1);
  EXPECT_EQ(invalid.GetSecond(), 0);
  AssertEventHook = saved;
  gReports = nullptr;
  int failures = 0;
  // Counts the reports that start with this text, one for each getter called above; the line
  // number after it is left open.
  for (const std::string& report : reports) {
    if (report.find("Assertion failed: IsValid(), file core/common/time, line") == 0) ++failures;
  }
  EXPECT_EQ(failures, 3);
}

TEST(DateTimeTest, NowIsLocalToTheMillisecond) {
  // The current time has no fixed expected value, so it must lie between two readings of the
  // clock.
  const int64_t before = time(nullptr);
  const DateTime now = DateTime::Now();
  const int64_t after = time(nullptr);
  ASSERT_TRUE(now.IsValid());
  EXPECT_EQ(now.GetKind(), DateTime::kLocal);
  EXPECT_GE(now.GetEpochSeconds(), before);
  EXPECT_LE(now.GetEpochSeconds(), after);
  EXPECT_EQ(now.GetNanoseconds() % 1000000, 0u);
}

}  // namespace
}  // namespace Common
