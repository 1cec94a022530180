// Tests of the tool's standard output: terminal lines and escapes, stream blocks written without
// a flush, kept write failures.
#include "enterprise/common/dml/tools/tarnwick/standard_output.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <ostream>
#include <string>

#include "core/common/error_text.h"
#include "core/common/utf.h"
#include "enterprise/common/dml/tools/tarnwick/exit_code.h"

namespace Tarnwick {
namespace {

// Each test writes through a std::ostream over a StandardOutput and checks what comes out at the
// other end or which error Finish returns. The fixture supplies a fresh pipe whose read end is
// polled against a deadline, so missing output shows up as a short string and not as a hang. The
// failure tests open descriptors of their own, on which every write fails.
class PipeFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    // Non-blocking ends keep a read from hanging should the pipe turn out empty after poll.
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    read_ = fds[0];
    write_ = fds[1];
  }
  void TearDown() override {
    ::close(read_);
    if (write_ >= 0) ::close(write_);
  }

  // What reaches the pipe within `timeout` (stops early once `until` bytes are there).
  std::string ReadFor(std::chrono::milliseconds timeout, size_t until) const {
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (text.size() < until) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd ready{read_, POLLIN, 0};
      // A timeout or an interrupted poll goes back to the deadline check, which ends the loop.
      if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(read_, buffer, sizeof buffer);
      if (n <= 0) break;
      text.append(buffer, static_cast<size_t>(n));
    }
    return text;
  }

  int read_ = -1;
  int write_ = -1;
};

using StandardOutputTest = PipeFixture;

TEST_F(StandardOutputTest, StreamTextReachesTheReaderWithoutAFlush) {
  StandardOutput output(write_, StandardOutput::Mode::kStream);
  std::ostream out(&output);
  const std::string block = "<object id=\"x\">\n  Root (NIL)\n</object>\n\n";
  out << block;
  // Nothing flushes: the flusher writes what has waited its delay.
  EXPECT_EQ(ReadFor(std::chrono::seconds(5), block.size()), block);
  // Finish writes these four bytes itself if the flusher has not done so yet, so the result does
  // not depend on timing.
  out << "tail";
  EXPECT_EQ(output.Finish().GetCode(), 0u);
  EXPECT_EQ(ReadFor(std::chrono::seconds(5), 4), "tail");
}

TEST_F(StandardOutputTest, StreamPassesControlCharactersUnchanged) {
  StandardOutput output(write_, StandardOutput::Mode::kStream);
  std::ostream out(&output);
  // Holds both plain controls and the pair 0xC2 0x9B, all of which terminal mode would escape.
  const std::string text = "a\x1b]0;title\x07\r\x7f\xc2\x9b\n";
  out << text << std::flush;
  EXPECT_EQ(ReadFor(std::chrono::seconds(5), text.size()), text);
}

TEST_F(StandardOutputTest, TerminalWritesEachFinishedLineWithControlsEscaped) {
  StandardOutput output(write_, StandardOutput::Mode::kTerminal);
  std::ostream out(&output);
  // The trailing 0xC2 is kept back as a possible start of a C1 control. The check that follows
  // asks for 1000 bytes, more than will come, so it waits out its 200 ms and would also catch text
  // written too early.
  out << "a\x1b]0;title\x07 b\tc\r\n"
      << "d\x7f \xc2\x9b[2J \xc2\xa0\xc3\xa9 e"
      << "\xc2";
  // The finished line is there at once; the unfinished one waits for its end or a flush.
  EXPECT_EQ(ReadFor(std::chrono::milliseconds(200), 1000), "a\\x1b]0;title\\x07 b\tc\\x0d\n");
  // Completes the pair begun by the previous output, so both bytes appear escaped although they
  // came in separate writes.
  out << "\x85\n";
  EXPECT_EQ(ReadFor(std::chrono::seconds(5), 32),
            "d\\x7f \\xc2\\x9b[2J \xc2\xa0\xc3\xa9 e\\xc2\\x85\n");
  // A flush cannot wait for a second byte, so the lone 0xC2 goes out as it is.
  out << "\xc2" << std::flush;
  EXPECT_EQ(ReadFor(std::chrono::seconds(5), 1), "\xc2");
}

TEST_F(StandardOutputTest, FailedWriteIsKeptAndLaterTextDropped) {
  // Both cases use the same broken pipe; with `closed` set, WriteAll fails with EBADF before it
  // touches the descriptor.
  for (const bool closed : {false, true}) {
    SCOPED_TRACE(closed ? "closed at start" : "reader gone");
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    ::close(fds[0]);  // writes fail with EPIPE; the test process ignores SIGPIPE below
    // By default SIGPIPE would end the test process before write could return EPIPE.
    const auto previous = ::signal(SIGPIPE, SIG_IGN);
    {
      StandardOutput output(fds[1], StandardOutput::Mode::kStream, closed);
      std::ostream out(&output);
      // Exactly one full block makes Append write on this thread, so the stream is already bad
      // when "more" follows.
      out << std::string(StandardOutput::kBlockBytes, 'x');
      out << "more" << std::flush;
      EXPECT_TRUE(out.bad());
      const Common::Error failure = output.Finish();
      EXPECT_EQ(failure.GetCode(), static_cast<unsigned>(ERROR_OUTPUT));
      const std::string text = Common::Utf16ToUtf8(Common::GetErrorText(failure));
      EXPECT_NE(text.find("The output cannot be written to standard output: "), std::string::npos)
          << text;
      EXPECT_NE(text.find(closed ? "Bad file descriptor" : "Broken pipe"), std::string::npos)
          << text;
    }
    ::signal(SIGPIPE, previous);
    ::close(fds[1]);
  }
}

TEST_F(StandardOutputTest, FullDeviceIsAFailure) {
  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  StandardOutput output(full, StandardOutput::Mode::kStream);
  std::ostream out(&output);
  // Ten bytes stay below the block size, so the insertion itself only holds them. The write fails
  // later, in the flusher or in Finish, and either way Finish has to return the error.
  out << "one block\n";
  const Common::Error failure = output.Finish();
  EXPECT_EQ(failure.GetCode(), static_cast<unsigned>(ERROR_OUTPUT));
  ::close(full);
}

}  // namespace
}  // namespace Tarnwick
