// The running program's path, taken from the name the program was started with.
#include "core/common/module_path.h"

#include <sys/auxv.h>
#include <unistd.h>

#include <climits>

namespace Common {
namespace {

// The name the program was executed under, kept from start-up.
const std::string gModuleName = [] {
  // The kernel passes this name to the program at its start; getauxval returns 0 when the entry is
  // absent, which leaves an empty name.
  auto name = reinterpret_cast<const char*>(getauxval(AT_EXECFN));
  return std::string(name ? name : "");
}();

}  // namespace

std::string NormalizePath(std::string base, std::string_view path) {
  if (!path.empty() && path[0] == '/') base.assign(1, '/');
  size_t start = 0;
  // Reaching path.size() is harmless: an empty path or one ending in "/" gives one last empty
  // part, which is skipped.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      const size_t slash = base.rfind('/');
      // "/home/u" becomes "/home", but "/home" becomes "/", because the slash at position 0 is
      // kept.
      if (slash != std::string::npos) base.erase(slash == 0 ? 1 : slash);
      continue;
    }
    if (base != "/") base += '/';
    base += part;
  }
  return base;
}

std::string GetModulePath() {
  const std::string& name = gModuleName;
  if (name.find('/') != std::string::npos) {
    if (name[0] == '/') return NormalizePath("/", name);
    char cwd[4096];
    if (!getcwd(cwd, sizeof cwd)) return {};
    return NormalizePath(cwd, name);
  }
  char link[4096];
  // readlink adds no terminating zero, and a result that fills the buffer may have been cut off,
  // so that counts as failure.
  const ssize_t n = readlink("/proc/self/exe", link, sizeof link);
  if (n <= 0 || n >= static_cast<ssize_t>(sizeof link)) return {};
  return std::string(link, static_cast<size_t>(n));
}

std::u16string GetModulePathU16() {
  std::u16string out;
  for (unsigned char c : GetModulePath()) out += static_cast<char16_t>(c < 0x80 ? c : 0xF800 + c);
  return out;
}

std::string GetModuleFileName() {
  const std::string path = GetModulePath();
  // Without a slash rfind gives npos, and npos + 1 is 0, so an empty path yields an empty name.
  return path.substr(path.rfind('/') + 1);
}

}  // namespace Common
