// The ICU implementation of Common::TimeFormat.
#pragma once

#include <unicode/uversion.h>

#include <memory>

#include "core/common/time/time_format.h"

U_NAMESPACE_BEGIN
class Calendar;
class DateFormat;
U_NAMESPACE_END

namespace Common {

// Formats and parses through one ICU date format, which it owns.
class TimeFormatIcu final : public TimeFormat {
 public:
  // Takes over `format`; null leaves a formatter that formats and parses nothing.
  explicit TimeFormatIcu(std::unique_ptr<icu::DateFormat> format);
  ~TimeFormatIcu() override;

  uint32_t Format(const DateTime& value, std::u16string& out) const override;
  int Parse(std::u16string_view text, DateTime& out) const override;

  // A new Gregorian calendar of the process's calendar locale holding the calendar fields of
  // `value` (which must be valid); null when ICU made none. The first call of the process
  // chooses the locale. Any thread.
  static std::unique_ptr<icu::Calendar> MakeCalendar(const DateTime& value);

 private:
  std::unique_ptr<icu::DateFormat> format_;
};

}  // namespace Common
