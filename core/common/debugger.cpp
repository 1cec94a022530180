// The debugger test: the tracer that /proc/self/status names.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "core/common/assert.h"

namespace Common {

bool StatusShowsTracer(const char* status, size_t size) {
  static constexpr char kField[] = "TracerPid:";
  // The buffer carries no terminating zero, so the search goes by length.
  const auto found = static_cast<const char*>(memmem(status, size, kField, sizeof kField - 1));
  if (!found) return false;
  const char* value = found + sizeof kField - 1;
  char number[32];
  // Copies at most 31 bytes and never past the end of the data, then terminates them for atoi,
  // which skips the tab: "\t0" means no tracer, "\t812" means one.
  const size_t length = std::min(sizeof number - 1, static_cast<size_t>(status + size - value));
  std::memcpy(number, value, length);
  number[length] = '\0';
  return std::atoi(number) != 0;
}

// Failure to open or read the file counts as no debugger.
bool IsDebuggerAttached() {
  const int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char status[1024];
  const ssize_t n = read(fd, status, sizeof status);
  SafeClose(fd);
  if (n <= 0) return false;
  return StatusShowsTracer(status, static_cast<size_t>(n));
}

}  // namespace Common
