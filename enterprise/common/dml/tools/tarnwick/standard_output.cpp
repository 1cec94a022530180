// The tool's standard output: terminal lines, stream blocks, kept write failures.
#include "enterprise/common/dml/tools/tarnwick/standard_output.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <ostream>
#include <system_error>

#include "core/common/catalogue.h"
#include "core/common/line_tag.h"
#include "core/common/utf.h"
#include "enterprise/common/dml/tools/tarnwick/exit_code.h"

namespace Tarnwick {
namespace {

// Text from a std::ostream enters through overflow or xsputn, is gathered in held_ by Append, and
// leaves through WriteHeld and WriteAll. In stream mode a flusher thread calls the same WriteHeld
// for text that has waited long enough. writeMutex_ spans taking the text and writing it, which
// keeps the order, while mutex_ guards only the shared state, so a slow descriptor does not block
// the gathering. The first errno stays in failure_, which makes later appends fail and which
// Finish turns into an error.
constexpr char kSource[] = "enterprise/common/dml/tools/tarnwick/standard_output";

constexpr unsigned char kC1Lead = 0xC2;  // U+0080..U+009F are 0xC2 0x80..0x9F in UTF-8

bool IsControl(unsigned char c) { return (c < 0x20 && c != '\t' && c != '\n') || c == 0x7F; }

void AppendEscaped(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\x";
  out += kHex[c >> 4];
  out += kHex[c & 0xF];
}

}  // namespace

StandardOutput::Mode StandardOutput::ModeOf(int fd) {
  return ::isatty(fd) == 1 ? Mode::kTerminal : Mode::kStream;
}

StandardOutput::StandardOutput(int fd, Mode mode, bool closed)
    : fd_(fd), mode_(mode), closed_(closed) {
  // The room beyond one block lets an append cross the block limit, by up to 4096 bytes, without
  // reallocating.
  held_.reserve(kBlockBytes + 4096);
  if (mode_ == Mode::kStream) flusher_ = std::thread(&StandardOutput::RunFlusher, this);
}

StandardOutput::~StandardOutput() {
  // The flusher uses the members and must be joined before they go; destroying a joinable
  // std::thread would also terminate the process.
  StopFlusher();
  Common::PlainLock write(writeMutex_);
  WriteHeld(false);
}

Common::Error StandardOutput::Finish() {
  StopFlusher();
  int failure;
  {
    Common::PlainLock write(writeMutex_);
    WriteHeld(false);
    Common::PlainLock lock(mutex_);
    failure = failure_;
  }
  if (failure == 0) return Common::NoError;
  const std::u16string reason = Common::Utf8ToUtf16(std::generic_category().message(failure));
  return Common::Error(
      ERROR_OUTPUT,
      Common::FormatOneArgument(Common::LookupMessage(Common::Msg::TarnwickOutputFailed), reason),
      Common::MakeLineTag(kSource, "Finish", __LINE__));
}

// No put area is ever set, so single characters arrive here; eof carries no character and just
// reports success.
StandardOutput::int_type StandardOutput::overflow(int_type c) {
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  const char byte = traits_type::to_char_type(c);
  return xsputn(&byte, 1) == 1 ? c : traits_type::eof();
}

std::streamsize StandardOutput::xsputn(const char* text, std::streamsize count) {
  if (count <= 0) return 0;
  // All or nothing: the full count also covers text that is only held, and 0 makes the stream turn
  // bad.
  return Append(std::string_view(text, static_cast<size_t>(count))) ? count : 0;
}

int StandardOutput::sync() {
  Common::PlainLock write(writeMutex_);
  WriteHeld(false);
  Common::PlainLock lock(mutex_);
  return failure_ == 0 ? 0 : -1;
}

bool StandardOutput::Append(std::string_view text) {
  bool writeNow;
  {
    Common::PlainLock lock(mutex_);
    if (failure_ != 0) return false;
    const bool wasEmpty = held_.empty() && !lastWasLead_;
    if (mode_ == Mode::kTerminal) {
      for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        // The decision on a 0xC2 waits for the next byte, even across calls: 0xC2 0x85 becomes
        // "\xc2\x85" in visible characters, while 0xC2 0xA0 passes unchanged. In the second case
        // the current byte still goes through the checks below, as it may itself be a control or
        // another 0xC2.
        if (lastWasLead_) {
          lastWasLead_ = false;
          if (c >= 0x80 && c <= 0x9F) {
            AppendEscaped(held_, kC1Lead);
            AppendEscaped(held_, c);
            continue;
          }
          held_ += static_cast<char>(kC1Lead);
        }
        if (c == kC1Lead) {
          lastWasLead_ = true;
        } else if (IsControl(c)) {
          AppendEscaped(held_, c);
        } else {
          held_ += ch;
        }
      }
      writeNow = held_.find('\n') != std::string::npos;
    } else {
      held_.append(text);
      // Once stop_ is set no flusher will pick up a remainder, so even a single byte is written
      // directly.
      writeNow = held_.size() >= kBlockBytes || stop_;
    }
    // Only text entering an empty buffer starts the clock; later text does not postpone the write.
    if (wasEmpty && !writeNow && mode_ == Mode::kStream) {
      heldSince_ = std::chrono::steady_clock::now();
      wake_.NotifyOne();
    }
  }
  if (!writeNow) return true;
  Common::PlainLock write(writeMutex_);
  WriteHeld(mode_ == Mode::kTerminal);
  Common::PlainLock lock(mutex_);
  return failure_ == 0;
}

void StandardOutput::WriteHeld(bool linesOnly) {
  std::string out;
  {
    Common::PlainLock lock(mutex_);
    if (!linesOnly && lastWasLead_) {
      held_ += static_cast<char>(kC1Lead);
      lastWasLead_ = false;
    }
    // With "ab\ncd" held, linesOnly gives end 3: "ab\n" is written and "cd" stays.
    const size_t end = linesOnly ? held_.rfind('\n') + 1 : held_.size();  // npos + 1 is 0
    if (end == 0) return;
    if (end == held_.size()) {
      out.swap(held_);
      held_.reserve(out.capacity());
    } else {
      out.assign(held_, 0, end);
      held_.erase(0, end);
    }
  }
  if (WriteAll(out.data(), out.size())) return;
  // Saved before the lock is taken, because later calls may change errno.
  const int error = errno;
  Common::PlainLock lock(mutex_);
  if (failure_ == 0) failure_ = error;
  held_.clear();
  lastWasLead_ = false;
}

bool StandardOutput::WriteAll(const char* data, size_t size) {
  if (closed_) {
    errno = EBADF;
    return false;
  }
  while (size > 0) {
    const ssize_t n = ::write(fd_, data, size);
    if (n > 0) {
      data += n;
      size -= static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // A descriptor left non-blocking by whoever started us: wait until it takes more.
      pollfd ready{fd_, POLLOUT, 0};
      if (::poll(&ready, 1, -1) >= 0 || errno == EINTR) continue;
      return false;
    }
    // write sets no errno when it returns 0, and a failure_ of 0 would mean that nothing failed.
    if (n == 0) errno = EIO;
    return false;
  }
  return true;
}

void StandardOutput::RunFlusher() {
  Common::PlainLock lock(mutex_);
  while (!stop_) {
    if (held_.empty() || failure_ != 0) {
      wake_.Wait(lock);
      continue;
    }
    const auto due = heldSince_ + kDelay;
    if (std::chrono::steady_clock::now() < due) {
      wake_.WaitUntil(lock, due);
      continue;
    }
    // WriteHeld takes mutex_ itself, and writeMutex_ has to come first. If a writer empties held_
    // in this gap, WriteHeld simply returns.
    lock.Unlock();
    {
      Common::PlainLock write(writeMutex_);
      WriteHeld(false);
    }
    lock.Lock();
  }
}

void StandardOutput::StopFlusher() {
  {
    Common::PlainLock lock(mutex_);
    stop_ = true;
    wake_.NotifyAll();
  }
  // Not joinable in terminal mode or after an earlier stop, so the destructor may follow Finish.
  if (flusher_.joinable()) flusher_.join();
}

ScopedStreamBuffer::ScopedStreamBuffer(std::ostream& stream, std::streambuf& buffer)
    : stream_(stream), previous_(stream.rdbuf(&buffer)) {}

ScopedStreamBuffer::~ScopedStreamBuffer() {
  // Flushed while the buffer is still installed, so it must outlive this object.
  stream_.flush();
  stream_.rdbuf(previous_);
}

}  // namespace Tarnwick
