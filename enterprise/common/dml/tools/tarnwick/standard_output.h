// The tool's standard output: line by line on a terminal, in whole blocks into a pipe or file,
// and a failed write kept as an error instead of being lost.
//
// clang-format off
//   Tarnwick::StandardOutput output(STDOUT_FILENO,
//                                   Tarnwick::StandardOutput::ModeOf(STDOUT_FILENO));
//   {
//     const Tarnwick::ScopedStreamBuffer installed(std::cout, output);
//     std::cout << "text\n";  // any thread, one writer at a time
//   }
//   const Common::Error failure = output.Finish();  // the first failed write, if any
// clang-format on
#pragma once

#include <chrono>
#include <cstddef>
#include <streambuf>
#include <string>
#include <string_view>
#include <thread>

#include "core/common/error.h"
#include "core/common/plain_mutex.h"

namespace Tarnwick {

// A stream buffer over a file descriptor that it borrows.
// - Terminal: control characters other than tab and line feed are shown escaped ("\x1b"), and
//   every finished line is written as soon as it ends.
// - Stream (pipe, file): bytes pass unchanged and are written in blocks of up to kBlockBytes; a
//   flusher thread writes whatever has waited for kDelay, so a reader never waits longer for text
//   that is finished. sync() (std::flush, std::endl) writes at once.
// The first failed write is kept (Failure, Finish) and everything after it is dropped; the stream
// using the buffer then turns bad. Writers may be on any thread, one at a time; the flusher runs
// beside them.
class StandardOutput : public std::streambuf {
 public:
  enum class Mode { kTerminal, kStream };

  // What `fd` is connected to.
  static Mode ModeOf(int fd);

  static constexpr size_t kBlockBytes = 64 * 1024;
  static constexpr std::chrono::milliseconds kDelay{2};

  // `closed` says that the descriptor was closed when the process started (and now points to
  // /dev/null): any write then fails as a write to a closed descriptor would.
  StandardOutput(int fd, Mode mode, bool closed = false);
  StandardOutput(const StandardOutput&) = delete;
  StandardOutput& operator=(const StandardOutput&) = delete;
  // Stops the flusher; what is still held is written, its failure dropped (call Finish first).
  ~StandardOutput() override;

  // Writes everything held, stops the flusher and returns the first write failure, if any, as
  // tool error ERROR_OUTPUT. Later text is written directly. Any thread.
  Common::Error Finish() EXCLUDES(writeMutex_, mutex_);

 protected:
  int_type overflow(int_type c) override;
  std::streamsize xsputn(const char* text, std::streamsize count) override;
  int sync() override;

 private:
  // Holds or writes `text`; false once a write has failed.
  bool Append(std::string_view text) EXCLUDES(writeMutex_, mutex_);
  // Writes what is held; for `linesOnly`, up to its last line end.
  void WriteHeld(bool linesOnly) REQUIRES(writeMutex_) EXCLUDES(mutex_);
  bool WriteAll(const char* data, size_t size) REQUIRES(writeMutex_);
  void RunFlusher() EXCLUDES(writeMutex_, mutex_);
  void StopFlusher() EXCLUDES(mutex_);

  const int fd_;
  const Mode mode_;

  // One write to fd_ at a time, in the order the text was held; taken before mutex_.
  Common::PlainMutex writeMutex_ ACQUIRED_BEFORE(mutex_);

  Common::PlainMutex mutex_;
  Common::CondVar wake_;  // text became due, or stop
  // Text not yet written.
  std::string held_ GUARDED_BY(mutex_);
  std::chrono::steady_clock::time_point heldSince_ GUARDED_BY(mutex_);
  // The last byte held was 0xC2 (a C1 control may follow).
  bool lastWasLead_ GUARDED_BY(mutex_) = false;
  bool closed_;  // descriptor was closed at start
  // Errno of the first failed write.
  int failure_ GUARDED_BY(mutex_) = 0;
  bool stop_ GUARDED_BY(mutex_) = false;
  std::thread flusher_;
};

// Puts `buffer` under `stream` for its lifetime and restores the stream's previous buffer.
class ScopedStreamBuffer {
 public:
  ScopedStreamBuffer(std::ostream& stream, std::streambuf& buffer);
  ScopedStreamBuffer(const ScopedStreamBuffer&) = delete;
  ScopedStreamBuffer& operator=(const ScopedStreamBuffer&) = delete;
  ~ScopedStreamBuffer();

 private:
  std::ostream& stream_;
  std::streambuf* previous_;
};

}  // namespace Tarnwick
