// The LIKE matcher and the parser of unsigned numbers that unit paths and the text format use.
#pragma once

#include <cstdint>
#include <string>

namespace Common {

// True when `text` matches `pattern`: `many` matches any run of units, `one` exactly one unit,
// every other unit itself (no case folding).
bool MatchLike(const std::u16string& text, const std::u16string& pattern, char16_t many,
               char16_t one);

// True when the whole text is one unsigned 64-bit number. Radix 10 is the automatic mode
// (decimal, a final "h" or a "0x" prefix for hexadecimal); any other radix is fixed.
bool ParseUInt64(uint64_t& out, const char16_t* text, uint8_t radix);

}  // namespace Common
