// Localized text of a date and time, and reading it back.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/common/time/date_time.h"

namespace Common {

// A formatter of one locale's pattern. One thread at a time per object.
class TimeFormat {
 public:
  // Replaces `out` with the text of `value` and returns its length; 0 and an empty `out` when
  // the value is invalid or nothing could be formatted.
  virtual uint32_t Format(const DateTime& value, std::u16string& out) const = 0;
  // Reads `text` from its start into `out` as local time; fields the text leaves out keep those
  // of 1970-01-01 00:00:00. 0 when `out` is a valid date, -1 otherwise (`out` then invalid).
  virtual int Parse(std::u16string_view text, DateTime& out) const = 0;
  virtual ~TimeFormat() = default;
};

// A new formatter for the default locale. `dateStyle`: 1 medium, 2 long, 3 full, any other short.
// `kind`: 0 the date alone, 1 the time alone in that style, any other the date in that style and
// the time in the medium style, joined by a blank. Any thread.
std::unique_ptr<TimeFormat> CreateTimeFormat(int dateStyle, int kind);

}  // namespace Common
