/*
 * Checks the wildcard matcher and the number parser through tables of inputs and expected results,
 * followed by single calls for what the tables leave fixed. The matcher's table always uses % and
 * _, so two more calls swap in other wildcards. The parser is run in its automatic mode, chosen by
 * radix 10, and then with fixed radixes, where the suffix and prefix letters count as ordinary
 * digits. Each failing row prints its own text, so a row can be added without further code.
 */
#include "core/common/text_match.h"

#include <gtest/gtest.h>

namespace Common {
namespace {

TEST(MatchLikeTest, Patterns) {
  // Rows such as "aba" with "%a" need the backtracking: the first "a" uses up the pattern with
  // text left, so the matcher returns to the unit after % and lets % take "a", then "b", until the
  // last "a" ends both.
  const struct {
    std::u16string text;
    std::u16string pattern;
    bool match;
  } cases[] = {
      {u"", u"%", true},
      {u"", u"", true},
      {u"anything", u"", true},
      {u"abc", u"a_c", true},
      {u"ac", u"a_c", false},
      {u"ac", u"a%c", true},
      {u"abbbc", u"a%c", true},
      {u"abc", u"%b%", true},
      {u"abc", u"ab", false},
      {u"ab", u"abc", false},
      {u"aba", u"%a", true},
      {u"abcb", u"%b", true},
      {u"abcbd", u"%b", false},
      {u"xaybzc", u"%a%b%c", true},
      {u"xaybz", u"%a%b%c", false},
      {u"abc", u"%%%", true},
      {u"", u"_", false},
      {u"ABC", u"abc", false},  // no case folding
      {u"a%c", u"a%c", true},
      {u"mississippi", u"m%iss%ppi", true},
      {u"mississippi", u"m%iss%ppx", false},
      {u"\U0001F600", u"__", true},  // units, not code points
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MatchLike(c.text, c.pattern, u'%', u'_'), c.match)
        << std::string(c.text.begin(), c.text.end()) << " / "
        << std::string(c.pattern.begin(), c.pattern.end());
  }
  // With * as the wildcard, % is an ordinary unit, so "a%" matches only itself.
  EXPECT_TRUE(MatchLike(u"abc", u"a*", u'*', u'?'));
  EXPECT_FALSE(MatchLike(u"abc", u"a%", u'*', u'?'));
}

TEST(ParseUInt64Test, AutomaticMode) {
  // "2Ah" is 2 * 16 + 10 = 42. "00x10" passes because any run of zeros may precede the x, while
  // "AB" fails because nothing marks it as hexadecimal.
  const struct {
    const char16_t* text;
    bool ok;
    uint64_t value;
  } cases[] = {
      {u"42", true, 42},
      {u"2Ah", true, 42},
      {u"2ah", true, 42},
      {u"0x2A", true, 42},
      {u"0X2a", true, 42},
      {u"  42  ", true, 42},
      {u"2Ah  ", true, 42},
      {u"00x10", true, 16},
      {u"0", true, 0},
      {u"18446744073709551615", true, UINT64_MAX},
      {u"0xFFFFFFFFFFFFFFFF", true, UINT64_MAX},
      {u"", false, 0},
      {u"  ", false, 0},
      {u"0x", false, 0},
      {u"x1", false, 0},
      {u"1x2", false, 0},
      {u"0x1x2", false, 0},
      {u"0x2Ah", false, 0},
      {u"4 2", false, 0},
      {u"-1", false, 0},
      {u"+1", false, 0},
      {u"1.5", false, 0},
      {u"\t1", false, 0},
      {u"18446744073709551616", false, 0},
      {u"10000000000000000h", false, 0},
      {u"h", false, 0},
      {u"1h2", false, 0},
      {u"AB", false, 0},
      {u"1:", false, 0},
      {u"1\u00e9", false, 0},
  };
  for (const auto& c : cases) {
    uint64_t out = 12345;
    const std::u16string text(c.text);
    EXPECT_EQ(ParseUInt64(out, c.text, 10), c.ok) << std::string(text.begin(), text.end());
    // A refused text may leave a partial value behind: "1x2" stops with 1 in `out`. So the value
    // counts only on success.
    if (c.ok) {
      EXPECT_EQ(out, c.value) << std::string(text.begin(), text.end());
    }
  }
}

TEST(ParseUInt64Test, FixedRadix) {
  uint64_t out = 0;
  EXPECT_TRUE(ParseUInt64(out, u"ff", 16));
  EXPECT_EQ(out, 255u);
  EXPECT_TRUE(ParseUInt64(out, u" FF ", 16));
  EXPECT_EQ(out, 255u);
  EXPECT_FALSE(ParseUInt64(out, u"0x10", 16));  // x is the digit 33
  EXPECT_FALSE(ParseUInt64(out, u"ffh", 16));   // h is the digit 17
  EXPECT_FALSE(ParseUInt64(out, u"", 16));
  // A one and sixteen zeros is 16^16 = 2^64, one more than the largest value.
  EXPECT_FALSE(ParseUInt64(out, u"10000000000000000", 16));
  EXPECT_TRUE(ParseUInt64(out, u"777", 8));
  EXPECT_EQ(out, 511u);
  EXPECT_FALSE(ParseUInt64(out, u"8", 8));
  EXPECT_TRUE(ParseUInt64(out, u"zz", 36));
  EXPECT_EQ(out, 35u * 36 + 35);
}

}  // namespace
}  // namespace Common
