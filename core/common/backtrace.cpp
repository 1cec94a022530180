// The backtrace formatter: one line per frame with module, demangled symbol and offset.
#include <cxxabi.h>
#include <execinfo.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/common/assert.h"

namespace Common {
namespace {

// Bounds one formatted line; snprintf cuts anything longer and still ends it with a zero.
constexpr size_t kLineSize = 4096;

}  // namespace

// Splits "module(symbol+offset) [address]", the form backtrace_symbols gives on Linux.
// "./app(_Z3foov+0x1c) [0x5]" yields module "./app", name "foo()", offset "0x1c" and the tail "
// [0x5]". A frame without a closing parenthesis is printed whole.
void FormatBacktraceFrame(const char* frame, char* line, size_t lineSize) {
  const char* open = std::strrchr(frame, '(');
  const char* plus = nullptr;
  const char* close = nullptr;
  if (open) {
    plus = std::strrchr(open, '+');
    close = std::strchr(plus ? plus : open, ')');
  }
  if (!close) {
    std::snprintf(line, lineSize, "%-40s", frame);
    return;
  }
  const std::string module(frame, open);
  const std::string symbol(open + 1, plus ? plus : close);
  const std::string offset = plus ? std::string(plus + 1, close) : std::string();
  int status = -1;
  // An empty symbol skips demangling and leaves status at -1. A plain C name fails to demangle, so
  // it too is printed as it stands.
  char* demangled =
      symbol.empty() ? nullptr : abi::__cxa_demangle(symbol.c_str(), nullptr, nullptr, &status);
  const char* name = status == 0 && demangled ? demangled : symbol.c_str();
  std::snprintf(line, lineSize, plus ? "%-30s ( %-40s  + %-6s) %s" : "%-30s ( %-40s    %-6s) %s",
                module.c_str(), name, offset.c_str(), close + 1);
  std::free(demangled);
}

bool FormatBacktrace(const BacktraceRequest& request) {
  if (request.maxFrames == 0) return false;
  std::vector<void*> frames(request.maxFrames);
  const int count = backtrace(frames.data(), static_cast<int>(request.maxFrames));
  if (count <= 0) return false;
  char** symbols = backtrace_symbols(frames.data(), count);
  char line[kLineSize];
  bool result = false;
  for (int i = 0; i < count; ++i) {
    FormatBacktraceFrame(symbols && symbols[i] ? symbols[i] : "", line, sizeof line);
    // The callback stops the walk by returning false, and its last answer becomes the result.
    result = request.callback(static_cast<uint32_t>(i), line, request.context);
    if (!result) break;
  }
  // The strings lie in the same malloc block as the pointer array, so one free releases both.
  std::free(symbols);
  return result;
}

}  // namespace Common
