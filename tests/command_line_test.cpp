// The tool's command line as an operator sees it: what it prints and how it ends.
#include <gtest/gtest.h>

#include "core/common/testing/scratch_dir.h"
#include "tests/run_tool.h"

namespace EndToEnd {
namespace {

const char kUsage[] =
    "Usage: tarnwick.exe <hostname> <user> <password> <service> <query>\n"
    "Where: <service> - HUB | VLT | WEX | DML | DB\n"
    "       <query> - <object_type>\n"
    "               | pattern <pattern> [options <options>]\n"
    "               | pattern_file <filename> [options_file <filename>] [report]\n";

struct ToolCase {
  std::vector<std::string> args;
  std::string output;
  int status;
};

void ExpectRun(const ToolCase& c, const Environment& env = {}) {
  const RunResult r = EndToEnd::Run(c.args, env);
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

// A well-formed line goes on to the service: with no service listening in the socket directory,
// the local road fails naming the selector, and the cause names the socket of the selector's id.
TEST(CommandLineTest, WellFormedLinesGoOnToTheService) {
  const Testing::ScratchDir sockets("tarnwick_command_line_sockets");
  const Environment env = {{"TARNWICK_IPC_DIR", sockets.Root()}};
  const struct {
    std::vector<std::string> args;
    std::string head;  // what comes before the error's text
    std::string selector;
    int id;
  } cases[] = {
      {{"localhost", "u", "p", "hub", "Type"}, "", "HUB", 33},
      // The pattern and options texts are read (each prints its trace line) before the tool
      // goes on; with DML the host word is not used.
      {{"h", "u", "p", "Dml", "pattern", ".Nil().End()", "extra", "more"},
       "Interpret trace: .Nil().End()\n",
       "DML",
       46},
      {{"localhost", "u", "p", "WEX", "pattern_file", "", "options", ".Nil().End()"},
       "Interpret trace: .Nil().End()\n",
       "WEX",
       35},
      {{"localhost", "u", "p", "vlt", "Type", "report"}, "", "VLT", 34},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.selector);
    const RunResult r = EndToEnd::Run(c.args, env);
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(
        r.output.rfind(
            c.head + "Error 0x3: Failed to create local connection with " + c.selector + "\n|", 0),
        0u)
        << r.output;
    EXPECT_NE(r.output.find("No service is listening at " + sockets.Root() + "/service-" +
                            std::to_string(c.id) + ".\n"),
              std::string::npos)
        << r.output;
    EXPECT_EQ(r.errors, "");
  }
}

// The tool's error and its cause speak the language of the environment.
TEST(CommandLineTest, SpeaksTheLanguageOfTheEnvironment) {
  const Testing::ScratchDir sockets("tarnwick_command_line_sockets");
  const std::string socket = sockets.Root() + "/service-33";
  const struct {
    std::string language;
    std::string first;
    std::string cause;
  } cases[] = {
      {"", "Error 0x3: Failed to create local connection with HUB\n",
       "No service is listening at " + socket + ".\n"},
      {"de_DE.UTF-8", "Fehler 0x3: Die lokale Verbindung mit HUB konnte nicht hergestellt werden\n",
       "An " + socket + " lauscht kein Dienst.\n"},
      {"ru_RU.UTF-8", "Ошибка 0x3: Не удалось создать локальное соединение с HUB\n",
       "По адресу " + socket + " служба не ожидает соединений.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cause);
    Environment env = {{"TARNWICK_IPC_DIR", sockets.Root()}};
    if (!c.language.empty()) env["LANG"] = c.language;
    const RunResult r = EndToEnd::Run({"localhost", "u", "p", "HUB", "Type"}, env);
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.output.rfind(c.first, 0), 0u) << r.output;
    EXPECT_NE(r.output.find(c.cause), std::string::npos) << r.output;
  }
}

}  // namespace
}  // namespace EndToEnd
