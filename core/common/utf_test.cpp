/*
 * Checks the conversions against fixed byte and unit sequences, including lone surrogates,
 * overlong forms and input cut short by its length or by a zero. Decoding runs from a table that
 * compares both the text and the returned flag, since malformed input still yields output. The
 * pointer helpers are checked for null input and for what they do with values beyond ASCII.
 */
#include "core/common/utf.h"

#include <gtest/gtest.h>

#include <memory>

namespace Common {
namespace {

TEST(UtfTest, Utf16ToUtf8) {
  std::string out;
  const char16_t pair[] = {0xD83D, 0xDE00, 0};
  Utf16ToUtf8(out, pair);
  EXPECT_EQ(out, "\xF0\x9F\x98\x80");
  const char16_t lone[] = {0xD83D, 0};
  Utf16ToUtf8(out, lone);
  EXPECT_EQ(out, "\xED\xA0\xBD");
  const char16_t cut[] = {u'a', 0xD83D, 0xDE00, 0};
  Utf16ToUtf8(out, cut, 2);  // the length ends before the low surrogate
  EXPECT_EQ(out, "a\xED\xA0\xBD");
  // Length 3 reaches past the zero to 'b', so it is the zero unit that ends the text.
  const char16_t stop[] = {u'a', 0, u'b', 0};
  Utf16ToUtf8(out, stop, 3);
  EXPECT_EQ(out, "a");
  EXPECT_EQ(Utf16ToUtf8(u"\u00e9\u20ac"), "\xC3\xA9\xE2\x82\xAC");
}

// `ok` may be false while `units` looks ordinary, as for the overlong C1 81 that decodes to 'A'.
struct DecodeCase {
  std::string bytes;
  std::u16string units;
  bool ok;
};

TEST(UtfTest, Utf8ToUtf16) {
  // In F0 80 80 41 the fourth byte is no continuation, so three bytes are replaced one by one and
  // 41 stays an 'A'.
  const DecodeCase cases[] = {
      {"\xED\xA0\xBD", std::u16string(1, char16_t{0xD83D}), true},
      {"\xC1\x81", u"A", false},
      {"\xE2\x28\xA1", u"\uFFFD(\uFFFD", false},
      {"\xF4\x90\x80\x80", u"\uFFFD", false},
      {"\xF0\x9F\x98\x80", u"\U0001F600", true},
      {"\xF0\x80\x80\x41", u"\uFFFD\uFFFD\uFFFDA", false},
      {"\xF0\x80\x81\x81", u"A", false},
      {"\x80z", u"\uFFFDz", false},
      {"\xE2\x82", u"\uFFFD\uFFFD", false},
      {"plain", u"plain", true},
      {"\xF8\x88\x80\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD", false},
      {"\xF5\x80\x80\x80", u"\uFFFD", false},
  };
  for (const auto& c : cases) {
    std::u16string out;
    EXPECT_EQ(Utf8ToUtf16(out, c.bytes.c_str(), c.bytes.size()), c.ok) << c.bytes;
    EXPECT_EQ(out, c.units) << c.bytes;
  }
  std::u16string out;
  // An embedded zero ends the text without counting as malformed.
  EXPECT_TRUE(Utf8ToUtf16(out, "ab\0cd", 5));
  EXPECT_EQ(out, u"ab");
  EXPECT_FALSE(Utf8ToUtf16(out, "a\xC3\xA9", 2));  // the length cuts the sequence
  EXPECT_EQ(out, u"a\uFFFD");
  EXPECT_FALSE(Utf8ToUtf16(out, "\xE2\0\x82", 3));  // a zero byte ends the text mid-sequence
  EXPECT_EQ(out, u"\uFFFD");
}

TEST(UtfTest, AsciiWidenAndNarrow) {
  EXPECT_EQ(WidenAscii(nullptr), nullptr);
  EXPECT_EQ(NarrowAscii(nullptr), nullptr);
  // The array form of unique_ptr matches the new[] inside the helper.
  std::unique_ptr<char16_t[]> wide(WidenAscii("a\xFF"));
  EXPECT_EQ(std::u16string(wide.get()), std::u16string(u"a\u00FF"));
  std::unique_ptr<char[]> narrow(NarrowAscii(u"a\u0141"));
  EXPECT_STREQ(narrow.get(), "a\x41");
  EXPECT_EQ(MakeU16String(nullptr), u"");
}

TEST(UtfTest, MakeStringsFromPointers) {
  EXPECT_EQ(MakeUtf8String(nullptr), "");
  EXPECT_EQ(MakeUtf8String(u""), "");
  EXPECT_EQ(MakeUtf8String(u"Name\u00e9\U0001F600"), "Name\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(MakeU16String("Name\xC3\xA9\xF0\x9F\x98\x80"), u"Name\u00e9\U0001F600");
}

}  // namespace
}  // namespace Common
