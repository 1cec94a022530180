// The decoding of the bytes of a unit construction text and the echo of its pieces.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace Utils {

// The text of `bytes`: decoded as UTF-8 when the bytes are well-formed UTF-8 (no overlong form,
// no surrogate, nothing above U+10FFFF, no cut sequence), otherwise one code unit per byte as
// ISO 8859-1. NUL bytes are kept either way. Any thread.
std::u16string DecodeInputText(const std::vector<uint8_t>& bytes);

// The UTF-8 form of `text`, NUL units included. Any thread.
std::string EchoText(std::u16string_view text);

}  // namespace Utils
