/*
 * Checks the message catalogue against real language images and against damaged copies of one. The
 * catalogue tests change the language through the environment and an explicit reload, then read
 * texts back through the lookups. As the environment and the current catalogue are shared by the
 * whole process, the fixture returns to the built-in texts after each of its tests. Placeholder
 * filling depends on neither, so its table of cases runs without the fixture.
 */
#include "core/common/catalogue.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace Common {
namespace {

// Loads the catalogue of the language that LANG names from this test's own resources.
void SwitchLanguage(const char* lang) {
  // LANG is the weakest of the locale variables. The other three would override it, so they are
  // removed before the reload.
  setenv("LANG", lang, 1);
  unsetenv("LANGUAGE");
  unsetenv("LC_ALL");
  unsetenv("LC_MESSAGES");
  ReloadMessageCatalogue();
}

class CatalogueTest : public ::testing::Test {
 protected:
  void TearDown() override { SwitchLanguage("C"); }
};

TEST_F(CatalogueTest, BuiltInEnglish) {
  SwitchLanguage("C");
  EXPECT_EQ(std::u16string(LookupMessage(Msg::Success)), u"Success");
  EXPECT_STREQ(LookupNarrowMessage(Msg::LocaleName), "en_US");
}

// Holds a German text across two further switches, which fails if a reload frees or overwrites the
// image it replaces.
TEST_F(CatalogueTest, LocalizedImagesAndStablePointers) {
  SwitchLanguage("de_DE.UTF-8");
  const char16_t* german = LookupMessage(Msg::Success);
  EXPECT_EQ(std::u16string(german), u"Erfolg");
  EXPECT_STREQ(LookupNarrowMessage(Msg::LocaleName), "de_DE");
  SwitchLanguage("ru_RU@latin");
  EXPECT_EQ(std::u16string(LookupMessage(Msg::Success)), u"Успешно");
  // The text handed out before the change still reads as it did.
  EXPECT_EQ(std::u16string(german), u"Erfolg");
  SwitchLanguage("el_GR.UTF-8");  // a language the archive does not have: built-in English
  EXPECT_EQ(std::u16string(LookupMessage(Msg::Success)), u"Success");
}

TEST_F(CatalogueTest, LookupKeepsErrno) {
  // Run alone, this test makes the first lookup of the process, the one that subscribes and has
  // the most chances to disturb errno.
  errno = 1234;
  LookupMessage(Msg::LabelError);
  EXPECT_EQ(errno, 1234);
}

// A copy of the German image with its size word shifted by sizeDelta and its stamp replaced.
// Image(0, 694) is therefore the sound image, and each other call breaks one rule. The resource
// must be present, as the buffer is used unchecked.
std::string Image(uint32_t sizeDelta, uint32_t stamp) {
  uint32_t size = 0;
  uint8_t* data = nullptr;
  SwitchLanguage("de_DE");
  data = LoadResourceFile("tarnwick.msg", size);
  std::string image(reinterpret_cast<char*>(data), size);
  delete[] data;
  const uint32_t word = size + sizeDelta;
  std::memcpy(image.data(), &word, 4);
  std::memcpy(image.data() + 4, &stamp, 4);
  return image;
}

bool Acceptable(const std::string& image) {
  return IsAcceptableCatalogue(reinterpret_cast<const uint8_t*>(image.data()),
                               static_cast<uint32_t>(image.size()));
}

TEST_F(CatalogueTest, AcceptanceRules) {
  EXPECT_TRUE(Acceptable(Image(0, 694)));
  EXPECT_FALSE(Acceptable(Image(1, 694)));
  EXPECT_FALSE(Acceptable(Image(0, 693)));
  // Shorter than the header, so it must be refused before its words are read.
  EXPECT_FALSE(Acceptable(std::string(7, '\0')));
  std::string slotOutside = Image(0, 694);
  // Added to the slot's own position, this distance ends far behind the image.
  const uint32_t far = 0x7FFFFFF0;
  std::memcpy(slotOutside.data() + 8 + 4 * Msg::Success, &far, 4);
  EXPECT_FALSE(Acceptable(slotOutside));
  std::string unterminated = Image(0, 694);
  unterminated.resize(unterminated.size() - 2);  // the last text loses its terminator
  const auto size = static_cast<uint32_t>(unterminated.size());
  // The size word has to follow the cut. Otherwise the size check would refuse the image and the
  // terminator rule would go untested.
  std::memcpy(unterminated.data(), &size, 4);
  EXPECT_FALSE(Acceptable(unterminated));
}

struct FormatCase {
  std::u16string tmpl;
  std::vector<std::u16string> args;
  std::u16string expected;
};

// The two long cases sit on either side of the digit limit: 63 zeros hide the final 1 and select
// argument 0, while 62 zeros leave it as the 63rd digit and select argument 1.
TEST(FormatMessageTest, Placeholders) {
  const FormatCase cases[] = {
      {u"{0} (build {1})", {u"A", u"B"}, u"A (build B)"},
      {u"{1} then {0}", {u"A"}, u"{1} then {0}"},
      {u"{0} and {1}", {u"A"}, u"A and {1}"},
      {u"[{0}]", {u"{0}"}, u"[{0}]"},
      {u"{a} { 0} {0 } {0", {u"A"}, u"{a} { 0} {0 } {0"},
      {u"{007}", {u"0", u"1", u"2", u"3", u"4", u"5", u"6", u"seven"}, u"seven"},
      {u"{99999999999999999999999}{0}", {u"A"}, u"{99999999999999999999999}{0}"},
      {u"{18446744073709551616}", {u"A"}, u"{18446744073709551616}"},
      {u"no placeholders", {}, u"no placeholders"},
      {u"{0}{0}", {u"xy"}, u"xyxy"},
      // Digits after the 63rd are not read.
      {u"{" + std::u16string(63, u'0') + u"1}", {u"A", u"B"}, u"A"},
      {u"{" + std::u16string(62, u'0') + u"1}", {u"A", u"B"}, u"B"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatMessage(c.tmpl, c.args), c.expected);
  }
}

}  // namespace
}  // namespace Common
