// Common::TimeFormatIcu and Common::CreateTimeFormat over ICU's date formats.
#include "core/common/time/time_format_icu.h"

#include <unicode/calendar.h>
#include <unicode/datefmt.h>
#include <unicode/fieldpos.h>
#include <unicode/locid.h>
#include <unicode/parsepos.h>
#include <unicode/smpdtfmt.h>
#include <unicode/unistr.h>

#include <climits>

namespace Common {
namespace {

// Turns a style number and a kind into an ICU formatter, and moves dates between DateTime and
// ICU's calendar. CreateTimeFormat chooses the ICU format, evens out the blanks in its pattern and
// wraps it in a TimeFormatIcu. Formatting gets a calendar from MakeCalendar and prints it; parsing
// lets ICU write into a calendar made from the epoch and then passes its fields to DateTime::Set.
// An ICU format that couldn't be created is carried along as null and shows up as a failure of
// Format and Parse.
icu::DateFormat::EStyle IcuStyle(int dateStyle) {
  switch (dateStyle) {
    case 1:
      return icu::DateFormat::kMedium;
    case 2:
      return icu::DateFormat::kLong;
    case 3:
      return icu::DateFormat::kFull;
    default:
      return icu::DateFormat::kShort;
  }
}

// Recent ICU data puts U+202F before AM/PM and U+00A0 in some patterns; the texts stay on plain
// blanks as they always were.
void UsePlainBlanks(icu::UnicodeString& pattern) {
  // The pattern is changed rather than the finished text, so Format and Parse work from the same
  // blanks.
  pattern.findAndReplace(icu::UnicodeString(char16_t{0x202F}), icu::UnicodeString(u' '));
  pattern.findAndReplace(icu::UnicodeString(char16_t{0x00A0}), icu::UnicodeString(u' '));
}

// The date pattern and the medium time pattern joined by one blank; ICU's own date-and-time
// pattern puts a comma between them.
std::unique_ptr<icu::DateFormat> MakeDateAndTime(icu::DateFormat::EStyle style,
                                                 const icu::Locale& locale) {
  std::unique_ptr<icu::DateFormat> date(icu::DateFormat::createDateInstance(style, locale));
  std::unique_ptr<icu::DateFormat> time(
      icu::DateFormat::createTimeInstance(icu::DateFormat::kMedium, locale));
  auto* datePattern = dynamic_cast<icu::SimpleDateFormat*>(date.get());
  auto* timePattern = dynamic_cast<icu::SimpleDateFormat*>(time.get());
  // The casts give null both for a format that couldn't be created and for one without a pattern
  // to read.
  if (!datePattern || !timePattern) {
    return std::unique_ptr<icu::DateFormat>(
        icu::DateFormat::createDateTimeInstance(style, icu::DateFormat::kMedium, locale));
  }
  icu::UnicodeString pattern;
  icu::UnicodeString timeText;
  datePattern->toPattern(pattern);
  timePattern->toPattern(timeText);
  pattern.append(u' ').append(timeText);
  // The date formatter takes over the joined pattern; the time formatter was needed only for its
  // text.
  datePattern->applyPattern(pattern);
  return date;
}

}  // namespace

std::unique_ptr<TimeFormat> CreateTimeFormat(int dateStyle, int kind) {
  // The locale is fixed here; a formatter doesn't follow a later change of the default.
  const icu::Locale& locale = icu::Locale::getDefault();
  const icu::DateFormat::EStyle style = IcuStyle(dateStyle);
  std::unique_ptr<icu::DateFormat> format;
  if (kind == 0) {
    format.reset(icu::DateFormat::createDateInstance(style, locale));
  } else if (kind == 1) {
    format.reset(icu::DateFormat::createTimeInstance(style, locale));
  } else {
    format = MakeDateAndTime(style, locale);
  }
  if (auto* simple = dynamic_cast<icu::SimpleDateFormat*>(format.get())) {
    icu::UnicodeString pattern;
    simple->toPattern(pattern);
    UsePlainBlanks(pattern);
    simple->applyPattern(pattern);
  }
  return std::make_unique<TimeFormatIcu>(std::move(format));
}

TimeFormatIcu::TimeFormatIcu(std::unique_ptr<icu::DateFormat> format)
    : format_(std::move(format)) {}

TimeFormatIcu::~TimeFormatIcu() = default;

uint32_t TimeFormatIcu::Format(const DateTime& value, std::u16string& out) const {
  out.clear();
  if (!value.IsValid() || !format_) return 0;
  std::unique_ptr<icu::Calendar> calendar = MakeCalendar(value);
  if (!calendar) return 0;
  icu::UnicodeString text;
  icu::FieldPosition position(icu::FieldPosition::DONT_CARE);
  format_->format(*calendar, text, position);
  if (text.isBogus()) return 0;
  // The buffer need not end in a null character, so the length goes with it.
  out.assign(text.getBuffer(), static_cast<size_t>(text.length()));
  return static_cast<uint32_t>(out.size());
}

int TimeFormatIcu::Parse(std::u16string_view text, DateTime& out) const {
  // Done first, so that each early return leaves `out` invalid; the call to Set further down keeps
  // the local kind.
  out = DateTime(DateTime::kLocal, DateTime::kInvalidSeconds, 0);
  if (!format_ || text.size() > static_cast<size_t>(INT32_MAX)) return -1;
  // Fields the text leaves out keep the values of the epoch.
  static const DateTime epoch(DateTime::kUtc, 0, 0);
  std::unique_ptr<icu::Calendar> calendar = MakeCalendar(epoch);
  if (!calendar) return -1;
  const icu::UnicodeString source(text.data(), static_cast<int32_t>(text.size()));
  icu::ParsePosition position(0);
  format_->parse(source, *calendar, position);
  // ICU leaves the index at 0 when it can't read the text. Anything after the part it did read is
  // ignored.
  if (position.getIndex() == 0) return -1;

  auto field = [&calendar](UCalendarDateFields which) {
    UErrorCode status = U_ZERO_ERROR;
    const int32_t value = calendar->get(which, status);
    return U_SUCCESS(status) ? value : 0;
  };
  const int second = field(UCAL_SECOND);
  const int minute = field(UCAL_MINUTE);
  const int hour = field(UCAL_HOUR_OF_DAY);
  const int day = field(UCAL_DATE);
  const int month = field(UCAL_MONTH);
  const int year = field(UCAL_YEAR);
  // ICU counts months from 0 and Set from 1, so December arrives as 11 and is passed as 12.
  out.Set(year, month + 1, day, hour, minute, second, 0, -1);
  return out.IsValid() ? 0 : -1;
}

}  // namespace Common
