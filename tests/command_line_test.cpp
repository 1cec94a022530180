// The tool's command line as an operator sees it: what it prints and how it ends.
#include <gtest/gtest.h>

#include "tests/run_tool.h"

namespace EndToEnd {
namespace {

const char kUsage[] =
    "Usage: tarnwick.exe <hostname> <user> <password> <service> <query>\n"
    "Where: <service> - HUB | VLT | WEX | DML | DB\n"
    "       <query> - <object_type>\n"
    "               | pattern <pattern> [options <options>]\n"
    "               | pattern_file <filename> [options_file <filename>] [report]\n";

const char kNotAvailable[] = "This command is not available yet.\n";

struct ToolCase {
  std::vector<std::string> args;
  std::string output;
  int status;
};

void ExpectRun(const ToolCase& c, const Environment& env = {}) {
  const RunResult r = Run(c.args, env);
  EXPECT_EQ(r.output, c.output);
  EXPECT_EQ(r.status, c.status);
  // Everything the tool prints goes to standard output; anything here is a sanitizer's report.
  EXPECT_EQ(r.errors, "");
  EXPECT_FALSE(r.timedOut);
}

TEST(CommandLineTest, MalformedLinesPrintFieldsCodeAndUsage) {
  const std::string usage = kUsage;
  const ToolCase cases[] = {
      {{}, ",,*****,,,,,,,.\ncode: 1\n" + usage, 1},
      {{"h", "u"}, "h,u,*****,,,,,,,.\ncode: 1\n" + usage, 1},
      // The mask is the same whatever the password is, empty or long.
      {{"h", "u", ""}, "h,u,*****,,,,,,,.\ncode: 1\n" + usage, 1},
      {{"h", "u", "correct horse battery staple", "HUB"},
       "h,u,*****,HUB,,,,,,.\ncode: 1\n" + usage,
       1},
      {{"h", "u", "p", "HUB", "report"}, "h,u,*****,HUB,,,,,,report.\ncode: 1\n" + usage, 1},
      {{"h", "u", "p", "XYZ", "Type"}, "h,u,*****,,,,,,,.\ncode: 2\n" + usage, 2},
      {{"h", "u", "p", "HUB", "pattern"}, "h,u,*****,HUB,,,,,,.\ncode: 1\n" + usage, 1},
      {{"h", "u", "p", "HUB", "pattern", "P", "options"},
       "h,u,*****,HUB,,P,,,,.\ncode: 1\n" + usage,
       1},
      {{"h", "u", "p", "vlt", "pattern_file", "F", "options_file", "report"},
       "h,u,*****,VLT,,,F,,,report.\ncode: 1\n" + usage,
       1},
  };
  for (const ToolCase& c : cases) {
    SCOPED_TRACE(c.output);
    ExpectRun(c);
  }
}

TEST(CommandLineTest, WellFormedLinesAreNotServedYet) {
  const ToolCase cases[] = {
      {{"h", "u", "p", "hub", "Type"}, kNotAvailable, 1},
      // The pattern and options texts are read (each prints its trace line) before the tool
      // goes on.
      {{"h", "u", "p", "Dml", "pattern", ".Nil().End()", "extra", "more"},
       std::string("Interpret trace: .Nil().End()\n") + kNotAvailable,
       1},
      {{"h", "u", "p", "WEX", "pattern_file", "", "options", ".Nil().End()"},
       std::string("Interpret trace: .Nil().End()\n") + kNotAvailable,
       1},
  };
  for (const ToolCase& c : cases) {
    SCOPED_TRACE(c.args.back());
    ExpectRun(c);
  }
}

TEST(CommandLineTest, SpeaksTheLanguageOfTheEnvironment) {
  const struct {
    Environment env;
    std::string output;
  } cases[] = {
      {{}, kNotAvailable},
      {{{"LANG", "de_DE.UTF-8"}}, "Dieser Befehl ist noch nicht verfügbar.\n"},
      {{{"LANG", "ru_RU.UTF-8"}}, "Эта команда пока недоступна.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    ExpectRun({{"h", "u", "p", "HUB", "Type"}, c.output, 1}, c.env);
  }
}

}  // namespace
}  // namespace EndToEnd
