// The base64 encoder.
#include "core/common/base64.h"

namespace Common {

uint8_t* Base64Encode(uint8_t* destination, const uint8_t* begin, const uint8_t* end,
                      const char* alphabet, bool pad) {
  uint8_t* out = destination;
  for (; end - begin >= 3; begin += 3) {
    const uint32_t group = uint32_t{begin[0]} << 16 | uint32_t{begin[1]} << 8 | begin[2];
    *out++ = alphabet[group >> 18];
    *out++ = alphabet[(group >> 12) & 0x3F];
    *out++ = alphabet[(group >> 6) & 0x3F];
    *out++ = alphabet[group & 0x3F];
  }
  if (end - begin == 1) {
    *out++ = alphabet[begin[0] >> 2];
    *out++ = alphabet[(begin[0] & 0x03) << 4];
    if (pad) {
      *out++ = '=';
      *out++ = '=';
    }
  } else if (end - begin == 2) {
    *out++ = alphabet[begin[0] >> 2];
    *out++ = alphabet[(begin[0] & 0x03) << 4 | begin[1] >> 4];
    *out++ = alphabet[(begin[1] & 0x0F) << 2];
    if (pad) *out++ = '=';
  }
  return out;
}

}  // namespace Common
