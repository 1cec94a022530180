// The path of the running program, from which its resources are opened and its name is shown.
#pragma once

#include <string>
#include <string_view>

namespace Common {

// The absolute path of the running program's file; empty when it cannot be found.
std::string GetModulePath();
// The same as UTF-16: bytes below 0x80 keep their value, 0x80..0xFF become U+F880..U+F8FF.
std::u16string GetModulePathU16();
// The part of the path after its last "/".
std::string GetModuleFileName();

// Appends the components of `path` to `base`: "." and empty ones are skipped, ".." drops the
// last component (never the leading "/"); a path starting with "/" starts again from "/".
std::string NormalizePath(std::string base, std::string_view path);

}  // namespace Common
