// The child-process harness itself: input and output, exit status, environment and the timeout.
#include "tests/run_tool.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

namespace EndToEnd {
namespace {

using namespace std::chrono_literals;

struct ShellCase {
  const char* script;
  Environment env;
  std::string input;
  std::string output;
  std::string errors;
  int status;
};

TEST(RunToolTest, CollectsOutputAndStatus) {
  // The parent's language must not leak into the child.
  setenv("LANG", "de_DE.UTF-8", 1);
  setenv("LC_ALL", "de_DE.UTF-8", 1);
  const ShellCase cases[] = {
      {"cat", {}, "abc\n", "abc\n", "", 0},
      {"echo out; echo err >&2; exit 3", {}, "", "out\n", "err\n", 3},
      {"echo \"$X|$LANG|$LC_ALL\"", {{"X", "1"}}, "", "1||\n", "", 0},
      {"echo \"$LANG\"", {{"LANG", "ru_RU.UTF-8"}}, "", "ru_RU.UTF-8\n", "", 0},
      // A child that reads only one character, or nothing, leaves the rest unread.
      {"head -c 1", {}, std::string(1 << 20, 'x'), "x", "", 0},
      {"exit 0", {}, std::string(1 << 20, 'x'), "", "", 0},
      {"kill -TERM $$", {}, "", "", "", 128 + 15},
  };
  for (const ShellCase& c : cases) {
    SCOPED_TRACE(c.script);
    const RunResult r = RunProgram("/bin/sh", {"-c", c.script}, c.env, c.input);
    EXPECT_EQ(r.output, c.output);
    EXPECT_EQ(r.errors, c.errors);
    EXPECT_EQ(r.status, c.status);
    EXPECT_FALSE(r.timedOut);
  }
  unsetenv("LANG");
  unsetenv("LC_ALL");
}

TEST(RunToolTest, PassesMoreThanAPipeFullBothWays) {
  std::string input;
  for (int i = 0; input.size() < (4u << 20); ++i) input += std::to_string(i) + "\n";
  const RunResult r = RunProgram("/bin/cat", {}, {}, input);
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.output == input) << "output of " << r.output.size() << " bytes differs";
}

TEST(RunToolTest, KillsAChildThatHangs) {
  const auto start = std::chrono::steady_clock::now();
  // The first child keeps its output open; the second closes it and still does not end.
  for (const char* script : {"echo started; exec sleep 30", "exec >&- 2>&-; exec sleep 30"}) {
    SCOPED_TRACE(script);
    const RunResult r = RunProgram("/bin/sh", {"-c", script}, {}, {}, 300ms);
    EXPECT_TRUE(r.timedOut);
    EXPECT_EQ(r.status, 128 + 9);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

// The harness ignores SIGPIPE for itself; its children must not inherit that.
TEST(RunToolTest, ChildStartsWithSigpipeAtItsDefault) {
  const RunResult r = RunProgram("/bin/sh", {"-c", "yes | head -c 1"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.output, "y");
  EXPECT_FALSE(r.timedOut);
  const RunResult status = RunProgram("/bin/cat", {"/proc/self/status"});
  const size_t at = status.output.find("\nSigIgn:\t");
  ASSERT_NE(at, std::string::npos) << status.output;
  const unsigned long long ignored = std::stoull(status.output.substr(at + 9, 16), nullptr, 16);
  EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u);
}

TEST(RunToolTest, ReportsAProgramThatCannotStart) {
  EXPECT_THROW(RunProgram("/nonexistent/tarnwick", {}), std::system_error);
}

}  // namespace
}  // namespace EndToEnd
