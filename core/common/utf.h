// Conversions between the 8-bit texts at byte boundaries and the UTF-16 texts of users and units.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace Common {

inline constexpr uint64_t kWholeText = ~uint64_t{0};

// Replaces `out` with the UTF-8 form of `text` (`length` units, or up to a zero unit). A surrogate
// pair becomes one four-byte sequence, any other unit (a lone surrogate too) its own sequence.
// Always true.
bool Utf16ToUtf8(std::string& out, const char16_t* text, uint64_t length = kWholeText);
// Replaces `out` with the UTF-16 form of `text` (`length` bytes, or up to a zero byte). False when
// the input held a malformed or overlong sequence; the output is complete all the same.
bool Utf8ToUtf16(std::u16string& out, const char* text, uint64_t length = kWholeText);

// Value-returning forms of the two conversions.
std::string Utf16ToUtf8(std::u16string_view text);
std::u16string Utf8ToUtf16(std::string_view text);

// Empty for null, else the UTF-16 form of the text up to its zero.
std::u16string MakeU16String(const char* utf8);
// Empty for null, else the UTF-8 form of the UTF-16 text up to its zero unit.
std::string MakeUtf8String(const char16_t* utf16);

// New zero-terminated copies (delete[]), one unit per byte and the low byte of each unit.
char16_t* WidenAscii(const char* text);
char* NarrowAscii(const char16_t* text);

// One UTF-16 unit per byte of `text`, as the 8-bit texts of error records are shown.
std::u16string Widen(std::string_view text);

}  // namespace Common
