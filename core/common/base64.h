// The base64 encoder used when bytes are written into XML, and the decoder of element texts.
#pragma once

#include <array>
#include <cstdint>

namespace Common {

inline constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Writes four characters per three bytes of [begin, end) to `destination` (room for
// (n + 2) / 3 * 4 bytes), padding the last group with "=" when asked; no line breaks, no zero.
// Returns the end of what it wrote.
uint8_t* Base64Encode(uint8_t* destination, const uint8_t* begin, const uint8_t* end,
                      const char* alphabet, bool pad);

// Marks of the decoding table besides the 6-bit values 0 to 63.
inline constexpr uint8_t kBase64Skip = 0x40;
inline constexpr uint8_t kBase64Pad = 0x41;
inline constexpr uint8_t kBase64Invalid = 0xFF;

// The decoding table of kBase64Alphabet for codes below 128: TAB, LF, CR and blank are skipped,
// "=" pads, anything else outside the alphabet is invalid.
extern const std::array<uint8_t, 128> kBase64DecodeTable;

// Decodes the UTF-16 text [begin, end) through `table` into `destination`, which has room for
// (3 * (end - begin) + 6) / 4 bytes. Returns the end of what it wrote, or null when the text is
// not base64: a unit above 127 or marked invalid, padding after fewer than two characters of a
// group, anything but skipped units after the padding, or (when `strict`) a last group cut short
// without padding. Without `strict` such a group of two or three characters gives its bytes.
uint8_t* DecodeBase64(uint8_t* destination, const char16_t* begin, const char16_t* end,
                      const uint8_t* table, bool strict);

}  // namespace Common
