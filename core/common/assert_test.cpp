/*
 * Checks the assertion layer at two levels. Value parsing, status text and frame formatting are
 * called directly with given inputs. The handler itself reads its configuration once per process
 * and may abort, so its tests start the probe program afresh for each case: RunProbe passes it a
 * scenario name and an environment, waits for it, and returns its exit status, signal and both
 * output streams as an Outcome. The tests then match that text, which ties them to the exact
 * wording of reports and traces. The probe must lie in the test program's own directory.
 */
#include "core/common/assert.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/common/module_path.h"

namespace Common {
namespace {

// Numbers are hexadecimal with or without a prefix: "24" is 0x24, 32 + 4, the same as "log abort".
// In "log 0" the log word is met before the unknown one, so the flag stays true although handling
// is off; in "bogus log" the scan stops first.
TEST(SafeAssertConfigTest, ValuesGiveMasks) {
  const std::string longValue = std::string(125, ' ') + "log";  // cut to "lo" by the 127 limit
  const struct {
    const char* value;
    uint64_t mask;
    bool readLogFile;
  } cases[] = {
      {nullptr, 78, false},
      {"", 78, false},
      {"0x24", 0x24, true},
      {"0X4", 0x4, true},
      {"24", 0x24, true},
      {"0x40", 0x40, false},
      {"log abort", 0x24, true},
      {"abort log", 0x24, true},
      {"log stack", 0x44, true},
      {"stack", 0x40, false},
      {"  event   debug ", 0xA, false},
      {"break msgbox", 0x11, false},
      {"log 0", kSafeAssertOff, true},
      {"0", kSafeAssertOff, false},
      {"0xzz", kSafeAssertOff, false},
      {"Log", kSafeAssertOff, false},
      {"abort\tlog", kSafeAssertOff, false},  // only the blank separates words
      {"bogus log", kSafeAssertOff, false},
      {longValue.c_str(), kSafeAssertOff, false},
  };
  for (const auto& c : cases) {
    // Preset to the opposite of the expected value, so a case passes only if the parser really
    // writes the flag.
    bool readLogFile = !c.readLogFile;
    EXPECT_EQ(ParseSafeAssertValue(c.value, readLogFile), c.mask) << (c.value ? c.value : "null");
    EXPECT_EQ(readLogFile, c.readLogFile) << (c.value ? c.value : "null");
  }
  bool readLogFile = false;
  EXPECT_EQ(ParseSafeAssertValue((std::string(124, ' ') + "log").c_str(), readLogFile), 4u);
}

TEST(DebuggerTest, TracerPidField) {
  const std::string none = "Name:\tx\nState:\tR\nTracerPid:\t0\nUid:\t0\n";
  // The cut made below at the first 1 leaves 47 of this number, which is still non-zero.
  const std::string traced = "Name:\tx\nTracerPid:\t4711\n";
  const std::string missing = "Name:\tx\n";
  EXPECT_FALSE(StatusShowsTracer(none.data(), none.size()));
  EXPECT_TRUE(StatusShowsTracer(traced.data(), traced.size()));
  EXPECT_FALSE(StatusShowsTracer(missing.data(), missing.size()));
  // The number may be cut by the end of what was read.
  EXPECT_TRUE(StatusShowsTracer(traced.data(), traced.find('1')));
  // Holds only while nothing traces the test program; running it under a debugger fails here.
  EXPECT_FALSE(IsDebuggerAttached());
}

// Short fields are padded to a column, and a longer one, such as the demangled name, pushes the
// rest to the right instead of being cut. Text without a module and symbol is kept and padded with
// blanks; the empty frame gives 40 of them.
TEST(BacktraceTest, FrameLines) {
  const struct {
    const char* frame;
    std::string line;
  } cases[] = {
      {"./prog(main+0x1d) [0x4005d6]",
       "./prog                         ( main                                      + 0x1d  ) "
       " [0x4005d6]"},
      {"/lib/libx.so(_ZN6Common15AssertionFailedEPKcS1_i+0x3a) [0x7f01]",
       "/lib/libx.so                   ( Common::AssertionFailed(char const*, char const*, int)  "
       "+ 0x3a  )  [0x7f01]"},
      {"./prog(+0x1d) [0x1]",
       "./prog                         (                                           + 0x1d  )  "
       "[0x1]"},
      {"./prog(sym) [0x1]",
       "./prog                         ( sym                                               )  "
       "[0x1]"},
      {"[0x1234]", "[0x1234]                                "},
      {"", std::string(40, ' ')},
  };
  for (const auto& c : cases) {
    char line[4096];
    FormatBacktraceFrame(c.frame, line, sizeof line);
    EXPECT_EQ(std::string(line), c.line) << c.frame;
  }
}

bool CountFrame(uint32_t, const char*, void* context) {
  ++*static_cast<int*>(context);
  return true;
}

bool StopAtOnce(uint32_t, const char*, void* context) {
  ++*static_cast<int*>(context);
  return false;
}

// The result is that of the last callback, so stopping at the first frame gives false after one
// call. With a limit of 0 no callback runs, and the result is false as well.
TEST(BacktraceTest, CallbackSeesFramesAndMayStop) {
  int frames = 0;
  EXPECT_TRUE(FormatBacktrace(BacktraceRequest{32, CountFrame, &frames}));
  EXPECT_GT(frames, 1);
  EXPECT_LE(frames, 32);
  frames = 0;
  EXPECT_FALSE(FormatBacktrace(BacktraceRequest{32, StopAtOnce, &frames}));
  EXPECT_EQ(frames, 1);
  EXPECT_FALSE(FormatBacktrace(BacktraceRequest{0, CountFrame, &frames}));
}

// What the probe program did under one environment.
struct Outcome {
  int exitCode = -1;  // -1 when killed by a signal
  int signal = 0;
  std::string out;
  std::string err;
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The given strings are the child's whole environment, so KORVATH variables set around the test
// run cannot reach the probe. argv and envp are built before the fork and only point into the
// arguments and locals, which stay alive until execve has replaced the child's memory.
Outcome RunProbe(const char* scenario, const std::vector<std::string>& environment) {
  const std::string path = GetModulePath();
  const std::string probe = path.substr(0, path.rfind('/') + 1) + "core_common_assert_probe";
  // Named per test process: other builds may run the same test at the same time.
  const std::string stem = testing::TempDir() + "assert_probe_" + std::to_string(getpid());
  const std::string outPath = stem + "_out";
  const std::string errPath = stem + "_err";
  std::vector<char*> envp;
  for (const std::string& v : environment) envp.push_back(const_cast<char*>(v.c_str()));
  envp.push_back(nullptr);
  char* argv[] = {const_cast<char*>(probe.c_str()), const_cast<char*>(scenario), nullptr};

  const pid_t child = fork();
  if (child == 0) {
    const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(out, 1);
    dup2(err, 2);
    execve(probe.c_str(), argv, envp.data());
    // Reached only if execve fails. _exit leaves out the exit handlers and stream buffers that the
    // child inherited from the test, and 127 then shows up as a wrong exit code.
    _exit(127);
  }
  Outcome outcome;
  int status = 0;
  // The files are complete only once the child has ended, so this wait has to come before they are
  // read.
  waitpid(child, &status, 0);
  if (WIFEXITED(status)) outcome.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) outcome.signal = WTERMSIG(status);
  outcome.out = ReadFile(outPath);
  outcome.err = ReadFile(errPath);
  std::remove(outPath.c_str());
  std::remove(errPath.c_str());
  return outcome;
}

size_t CountLines(const std::string& text) { return std::count(text.begin(), text.end(), '\n'); }

const char kReport[] = "Assertion failed: x == 1, file core/common/probe, line 42\n";

TEST(AssertionHandlerTest, DefaultReportsTracesAndGoesOn) {
  const Outcome o = RunProbe("assert", {});
  EXPECT_EQ(o.exitCode, 0) << o.err;
  ASSERT_EQ(o.err.rfind(kReport, 0), 0u) << o.err;
  // sizeof counts the terminator, so 1 less is the length of the report; what follows it on
  // standard error is the backtrace.
  const std::string backtrace = o.err.substr(sizeof kReport - 1);
  EXPECT_GE(CountLines(backtrace), 2u);
  // Frames 0 and 1 are left out (the handler itself shows only where a sanitizer's interceptor
  // adds a frame); the caller is demangled.
  EXPECT_EQ(backtrace.find("Common::FormatBacktrace"), std::string::npos) << backtrace;
  EXPECT_NE(backtrace.find("( Common::AssertionFailed(char const*, char const*, int)"),
            std::string::npos)
      << backtrace;
  const std::string firstTrace =
      "trace 5 0 27 1: Assertion failed: x == 1, file core/common/probe, line 42\n";
  EXPECT_EQ(o.out.rfind(firstTrace, 0), 0u) << o.out;
  // The event holds the same lines as the log, but joined without a final line feed; the probe
  // counts line feeds plus one, so five lines show as 5 in both.
  const std::string stackTrace = "trace 5 0 27 " + std::to_string(CountLines(backtrace)) + ": " +
                                 backtrace.substr(0, backtrace.find('\n')) + "\n";
  EXPECT_EQ(o.out.substr(firstTrace.size(), stackTrace.size()), stackTrace);
  EXPECT_NE(o.out.find("mask 0x4e\ncontinued\n"), std::string::npos) << o.out;
}

TEST(AssertionHandlerTest, Configurations) {
  const std::string logFile = testing::TempDir() + "assert_log_" + std::to_string(getpid());
  // The handler appends, so a file left by an earlier process with the same number would spoil the
  // final comparison.
  std::remove(logFile.c_str());
  // In the long case the report keeps 539 characters: 18 go to "Assertion failed: " and 521 are
  // left for the x run, so 522 must not appear. The close cases close one descriptor twice;
  // without KORVATH_SAFE_CLOSE the second close aborts, and "first 0" is still there because the
  // probe flushes before it.
  const struct {
    std::vector<std::string> environment;
    const char* scenario;
    int signal;
    std::vector<std::string> outHas;
    std::vector<std::string> outLacks;
    std::string err;
  } cases[] = {
      {{"KORVATH_SAFE_ASSERT=log stack", "KORVATH_SAFE_ASSERT_LOGFILE=stdout"},
       "assert",
       0,
       {kReport, "( Common::AssertionFailed(", "mask 0x44\ncontinued"},
       {"trace "},
       ""},
      {{"KORVATH_SAFE_ASSERT=stack"}, "assert", 0, {"mask 0x40\ncontinued"}, {"trace ", "Ass"}, ""},
      {{"KORVATH_SAFE_ASSERT=event"},
       "assert",
       0,
       {"trace 5 0 27 1: Assertion failed", "mask 0x8\n"},
       {"trace 5 0 27 2"},
       ""},
      {{"KORVATH_SAFE_ASSERT=0x24"}, "assert", SIGABRT, {}, {"continued"}, kReport},
      {{"KORVATH_SAFE_ASSERT=log 0", "KORVATH_SAFE_ASSERT_LOGFILE=stdout"},
       "assert",
       0,
       {"mask 0xffffffffffffffff\ncontinued"},
       {"Ass", "trace"},
       ""},
      {{"KORVATH_SAFE_ASSERT=log", "KORVATH_SAFE_ASSERT_LOGFILE=stdout"},
       "long",
       0,
       {"Assertion failed: " + std::string(521, 'x') + "\n"},
       {std::string(522, 'x')},
       ""},
      {{"KORVATH_SAFE_ASSERT=log", "KORVATH_SAFE_ASSERT_LOGFILE=stdout"},
       "unexpected",
       0,
       {"core_common_assert_probe: core/x:7: open: Unexpected error: No such file or directory.\n"
        "core_common_assert_probe: core/y:8: Unexpected error: Permission denied.\n"},
       {},
       ""},
      {{"KORVATH_SAFE_ASSERT=0"}, "handled", 0, {"handled 0\n"}, {}, ""},
      {{"KORVATH_SAFE_ASSERT=log"}, "handled", 0, {"handled 1\n"}, {}, "text\n"},
      {{"KORVATH_SAFE_ASSERT=log", "KORVATH_SAFE_ASSERT_LOGFILE=/nonexistent/dir/log"},
       "handled",
       0,
       {"handled 1\n"},
       {},
       "text\n"},
      {{"KORVATH_SAFE_ASSERT=log", "KORVATH_SAFE_ASSERT_LOGFILE=stdout"},
       "unlock",
       0,
       {"Assertion failed: ret == 0 && \"Probably unlock from non-owner thread!\", file "
        "core/common/unix/mutex_unix, line 51\n",
        "continued"},
       {},
       ""},
      {{"KORVATH_SAFE_ASSERT=log", "KORVATH_SAFE_ASSERT_LOGFILE=stdout"},
       "tls",
       0,
       {"Assertion failed: key != Common::Tls::OUT_OF_INDEXES, file core/common/unix/tls_unix, "
        "line ",
        "value (nil)\n"},
       {},
       ""},
      {{"KORVATH_SAFE_ASSERT=log", "KORVATH_SAFE_ASSERT_LOGFILE=stdout"},
       "guid",
       0,
       {"Assertion failed: t, file core/common/guid, line ", "parsed 0\n"},
       {},
       ""},
      {{}, "close", SIGABRT, {"first 0\n"}, {"second"}, ""},
      {{"KORVATH_SAFE_CLOSE=abort"}, "close", SIGABRT, {"first 0\n"}, {"second"}, ""},
      {{"KORVATH_SAFE_CLOSE=ignore"}, "close", 0, {"second -1 EBADF\n"}, {}, ""},
  };
  for (const auto& c : cases) {
    const std::string what =
        std::string(c.scenario) + " " + (c.environment.empty() ? "" : c.environment.front());
    const Outcome o = RunProbe(c.scenario, c.environment);
    EXPECT_EQ(o.signal, c.signal) << what;
    // A child killed by a signal has no exit status and keeps -1, so only normal ends are checked.
    if (c.signal == 0) {
      EXPECT_EQ(o.exitCode, 0) << what;
    }
    for (const std::string& s : c.outHas)
      EXPECT_NE(o.out.find(s), std::string::npos) << what << o.out;
    for (const std::string& s : c.outLacks)
      EXPECT_EQ(o.out.find(s), std::string::npos) << what << o.out;
    EXPECT_EQ(o.err, c.err) << what;
  }

  // The log file is opened for appending; the report reaches it even when an abort follows.
  for (int run = 0; run < 2; ++run) {
    const Outcome o = RunProbe(
        "assert", {"KORVATH_SAFE_ASSERT=abort log", "KORVATH_SAFE_ASSERT_LOGFILE=" + logFile});
    EXPECT_EQ(o.signal, SIGABRT);
    EXPECT_EQ(o.err, "");
  }
  // Two reports in a row show that the second run appended, and that each was flushed before its
  // abort.
  EXPECT_EQ(ReadFile(logFile), std::string(kReport) + kReport);
  std::remove(logFile.c_str());
}

}  // namespace
}  // namespace Common
