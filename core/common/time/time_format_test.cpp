// Tests of the ICU time formats: the texts of the styles, parsing them back, the failures.
#include "core/common/time/time_format.h"

#include <gtest/gtest.h>
#include <unicode/datefmt.h>
#include <unicode/locid.h>

#include <cstdlib>
#include <ctime>

#include "core/common/time/time_format_icu.h"

namespace Common {
namespace {

// 2026-12-18 11:04:46 UTC.
constexpr int64_t kPinned = 1797591886;

// Every test here runs in UTC with ICU's default locale en_US, set before ICU first looks.
class EnUsInUtc : public testing::Environment {
 public:
  // The environment's SetUp runs once, before the first test. The zone has to be set and read by
  // tzset first, since the expected texts and the local-kind results hold only in UTC.
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale::setDefault(icu::Locale("en_US"), status);
    // U_SUCCESS also accepts ICU's warning codes, which are negative; only a real error stops
    // here.
    ASSERT_TRUE(U_SUCCESS(status));
  }
};
// A static initializer registers the environment before the tests are run. GoogleTest takes
// ownership of the object, so it must not be deleted here.
testing::Environment* const kEnvironment = testing::AddGlobalTestEnvironment(new EnUsInUtc);

TEST(TimeFormatTest, ListingTextIsShortDateAndMediumTime) {
  std::unique_ptr<TimeFormat> format = CreateTimeFormat(0, 2);
  std::u16string text;
  // The returned length counts UTF-16 units without a terminator: 8 for the date, 1 space and 11
  // for the time make 20.
  EXPECT_EQ(format->Format(DateTime(DateTime::kLocal, kPinned, 0), text), 20u);
  EXPECT_EQ(text, u"12/18/26 11:04:46 AM");
}

// One style and kind pair with its expected text. Kind 0 gives the date alone, 1 the time alone,
// and the other kinds listed, 5 and -1, give both. The styles 7 and -1 lie outside 0 to 3 and are
// expected to give the short date.
struct StyleCase {
  int dateStyle;
  int kind;
  const char16_t* text;
};

TEST(TimeFormatTest, StylesAndKinds) {
  const StyleCase cases[] = {
      {0, 0, u"12/18/26"},
      {1, 0, u"Dec 18, 2026"},
      {2, 0, u"December 18, 2026"},
      {3, 0, u"Friday, December 18, 2026"},
      {7, 0, u"12/18/26"},
      {0, 1, u"11:04 AM"},
      {1, 1, u"11:04:46 AM"},
      {1, 5, u"Dec 18, 2026 11:04:46 AM"},
      {-1, -1, u"12/18/26 11:04:46 AM"},
  };
  const DateTime value(DateTime::kUtc, kPinned, 0);
  for (const StyleCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.dateStyle << "/" << c.kind);
    std::u16string text;
    const uint32_t length = CreateTimeFormat(c.dateStyle, c.kind)->Format(value, text);
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(length, text.size());
  }
}

TEST(TimeFormatTest, NothingToFormat) {
  // The old text must be cleared as well as 0 returned, so a caller that ignores the length does
  // not show a stale date.
  std::u16string text = u"left over";
  EXPECT_EQ(CreateTimeFormat(0, 2)->Format(DateTime(DateTime::kLocal, INT64_MIN, 0), text), 0u);
  EXPECT_TRUE(text.empty());

  const TimeFormatIcu none(nullptr);
  text = u"left over";
  EXPECT_EQ(none.Format(DateTime(DateTime::kUtc, kPinned, 0), text), 0u);
  EXPECT_TRUE(text.empty());
  // Starts as a real time, so the last check proves that a failed Parse overwrites the result
  // rather than leaving it alone.
  DateTime out(DateTime::kUtc, kPinned, 0);
  EXPECT_EQ(none.Parse(u"12/18/26 11:04:46 AM", out), -1);
  EXPECT_FALSE(out.IsValid());
}

// A text with the epoch seconds it must give. A date alone means midnight: 11:04:46 is 39886
// seconds, so the third case expects 1797591886 - 39886 = 1797552000.
struct ParseCase {
  int dateStyle;
  int kind;
  const char16_t* text;
  int64_t seconds;
};

TEST(TimeFormatTest, ParseReadsFormattedText) {
  const ParseCase cases[] = {
      {0, 2, u"12/18/26 11:04:46 AM", kPinned},
      {3, 2, u"Friday, December 18, 2026 11:04:46 AM", kPinned},
      {0, 0, u"12/18/26", kPinned - (11 * 3600 + 4 * 60 + 46)},
      {1, 1, u"11:04:46 PM", 23 * 3600 + 4 * 60 + 46},  // the date stays 1970-01-01
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.dateStyle << "/" << c.kind);
    // The kind starts as UTC, so finding kLocal afterwards shows that Parse set it.
    DateTime out(DateTime::kUtc, 0, 0);
    EXPECT_EQ(CreateTimeFormat(c.dateStyle, c.kind)->Parse(c.text, out), 0);
    EXPECT_EQ(out.GetKind(), DateTime::kLocal);
    EXPECT_EQ(out.GetEpochSeconds(), c.seconds);
  }

  // What Format writes for the listing, Parse reads back to the second.
  std::unique_ptr<TimeFormat> format = CreateTimeFormat(0, 2);
  // The text carries whole seconds and a two-digit year, so only the seconds are compared. ICU
  // places such a year in a hundred-year window around the present, which brings the current year
  // back.
  const DateTime now = DateTime::Now();
  std::u16string text;
  ASSERT_GT(format->Format(now, text), 0u);
  DateTime out(DateTime::kUtc, 0, 0);
  EXPECT_EQ(format->Parse(text, out), 0);
  EXPECT_EQ(out.GetEpochSeconds(), now.GetEpochSeconds());
}

TEST(TimeFormatTest, ParseRejectsWhatIsNoDate) {
  std::unique_ptr<TimeFormat> format = CreateTimeFormat(0, 2);
  for (const char16_t* text : {u"", u"tomorrow", u"11:04:46 AM", u" "}) {
    // The lengths 0, 8, 11 and 1 all differ, so the number alone tells which text failed. The
    // 11-unit one is a valid time, refused because this format expects a date before it.
    SCOPED_TRACE(testing::Message() << std::u16string(text).size());
    DateTime out(DateTime::kUtc, kPinned, 0);
    EXPECT_EQ(format->Parse(text, out), -1);
    EXPECT_FALSE(out.IsValid());
    EXPECT_EQ(out.GetKind(), DateTime::kLocal);
  }
}

}  // namespace
}  // namespace Common
