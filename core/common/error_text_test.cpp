/*
 * Compares the complete display text of errors with literal strings, so label order, separators
 * and line starts are all fixed here. Errors are built directly, by chaining or from a hand-made
 * blob, then formatted and converted to UTF-8 for the comparison. The expected labels are English,
 * so the catalogue must be in that language except inside the language test, which switches it and
 * switches it back.
 */
#include "core/common/error_text.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "core/common/catalogue.h"
#include "core/common/error.h"
#include "core/common/utf.h"

namespace Common {
namespace {

std::string Text(const std::u16string& text) { return Utf16ToUtf8(text); }

std::string Hex(uint64_t v) { return UInt64ToHex(v); }

TEST(ErrorTextTest, Numbers) {
  EXPECT_EQ(UInt64ToHex(0), "0x0");
  EXPECT_EQ(UInt64ToHex(0xFFF2), "0xfff2");
  EXPECT_EQ(UInt64ToHex(UINT64_MAX), "0xffffffffffffffff");
  EXPECT_EQ(UInt64ToDecimal(0), "0");
  EXPECT_EQ(UInt64ToDecimal(UINT64_MAX), "18446744073709551615");
}

TEST(ErrorTextTest, SuccessAndOutOfMemory) {
  EXPECT_EQ(Text(GetErrorText(NoError)), "Success");
  // Adopting null gives the out-of-memory record, which has no message, file or function, so those
  // pieces are missing from the text.
  EXPECT_EQ(Text(GetErrorText(Error::Adopt(nullptr))),
            "Error 0xfff2\n| line: 0x0\n| $module: tarnwick_lxa64_43267");
}

TEST(ErrorTextTest, FileErrorWithPosixCause) {
  const LineTag tag = MakeLineTag("core/file/unix/posix_file", "Open", 120);
  Error error(0x40005, u"The file cannot be opened.", tag);
  AddPosixError(error, ENOENT);
  // The tags are computed, since they depend on the file constant, while the rest is spelled out.
  // The cause has a lower-case header and an extra "code" line holding ENOENT, 2, in hexadecimal.
  const std::string expected =
      "Error 0x40005: The file cannot be opened.\n"
      "| line: " +
      Hex(tag.tag) +
      "\n"
      "| file: core/file/unix/posix_file:120\n"
      "| function: Open\n"
      "| $module: tarnwick_lxa64_43267\n"
      "|\n"
      "| error 0xfff1: No such file or directory\n"
      "| line: " +
      Hex(MakeLineTag("core/common/error", "AddPosixError", 346).tag) +
      "\n"
      "| file: core/common/error:346\n"
      "| function: AddPosixError\n"
      "| code: 0x2\n"
      "| $module: tarnwick_lxa64_43267";
  EXPECT_EQ(Text(GetErrorText(error)), expected);
}

TEST(ErrorTextTest, ContinuationLinesAndMissingPieces) {
  // A null function drops its line, but a line number of 0 is still printed after the file, as
  // "f:0".
  const Error twoLines(1, "first\nsecond", LineTag{0x10, "f", nullptr, 0});
  EXPECT_EQ(Text(GetErrorText(twoLines)),
            "Error 0x1: first\n| second\n| line: 0x10\n| file: f:0\n| $module: "
            "tarnwick_lxa64_43267");
  const Error bare(2, LineTag{});
  EXPECT_EQ(Text(GetErrorText(bare)), "Error 0x2\n| line: 0x0\n| $module: tarnwick_lxa64_43267");
}

// A blob record carries parameters of every type; values keep their lines inside the block.
TEST(ErrorTextTest, ParametersOfEveryType) {
  // The lengths are given explicitly throughout because the blob contains zero bytes, at which a
  // plain C string would end.
  std::string blob("\x01", 1);
  const uint32_t code = 0x9C0001;
  const uint64_t tag = 0x77, number = 0x2A;
  blob.append(reinterpret_cast<const char*>(&code), 4);
  blob.append(reinterpret_cast<const char*>(&tag), 8);
  blob += std::string("\0n\0N", 4);
  blob.append(reinterpret_cast<const char*>(&number), 8);
  // Each parameter is a name, a zero byte, a type letter and a value: N has eight raw bytes, A and
  // W have text up to a zero. The length 15 includes the literal's own terminator. The line feed
  // inside "x\ny" must come out as "\n| ".
  blob += std::string("a\0A\xD0\xB6\0w\0Wx\ny\0\0", 15);
  const Error e = Error::FromBlob(reinterpret_cast<const uint8_t*>(blob.data()),
                                  static_cast<uint32_t>(blob.size()));
  EXPECT_EQ(Text(GetErrorText(e)),
            "Error 0x9c0001\n| line: 0x77\n| n: 0x2a\n| a: \xD0\xB6\n| w: x\n| y");
}

TEST(ErrorTextTest, ChainEndsAtACodeOfZero) {
  Error cause(2, LineTag{});
  Error e(1, LineTag{});
  e.SetCause(cause);
  // Constructing an error with code 0 gives no record at all, so the only way to get such a link
  // is to change the code in place.
  auto record = const_cast<ErrorRecord*>(cause.GetRecord());
  record->code = 0;
  const std::string text = Text(GetErrorText(e));
  // Puts the code back before the handles release their records.
  record->code = 2;
  EXPECT_EQ(text, "Error 0x1\n| line: 0x0\n| $module: tarnwick_lxa64_43267");
}

TEST(ErrorTextTest, ReportWithTraceLevelAndChannel) {
  const Error e(3, LineTag{});
  // An empty channel is left out just like a null one, and the header form for causes starts with
  // a line feed.
  EXPECT_EQ(Text(FormatErrorReport(e, false, 255, "")),
            "\n| error 0x3\n| line: 0x0\n| $module: tarnwick_lxa64_43267");
  EXPECT_EQ(Text(FormatErrorReport(e, true, 4, "ipc")),
            "Error 0x3\n| trace level: error\n| channel: ipc\n| line: 0x0\n| $module: "
            "tarnwick_lxa64_43267");
  // Success has no record, yet the header and the line tag are still written, both as zero.
  EXPECT_EQ(Text(FormatErrorReport(NoError, true, 255, nullptr)), "Error 0x0\n| line: 0x0");
  const struct {
    uint8_t level;
    const char* name;
  } levels[] = {{1, "debug"},          {2, "information"}, {3, "warning"}, {4, "error"},
                {5, "critical error"}, {0, "0"},           {6, "6"},       {254, "254"}};
  for (const auto& l : levels) {
    EXPECT_EQ(Text(FormatTraceLevelLine(l.level)), std::string("\n| trace level: ") + l.name);
  }
}

TEST(ErrorTextTest, LabelsFollowTheLanguage) {
  const Error e(5, u"x", LineTag{0x1, "src", "Fn", 9});
  setenv("LANG", "de_DE.UTF-8", 1);
  // These variables take precedence over LANG, so a value from the surrounding environment would
  // hide the German setting.
  unsetenv("LANGUAGE");
  unsetenv("LC_ALL");
  unsetenv("LC_MESSAGES");
  // Changing the environment alone is not enough: the labels change with the reload.
  ReloadMessageCatalogue();
  const std::string german = Text(GetErrorText(e));
  // Goes back to English before any expectation runs, because the catalogue is shared with the
  // other tests in the process.
  setenv("LANG", "C", 1);
  ReloadMessageCatalogue();
  EXPECT_EQ(german,
            "Fehler 0x5: x\n| Zeile: 0x1\n| Datei: src:9\n| Funktion: Fn\n| $module: "
            "tarnwick_lxa64_43267");
  EXPECT_EQ(Text(GetErrorText(e)).substr(0, 8), "Error 0x");
}

}  // namespace
}  // namespace Common
