// File-name conversion in a UTF-8 locale: undecodable bytes round-trip through U+F880..U+F8FF.
#include "core/file/unix/file_name.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <clocale>
#include <string>
#include <thread>
#include <vector>

namespace {

// The converter follows the locale the process has when it is first opened.
const bool kUtf8Locale = [] {
  setenv("LC_ALL", "C.UTF-8", 1);
  return setlocale(LC_ALL, "") != nullptr;
}();

// Runs first in this program, so the converter is not open at its start.
TEST(FileNameTest, PlainNamesConvertAlikeBeforeAndAfterTheConverterOpens) {
  ASSERT_TRUE(kUtf8Locale);
  const std::u16string names[] = {u"plain-name.txt", std::u16string(u"a") + char16_t{0xF8FF}};
  std::vector<std::string> before;
  for (const auto& name : names) before.push_back(ToFileName(name.c_str()));
  EXPECT_EQ(before[0], "plain-name.txt");
  EXPECT_EQ(before[1], "a\xFF");

  EXPECT_EQ(ToFileName(u"\u00e4"), "\xC3\xA4");  // opens the converter
  for (size_t i = 0; i < before.size(); ++i) EXPECT_EQ(ToFileName(names[i].c_str()), before[i]);
}

TEST(FileNameTest, UndecodableBytesRoundTrip) {
  struct Case {
    const char* bytes;
    std::u16string text;
  } cases[] = {
      {"a\xFF"
       "b",
       std::u16string(u"a") + char16_t{0xF8FF} + u"b"},
      {"\xC3\xA4-\xE2\x82\xAC", u"\u00e4-\u20ac"},
      {"x\xC3", std::u16string(u"x") + char16_t{0xF8C3}},                    // cut short
      {"\xC0\xAF", std::u16string() + char16_t{0xF8C0} + char16_t{0xF8AF}},  // overlong
      {"\x80\x81", std::u16string() + char16_t{0xF880} + char16_t{0xF881}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(FromFileName(c.bytes), c.text);
    EXPECT_EQ(ToFileName(c.text.c_str()), c.bytes);
  }
}

TEST(FileNameTest, EmptyAndInexpressibleTexts) {
  EXPECT_EQ(ToFileName(u""), "");
  EXPECT_EQ(ToFileName(nullptr), "");
  EXPECT_EQ(FromFileName(""), u"");
  EXPECT_EQ(FromFileName(nullptr), u"");
  // A lone surrogate has no bytes in any character set: the whole name yields nothing.
  const std::u16string lone = std::u16string(u"ok") + char16_t{0xD800} + u"x";
  EXPECT_EQ(ToFileName(lone.c_str()), "");
}

TEST(FileNameTest, ConversionsFromManyThreads) {
  std::vector<std::thread> threads;
  std::vector<int> failures(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < 200; ++i) {
        const std::string bytes = "n\xC3\xA4me-" + std::to_string(t * 1000 + i) + "\xFE";
        if (ToFileName(FromFileName(bytes.c_str()).c_str()) != bytes) ++failures[t];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures, std::vector<int>(4, 0));
}

}  // namespace
