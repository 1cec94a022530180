// The first formats of a process come from several threads at once: the calendar locale is
// chosen once and every thread gets the same text.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <thread>
#include <vector>

#include "core/common/time/time_format.h"

namespace Common {
namespace {

TEST(TimeFormatThreadsTest, FirstFormatsRace) {
  setenv("TZ", "UTC", 1);
  tzset();
  const DateTime value(DateTime::kLocal, 1797591886, 0);
  std::u16string expected;
  std::vector<std::u16string> texts(4);
  std::vector<std::thread> threads;
  for (std::u16string& text : texts) {
    threads.emplace_back([&value, &text] {
      std::unique_ptr<TimeFormat> format = CreateTimeFormat(0, 2);
      for (int i = 0; i < 20; ++i) format->Format(value, text);
    });
  }
  for (std::thread& thread : threads) thread.join();
  CreateTimeFormat(0, 2)->Format(value, expected);
  ASSERT_FALSE(expected.empty());
  for (const std::u16string& text : texts) EXPECT_EQ(text, expected);
}

}  // namespace
}  // namespace Common
