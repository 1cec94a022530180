// Moving a Common::DateTime's calendar fields into an ICU calendar.
#pragma once

#include <unicode/calendar.h>

#include "core/common/time/date_time.h"

namespace Common {

// Sets YEAR, MONTH, DATE, HOUR_OF_DAY, MINUTE and SECOND of `calendar` from the fields of the
// valid `value`.
void SetCalendarFields(icu::Calendar& calendar, const DateTime& value);

}  // namespace Common
