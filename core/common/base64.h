// The base64 encoder used when bytes are written into XML.
#pragma once

#include <cstdint>

namespace Common {

inline constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Writes four characters per three bytes of [begin, end) to `destination` (room for
// (n + 2) / 3 * 4 bytes), padding the last group with "=" when asked; no line breaks, no zero.
// Returns the end of what it wrote.
uint8_t* Base64Encode(uint8_t* destination, const uint8_t* begin, const uint8_t* end,
                      const char* alphabet, bool pad);

}  // namespace Common
