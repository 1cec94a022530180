// The listing on its way out of the tool: read through a pipe while the report runs, a reader
// that leaves early, and outputs that cannot be written.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/common/testing/scratch_dir.h"
#include "enterprise/common/por/in_memory_unit_factory.h"
#include "enterprise/common/por/utils.h"
#include "platform/storrow/store_writer.h"
#include "tests/run_tool.h"

namespace EndToEnd {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Checks the tool as a child process whose standard output is a pipe, a device that refuses
// writes, a closed descriptor or a pseudo-terminal. The suite first writes one store with kTasks
// tasks; the tests then launch the report over it through Run for a finished result, StreamingRun
// for output taken while the tool works, or RunRedirected for a shell redirection. The terminal
// case writes its own small store and goes through RunOnTerminal, which forks by hand to give the
// child a terminal in place of a pipe.
constexpr unsigned kTasks = 20000;  // a listing many times larger than a pipe holds

void MakeTaskStore(const std::string& path, unsigned count,
                   const std::u16string& title = u"Write it down") {
  const auto factory = Por::Construction::CreateInMemoryUnitFactory();
  Storrow::StoreWriter::Write(
      *Storrow::StoreDatabase::Create(path), [&](Storrow::StoreWriter& writer) {
        for (unsigned i = 0; i < count; ++i) {
          Por::GuidValue guid{};
          // The index goes into the GUID so that the tasks get distinct keys: the third one has
          // data1 = 2 and zeros elsewhere.
          guid.data1 = i;
          auto key = factory->CreateGuid(guid);
          // The trait has to go on while `key` still holds the unit, since SetProperty below is
          // given the pointer by move.
          Por::Util::AddTrait(*key, Por::NameKey("PrimaryKey"), factory->CreateNil(), *factory);
          auto task = factory->CreateComposite();
          Por::Util::SetProperty(*task, Por::NameKey("ID"), std::move(key), *factory);
          Por::Util::SetProperty(*task, Por::NameKey("Title"), factory->CreateString(title),
                                 *factory);
          Por::Util::AddTrait(*task, Por::NameKey("Is"), factory->CreateString(u"Task"), *factory);
          writer.Put(*task);
        }
      });
}

class ListingOutputTest : public ::testing::Test {
 protected:
  // Runs once before the first test, so the large store is written one time and shared. scratch_
  // must be set first because Store() builds its path from it.
  static void SetUpTestSuite() {
    scratch_ = new Testing::ScratchDir("tarnwick_listing_output_test");
    MakeTaskStore(Store(), kTasks);
  }
  static void TearDownTestSuite() {
    delete scratch_;
    scratch_ = nullptr;
  }
  static std::string Store() { return scratch_->Path("tasks.db"); }
  static std::vector<std::string> ReportWords(const std::string& type = "Task") {
    return {Store(), "user", "secret", "DB", type, "report"};
  }
  // `words` run by /bin/sh as `<tool> <report words...>` with `redirection` applied.
  static RunResult RunRedirected(const std::string& redirection, const std::string& type = "Task") {
    // sh -c takes the word after its script as $0 and the rest as "$@", so the tool and its words
    // need no quoting of their own. exec replaces the shell, which makes the status that
    // RunProgram sees the tool's own.
    std::vector<std::string> args = {"-c", "exec \"$0\" \"$@\" " + redirection, ToolPath()};
    for (const std::string& word : ReportWords(type)) args.push_back(word);
    return RunProgram("/bin/sh", args);
  }

  static Testing::ScratchDir* scratch_;
};

Testing::ScratchDir* ListingOutputTest::scratch_ = nullptr;

// Runs `words` with standard output on a new pseudo-terminal (raw, so line ends stay as written)
// and returns what reached the terminal; the child is killed after `timeout`.
std::string RunOnTerminal(const std::vector<std::string>& words, seconds timeout) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
    ADD_FAILURE() << "no pseudo-terminal";
    return "";
  }
  // ptsname returns a static buffer, hence the copy. The name and the argument list are ready
  // before the fork, so the child has little more to do than open, set up and exec.
  const std::string slaveName = ::ptsname(master);
  std::vector<char*> argv;
  for (const std::string& word : words) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    const int slave = ::open(slaveName.c_str(), O_RDWR | O_NOCTTY);
    termios mode{};
    // 126, like 127 after a failed execv, reaches the parent as a non-zero exit status and fails
    // the expectation there.
    if (slave < 0 || ::tcgetattr(slave, &mode) != 0) _exit(126);
    ::cfmakeraw(&mode);
    ::tcsetattr(slave, TCSANOW, &mode);
    ::dup2(slave, STDOUT_FILENO);
    ::signal(SIGPIPE, SIG_DFL);
    ::execv(argv[0], argv.data());
    _exit(127);
  }
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  bool exited = false;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd ready{master, POLLIN, 0};
    // The 50 ms limit brings the loop back to the child check and the deadline when the terminal
    // is silent. A hang-up without POLLIN falls through to that check too.
    if (::poll(&ready, 1, 50) > 0 && (ready.revents & POLLIN)) {
      char buffer[4096];
      const ssize_t n = ::read(master, buffer, sizeof buffer);
      if (n > 0) text.append(buffer, static_cast<size_t>(n));
      continue;
    }
    // `exited` was set on an earlier pass, so another poll has since found nothing to read.
    // Leaving as soon as waitpid reports the end could lose bytes written between the poll and the
    // exit.
    if (exited) break;  // nothing more after the child's end
    int raw = 0;
    exited = ::waitpid(child, &raw, WNOHANG) == child;
    if (exited) {
      EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0) << raw;
    }
  }
  if (!exited) {
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ADD_FAILURE() << "the tool did not end on the terminal";
  }
  ::close(master);
  return text;
}

// A block counts once its closing tag and the blank line after it are there, so a listing cut off
// inside its last block gives one less.
size_t CountBlocks(const std::string& listing) {
  size_t count = 0;
  for (size_t at = 0; (at = listing.find("</object>\n\n", at)) != std::string::npos; ++at) ++count;
  return count;
}

TEST_F(ListingOutputTest, PipeReaderSeesTheFirstBlockWhileTheReportRuns) {
  // A finished run supplies the reference bytes, and its block count shows that the store really
  // yields the long listing that the streaming part relies on.
  const RunResult whole = EndToEnd::Run(ReportWords());
  ASSERT_EQ(whole.status, 0) << whole.errors;
  ASSERT_EQ(CountBlocks(whole.output), kTasks);

  StreamingRun run(ToolPath(), ReportWords());
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + seconds(20);
  while (text.find("</object>\n\n") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    // Read also returns true after 100 silent milliseconds, so the deadline bounds the wait. False
    // means the output has ended; the assertion below then judges what was collected.
    if (!run.Read(text, milliseconds(100))) break;
  }
  ASSERT_NE(text.find("</object>\n\n"), std::string::npos) << text;
  EXPECT_TRUE(run.Running()) << "the first block arrived only after the tool had ended";
  // The rest is drained before Wait, because a tool blocked on a full pipe cannot exit and Wait
  // would end up killing it.
  for (int reads = 0; reads < 100000 && run.Read(text, seconds(20)); ++reads) {
  }
  EXPECT_EQ(run.Wait(seconds(20)), 0);
  EXPECT_EQ(text, whole.output);  // the same bytes, however they were cut into writes
}

TEST_F(ListingOutputTest, ReaderThatLeavesEarlyEndsTheToolPromptly) {
  // As from a shell: SIGPIPE ends the tool quietly, the way cat ends. With SIGPIPE ignored, the
  // lost output is an error.
  const struct {
    const char* name;
    // The first word is the program and the others precede the report words. A signal ignored by
    // `trap ''` stays ignored across exec, which overrides the default that Spawn gives the shell.
    std::vector<std::string> words;
    // As DecodeStatus reports it: death by SIGPIPE, signal 13, gives 128 + 13 = 141, an ordinary
    // exit its own code.
    int status;
  } cases[] = {
      {"SIGPIPE at its default", {ToolPath()}, 128 + SIGPIPE},
      {"SIGPIPE ignored", {"/bin/sh", "-c", "trap '' PIPE; exec \"$0\" \"$@\"", ToolPath()}, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args(c.words.begin() + 1, c.words.end());
    for (const std::string& word : ReportWords()) args.push_back(word);
    StreamingRun run(c.words.front(), args);
    std::string text;
    // Waits for the first bytes, so that the pipe is closed while the listing is under way and not
    // before the tool has started writing.
    for (int reads = 0; reads < 1000 && text.empty() && run.Read(text, milliseconds(100));) {
      ++reads;
    }
    ASSERT_FALSE(text.empty());
    run.CloseOutput();
    const auto closed = std::chrono::steady_clock::now();
    // A tool that hung would be killed by Wait and give 128 + 9 = 137, which matches neither case.
    EXPECT_EQ(run.Wait(seconds(20)), c.status);
    EXPECT_LT(std::chrono::steady_clock::now() - closed, seconds(10));
  }
}

TEST_F(ListingOutputTest, OutputThatCannotBeWrittenIsAnError) {
  const struct {
    const char* redirection;
    // The store holds only Task objects, so a report on Invoice has no object to list.
    const char* type;
    int status;
    // Null where success is expected; standard error must then be empty.
    const char* reason;
  } cases[] = {
      {">/dev/full", "Task", 8, "No space left on device"},
      {">&-", "Task", 8, "Bad file descriptor"},
      // Nothing to write is no failure.
      {">/dev/full", "Invoice", 0, nullptr},
      {">&-", "Invoice", 0, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.redirection) + " " + c.type);
    const RunResult r = RunRedirected(c.redirection, c.type);
    EXPECT_EQ(r.status, c.status) << r.errors;
    // The shell has moved standard output off the test's pipe, so nothing may arrive there in any
    // of the cases.
    EXPECT_EQ(r.output, "");
    if (c.reason == nullptr) {
      EXPECT_EQ(r.errors, "");
      continue;
    }
    EXPECT_EQ(r.errors.rfind("Error 0x8: The output cannot be written to standard output: ", 0), 0u)
        << r.errors;
    EXPECT_NE(r.errors.find(c.reason), std::string::npos) << r.errors;
  }
}

TEST_F(ListingOutputTest, TerminalShowsControlCharactersEscapedAndPipeKeepsThem) {
  // A store of its own, so the task count of the shared one stays at kTasks.
  const std::string store = scratch_->Path("controls.db");
  MakeTaskStore(store, 1, u"\x1b]0;owned\x07\x1b[2J\u009b1m\ttab \u00e9");
  const std::vector<std::string> words = {ToolPath(), store,  "user",  "secret",
                                          "DB",       "Task", "report"};
  // `words` starts with the tool because execv needs it as argv[0]; Run adds it by itself, so the
  // piped call below leaves it out.
  const std::string shown = RunOnTerminal(words, seconds(20));
  EXPECT_NE(shown.find("    Title (Common::String) = "
                       "\\x1b]0;owned\\x07\\x1b[2J\\xc2\\x9b1m\ttab \xc3\xa9\n"),
            std::string::npos)
      << shown;
  // Searches the whole report, so a raw escape byte outside the title fails the test as well.
  EXPECT_EQ(shown.find('\x1b'), std::string::npos) << shown;

  const RunResult piped = EndToEnd::Run({store, "user", "secret", "DB", "Task", "report"});
  EXPECT_EQ(piped.status, 0);
  // The literal is split after \x9b because a hex escape takes every hex digit that follows and
  // would swallow the 1.
  EXPECT_NE(piped.output.find("    Title (Common::String) = "
                              "\x1b]0;owned\x07\x1b[2J\xc2\x9b"
                              "1m\ttab \xc3\xa9\n"),
            std::string::npos);
}

}  // namespace
}  // namespace EndToEnd
