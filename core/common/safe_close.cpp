// close and fclose of the system library that catch the closing of a bad descriptor.
#include <dlfcn.h>
#include <signal.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/common/assert.h"

namespace Common {
namespace {

int ReadCloseMode() {
  const char* value = std::getenv("KORVATH_SAFE_CLOSE");
  if (!value) return SafeCloseAbort;
  if (std::strstr(value, "break")) return SafeCloseBreak;
  if (std::strstr(value, "abort")) return SafeCloseAbort;
  return SafeCloseIgnore;
}

[[noreturn]] void Stop() {
  if (SafeCloseMode == SafeCloseBreak) raise(SIGTRAP);
  std::abort();
}

// The system library's own function, found by name; the library stays open until exit.
template <class Function>
Function LookUp(const char* name) {
  void* library = dlopen("libc.so.6", RTLD_NOW);
  void* symbol = library ? dlsym(library, name) : nullptr;
  if (library && !symbol) dlclose(library);
  if (!symbol) Stop();
  return reinterpret_cast<Function>(symbol);
}

int Checked(int result) {
  if (result == 0 || errno != EBADF) return result;
  if (SafeCloseMode == SafeCloseBreak) {
    raise(SIGTRAP);
  } else if (SafeCloseMode == SafeCloseAbort) {
    std::abort();
  }
  return result;
}

}  // namespace

int SafeCloseMode = ReadCloseMode();

int SafeClose(int fd) {
  static const auto close = LookUp<int (*)(int)>("close");
  return Checked(close(fd));
}

int SafeFclose(FILE* stream) {
  static const auto fclose = LookUp<int (*)(FILE*)>("fclose");
  return Checked(fclose(stream));
}

}  // namespace Common
