// Narrowing the ASCII run at the start of a UTF-16 text, four code units at a time: names and
// texts are nearly always ASCII, and the decoder and the printer meet them on every object.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace Por::Util {

// How many of the `length` little-endian UTF-16 code units at `units` (any alignment) are, from
// the first on, ASCII other than NUL; each of those is copied into `out` as one byte.
inline size_t NarrowAsciiPrefix(const unsigned char* units, size_t length, char* out) {
  size_t n = 0;
  if constexpr (std::endian::native == std::endian::little) {
    constexpr uint64_t kBeyondAscii = 0xFF80FF80FF80FF80;
    constexpr uint64_t kLow = 0x0001000100010001;
    constexpr uint64_t kHigh = 0x8000800080008000;
    for (; n + 4 <= length; n += 4) {
      uint64_t four;
      std::memcpy(&four, units + 2 * n, sizeof four);
      // All below 0x80, and none 0: with no top bit set, only a 0 borrows into its top bit.
      if ((four & kBeyondAscii) != 0 || ((four - kLow) & kHigh) != 0) break;
      // The low bytes side by side: units 0-1 in bytes 0-1, units 2-3 in bytes 4-5, folded.
      const uint64_t pairs = (four | four >> 8) & 0x0000FFFF0000FFFF;
      const auto bytes = static_cast<uint32_t>(pairs | pairs >> 16);
      std::memcpy(out + n, &bytes, sizeof bytes);
    }
  }
  for (; n < length; ++n) {
    const unsigned char low = units[2 * n];
    if (units[2 * n + 1] != 0 || low == 0 || low >= 0x80) break;
    out[n] = static_cast<char>(low);
  }
  return n;
}

}  // namespace Por::Util
