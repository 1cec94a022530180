// How the tool shows an error and which exit status it ends with.
#include "enterprise/common/dml/tools/tarnwick/error_to_text.h"

#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <sstream>
#include <system_error>

#include "core/common/error_text.h"
#include "core/common/line_tag.h"
#include "core/common/utf.h"
#include "enterprise/common/dml/tools/tarnwick/exit_code.h"

namespace Tarnwick {
namespace {

// Checks the display text, the exit status and RunGuarded, which joins the two. Expected texts
// come partly from the library's own GetErrorText and partly from literal fragments, so both the
// conversion to UTF-8 and the presence of the cause are covered. The status and guard tests walk
// tables of cases, with a scoped trace naming the case that failed.
TEST(ErrorToTextTest, IsTheDisplayTextOfTheWholeChainInUtf8) {
  EXPECT_EQ(ErrorToText(Common::Error()), "Success");
  Common::Error error(1, u"Cannot read from file 'd\u00E9j\u00E0.txt'",
                      Common::MakeLineTag("enterprise/common/por/parser/file_io", "ReadData", 53));
  error.SetCause(Common::Error(0x40011, "not there", Common::MakeLineTag("core/x", "Open", 9)));
  const std::string text = ErrorToText(error);
  EXPECT_EQ(text, Common::Utf16ToUtf8(Common::GetErrorText(error)));
  // U+00E9 becomes the bytes C3 A9 and U+00E0 becomes C3 A0.
  EXPECT_NE(text.find("Cannot read from file 'd\xC3\xA9j\xC3\xA0.txt'"), std::string::npos);
  EXPECT_NE(text.find("\n|"), std::string::npos);
  EXPECT_NE(text.find("not there"), std::string::npos);
}

TEST(ErrorToTextTest, AnErrorNeverEndsWithTheStatusOfSuccess) {
  const Common::LineTag tag = Common::MakeLineTag("t", "f", 1);
  // Only the low byte counts: 0xfc0031 gives 0x31, while 0x100 and 0xfa0000 leave 0 there and so
  // give 1.
  const struct {
    unsigned code;
    int status;
  } cases[] = {
      {1, 1}, {6, 6}, {0xfc0031, 0x31}, {0xfa000a, 0x0a}, {0x100, 1}, {0xfa0000, 1}, {0xff, 0xff},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(ExitStatus(Common::Error(c.code, tag)), c.status);
  }
  // An error value without a record is no failure of its own, but main only ends with an error
  // after something went wrong.
  EXPECT_EQ(ExitStatus(Common::Error()), 1);
}

TEST(ErrorToTextTest, FailuresLeavingTheCommandAreShownWithTheirStatus) {
  const Common::Error oom = Common::Error::Adopt(Common::Error::GetOutOfMemoryRecord());
  const Common::Error own(5, u"Report from data source has failed.",
                          Common::MakeLineTag("t", "f", 1));
  // The expected texts end in a newline because Print finishes with std::endl. The last case
  // leaves its text empty, as the loop checks that one by its beginning.
  const struct {
    const char* name;
    std::function<int()> command;
    std::string text;
    int status;
  } cases[] = {
      {"success", [] { return 0; }, "", 0},
      {"own error", [&]() -> int { throw own; }, ErrorToText(own) + "\n", 5},
      {"out of memory", []() -> int { throw std::bad_alloc(); }, ErrorToText(oom) + "\n",
       ExitStatus(oom)},
      {"thread that cannot start",
       []() -> int {
         // A std::system_error is neither a Common::Error nor a std::bad_alloc, so it reaches the
         // std::exception handler.
         throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                 "thread");
       },
       "", ERROR_UNEXPECTED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ostringstream out;
    EXPECT_EQ(RunGuarded(c.command, out), c.status);
    if (c.status != ERROR_UNEXPECTED) {
      EXPECT_EQ(out.str(), c.text);
      continue;
    }
    // rfind with position 0 matches only at the very start. The rest of what() is the system's
    // wording for the error code, which varies by platform, so it is not compared.
    EXPECT_EQ(out.str().rfind("Error 0x9: The tool has failed unexpectedly: thread: ", 0), 0u)
        << out.str();
  }
}

}  // namespace
}  // namespace Tarnwick
