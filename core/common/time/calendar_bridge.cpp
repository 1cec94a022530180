// The calendar bridge: the process's calendar locale, chosen once, and the calendars made for it.
#include "core/common/time/calendar_bridge.h"

#include <unicode/gregocal.h>
#include <unicode/locid.h>

#include "core/common/assert.h"
#include "core/common/catalogue.h"
#include "core/common/plain_mutex.h"
#include "core/common/time/time_format_icu.h"

namespace Common {
namespace {

constexpr char kSource[] = "core/common/time";

// The choice that all calendars of the process share. `locale` means something only once `chosen`
// is true, and both change together under the mutex.
struct CalendarLocale {
  PlainMutex mutex;
  icu::Locale locale GUARDED_BY(mutex);
  bool chosen GUARDED_BY(mutex) = false;
};

CalendarLocale& GetCalendarLocale() {
  static CalendarLocale state;
  return state;
}

// `status` must come in as a success, because ICU does nothing on an earlier failure. Warnings
// stay in it for the caller to judge; a failure gives null.
std::unique_ptr<icu::Calendar> MakeGregorian(const icu::Locale& locale, UErrorCode& status) {
  std::unique_ptr<icu::Calendar> calendar(new icu::GregorianCalendar(locale, status));
  if (U_FAILURE(status)) calendar.reset();
  return calendar;
}

// Makes the process's first calendar and fixes the locale: ICU's default, or the catalogue's when
// ICU has nothing of its own for the default and knows the catalogue's.
std::unique_ptr<icu::Calendar> ChooseLocale(CalendarLocale& state) REQUIRES(state.mutex) {
  const icu::Locale defaultLocale = icu::Locale::getDefault();
  UErrorCode dErr = U_ZERO_ERROR;
  std::unique_ptr<icu::Calendar> calendar = MakeGregorian(defaultLocale, dErr);
  // The warning means that ICU found only its root data for the default locale, so the calendar
  // works but is not specific to it.
  if (U_FAILURE(dErr) || dErr == U_USING_DEFAULT_WARNING) {
    const icu::Locale catalogueLocale =
        icu::Locale::createFromName(LookupNarrowMessage(Msg::LocaleName));
    if (!(catalogueLocale == defaultLocale)) {
      UErrorCode catalogueErr = U_ZERO_ERROR;
      std::unique_ptr<icu::Calendar> other = MakeGregorian(catalogueLocale, catalogueErr);
      // A usable default gives way only to a catalogue locale that ICU took without any warning;
      // after a failed default, a warning is good enough.
      if (catalogueErr == U_ZERO_ERROR || (U_FAILURE(dErr) && U_SUCCESS(catalogueErr))) {
        state.locale = catalogueLocale;
        state.chosen = true;
        return other;
      }
    }
  }
  state.locale = defaultLocale;
  state.chosen = true;
  Verify(U_SUCCESS(dErr), "U_SUCCESS(dErr)", kSource, __LINE__);
  return calendar;
}

}  // namespace

std::unique_ptr<icu::Calendar> TimeFormatIcu::MakeCalendar(const DateTime& value) {
  CalendarLocale& state = GetCalendarLocale();
  std::unique_ptr<icu::Calendar> calendar;
  {
    // Held over the choice as well as the creation, so that two first callers cannot both choose.
    // The fields are set after it, since the new calendar is still this call's alone.
    PlainLock lock(state.mutex);
    if (state.chosen) {
      UErrorCode dErr = U_ZERO_ERROR;
      calendar = MakeGregorian(state.locale, dErr);
      Verify(U_SUCCESS(dErr), "U_SUCCESS(dErr)", kSource, __LINE__);
    } else {
      calendar = ChooseLocale(state);
    }
  }
  if (calendar) SetCalendarFields(*calendar, value);
  return calendar;
}

void SetCalendarFields(icu::Calendar& calendar, const DateTime& value) {
  calendar.set(UCAL_YEAR, value.GetYear());
  // ICU counts months from 0, so December goes in as 11. Fields not set here, such as the
  // milliseconds, keep what the calendar held.
  calendar.set(UCAL_MONTH, value.GetMonth() - 1);
  calendar.set(UCAL_DATE, value.GetDay());
  calendar.set(UCAL_HOUR_OF_DAY, value.GetHour());
  calendar.set(UCAL_MINUTE, value.GetMinute());
  calendar.set(UCAL_SECOND, value.GetSecond());
}

}  // namespace Common
