// Where an error was raised: a per-source 64-bit constant plus the line, and the source, function
// and line themselves.
#pragma once

#include <cstdint>

namespace Common {

// The origin of an error record. The two texts are never copied: they must live as long as the
// process (string literals or interned texts).
struct LineTag {
  uint64_t tag = 0;
  const char* file = nullptr;
  const char* function = nullptr;
  uint32_t line = 0;
};

// The stable constant of a source name (FNV-1a of the name with the low 20 bits cleared), so that
// the tag minus the line names the file and the line shows in the low hexadecimal digits.
constexpr uint64_t SourceConstant(const char* source) {
  uint64_t hash = 0xcbf29ce484222325ull;
  for (const char* p = source; *p; ++p) {
    hash = (hash ^ static_cast<unsigned char>(*p)) * 0x100000001b3ull;
  }
  return hash & ~uint64_t{0xFFFFF};
}

// The one way raise sites make their tags: source name (without extension, as the system names
// it), function name and line.
constexpr LineTag MakeLineTag(const char* source, const char* function, uint32_t line) {
  return LineTag{SourceConstant(source) + line, source, function, line};
}

}  // namespace Common
