// A point in time held both as seconds and nanoseconds since 1970-01-01 00:00:00 UTC and as
// broken-down calendar fields in local time or in UTC.
#pragma once

#include <cstdint>
#include <ctime>

namespace Common {

// A plain value: copy it freely. One object is used by one thread at a time; the conversions
// themselves may run on any thread.
class DateTime {
 public:
  // Kinds: 1 is local time; any other value is UTC, 2 being the one used.
  static constexpr int32_t kLocal = 1;
  static constexpr int32_t kUtc = 2;
  // The seconds of an invalid value.
  static constexpr int64_t kInvalidSeconds = INT64_MIN;
  // The valid range: 1601-01-01 00:00:00 UTC to 29229671-12-31 23:59:59 UTC.
  static constexpr int64_t kMinSeconds = -11644473600;
  static constexpr int64_t kMaxSeconds = 922337189107199;

  // Fills the calendar fields for `seconds` in the kind's time; out of range, or when the system
  // library cannot convert, the value is invalid. Whole seconds in `nanoseconds` are carried into
  // `seconds`.
  DateTime(int32_t kind, int64_t seconds, uint32_t nanoseconds);

  // The current local time to the millisecond.
  static DateTime Now();

  // UTC 1601-01-01 00:00:00.000000000 and the last representable nanosecond.
  static const DateTime MinValue;
  static const DateTime MaxValue;

  bool IsValid() const { return seconds_ != kInvalidSeconds; }
  int32_t GetKind() const { return kind_; }
  // Seconds since 1970-01-01 00:00:00 UTC (kInvalidSeconds for an invalid value).
  int64_t GetEpochSeconds() const { return seconds_; }
  uint32_t GetNanoseconds() const { return nanoseconds_; }

  // The calendar fields in the value's kind: month 1 to 12, the full year. On an invalid value
  // they report an assertion failure and return what is stored.
  int GetSecond() const;
  int GetMinute() const;
  int GetHour() const;
  int GetDay() const;
  int GetMonth() const;
  int GetYear() const;

  // Sets every field, keeping the kind. Month 13 is January of the next year, 0 December of the
  // year before; fields out of their range carry. `dstHint` becomes the daylight-saving flag (-1
  // lets the system library decide). A year beyond 32 bits makes the value invalid.
  void Set(int year, int month, int day, int hour, int minute, int second, int64_t nanoseconds,
           int dstHint);

  // Add an amount, carrying into the larger fields for negative amounts too, then normalize.
  // An invalid value stays invalid; one that leaves the valid range becomes invalid.
  void AddNanoseconds(int64_t amount);
  void AddSeconds(int64_t amount);
  void AddMinutes(int64_t amount);
  void AddHours(int64_t amount);
  void AddDays(int64_t amount);

  // Recomputes the seconds from the calendar fields and brings the fields into their ranges,
  // keeping the current daylight-saving flag as the hint. An invalid value stays invalid.
  void Normalize();

 private:
  void MakeInvalid();
  // The carries of the adders and Set, also on fields not yet normalized.
  void CarryNanoseconds(int64_t amount);
  void CarrySeconds(int64_t amount);
  void CarryMinutes(int64_t amount);
  void CarryHours(int64_t amount);
  void CarryDays(int64_t amount);
  void NormalizeFields();
  // The calendar arithmetic for when the system library gives up; false when the date lies
  // outside the range the arithmetic covers.
  bool NormalizeByArithmetic(int64_t extraDays);
  // The seconds of the fields by mktime or timegm, which also normalize them.
  bool ComputeSeconds(int64_t& seconds);

  tm tm_;
  int64_t seconds_;
  uint32_t nanoseconds_;
  int32_t kind_;
};

}  // namespace Common
