// A tiny program for the assertion tests: runs one misuse scenario under the environment it was
// started with and prints what the process saw, so that the test can check output and status.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/common/assert.h"
#include "core/common/guid.h"
#include "core/common/mutex.h"
#include "core/common/tls.h"
#include "core/common/trace.h"
#include "core/common/utf.h"

namespace {

// Prints each trace as "trace <level> <facility> <code> <line count>: <first line>".
void PrintTrace(int level, uint32_t facility, uint32_t code, const char16_t* text) {
  const std::string utf8 = Common::Utf16ToUtf8(std::u16string_view(text));
  size_t lines = utf8.empty() ? 0 : 1;
  for (char c : utf8) lines += c == '\n';
  std::printf("trace %d %u %u %zu: %s\n", level, facility, code, lines,
              utf8.substr(0, utf8.find('\n')).c_str());
}

// Unlocks a mutex this thread never locked: the misuse under test, which the analysis would refuse.
void UnlockUnowned() NO_THREAD_SAFETY_ANALYSIS {
  Common::Mutex mutex;
  mutex.Unlock();
}

int Run(const std::string& scenario) {
  if (scenario == "assert") {
    Common::AssertionFailed("x == 1", "core/common/probe", 42);
  } else if (scenario == "long") {
    Common::AssertionFailed(std::string(600, 'x').c_str(), "f", 1);
  } else if (scenario == "unexpected") {
    Common::ReportUnexpectedError(ENOENT, "core/x", 7, "open");
    Common::ReportUnexpectedError(EACCES, "core/y", 8, nullptr);
  } else if (scenario == "unlock") {
    UnlockUnowned();
  } else if (scenario == "tls") {
    std::printf("value %p\n", Common::Tls::Get(Common::Tls::OUT_OF_INDEXES));
  } else if (scenario == "guid") {
    Common::Guid guid{};
    std::printf("parsed %d\n", Common::GuidFromString(guid, nullptr));
  } else if (scenario == "close") {
    const int fd = dup(1);
    std::printf("first %d\n", Common::SafeClose(fd));
    std::fflush(stdout);
    const int second = Common::SafeClose(fd);
    std::printf("second %d %s\n", second, errno == EBADF ? "EBADF" : "other");
  } else if (scenario == "handled") {
    std::printf("handled %d\n", Common::SafeAssert(nullptr, "f", 1, "text"));
  } else {
    return 2;
  }
  std::printf("mask 0x%llx\ncontinued\n", static_cast<unsigned long long>(Common::SafeAssertMask));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  static Common::TraceSinks sinks;
  Common::TraceFunctionSink sink;
  sink.TraceText = PrintTrace;
  sinks.functions.push_back(sink);
  Common::TraceSinkRegistry = &sinks;
  return argc == 2 ? Run(argv[1]) : 2;
}
