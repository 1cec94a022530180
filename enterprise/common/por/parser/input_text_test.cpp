// The decoding of text bytes: well-formed UTF-8 as UTF-8, anything else as ISO 8859-1.
#include "enterprise/common/por/parser/input_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace Utils {
namespace {

std::vector<uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

std::u16string Latin1(const std::string& text) {
  std::u16string out;
  for (char c : text) out += static_cast<char16_t>(static_cast<unsigned char>(c));
  return out;
}

TEST(InputTextTest, WellFormedUtf8IsDecodedAndAnythingElseIsLatin1) {
  const struct {
    std::string bytes;
    std::u16string text;
  } cases[] = {
      {"", u""},
      {"plain ASCII", u"plain ASCII"},
      {std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
      {"T\xC3\xA2"
       "che",
       u"T\u00E2che"},
      {"\xE2\x82\xAC", u"\u20AC"},
      {"\xF0\x9F\x98\x80", u"\U0001F600"},
      {"\xF4\x8F\xBF\xBF", u"\U0010FFFF"},
      // Each flaw makes the whole input Latin-1, so one stray byte changes no other character.
      {"T\xE2"
       "che",
       Latin1("T\xE2"
              "che")},
      {"\xC3\xA9 \xFF", Latin1("\xC3\xA9 \xFF")},
      {"\xC0\xAF", Latin1("\xC0\xAF")},                  // overlong "/"
      {"\xE0\x80\xAF", Latin1("\xE0\x80\xAF")},          // overlong "/" in three bytes
      {"\xF0\x80\x80\xAF", Latin1("\xF0\x80\x80\xAF")},  // overlong "/" in four bytes
      {"\xED\xA0\x80", Latin1("\xED\xA0\x80")},          // an encoded surrogate
      {"\xF4\x90\x80\x80", Latin1("\xF4\x90\x80\x80")},  // beyond U+10FFFF
      {"\xF8\x88\x80\x80\x80", Latin1("\xF8\x88\x80\x80\x80")},
      {"ab\xC3", Latin1("ab\xC3")},  // cut at the end
      {"\xE2\x82", Latin1("\xE2\x82")},
      {"\xA9", Latin1("\xA9")},  // a lone continuation byte
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(DecodeInputText(Bytes(c.bytes)), c.text);
  }
}

TEST(InputTextTest, TheEchoIsUtf8AndKeepsNulUnits) {
  EXPECT_EQ(EchoText(u""), "");
  EXPECT_EQ(EchoText(u"T\u00E2che"),
            "T\xC3\xA2"
            "che");
  EXPECT_EQ(EchoText(std::u16string(u"Ti\0tle\0", 7)), std::string("Ti\0tle\0", 7));
  EXPECT_EQ(EchoText(u"\U0001F600"), "\xF0\x9F\x98\x80");
}

}  // namespace
}  // namespace Utils
