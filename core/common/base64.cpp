// The base64 encoder and decoder.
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

namespace {

constexpr std::array<uint8_t, 128> MakeDecodeTable() {
  std::array<uint8_t, 128> table{};
  for (auto& entry : table) entry = kBase64Invalid;
  for (uint8_t i = 0; i < 64; ++i) table[static_cast<uint8_t>(kBase64Alphabet[i])] = i;
  for (char c : {'\t', '\n', '\r', ' '}) table[static_cast<uint8_t>(c)] = kBase64Skip;
  table[static_cast<uint8_t>('=')] = kBase64Pad;
  return table;
}

// The mark of one unit: codes above 127 are invalid without looking at the table.
uint8_t Classify(const uint8_t* table, char16_t unit) {
  return unit > 127 ? kBase64Invalid : table[unit];
}

}  // namespace

extern const std::array<uint8_t, 128> kBase64DecodeTable = MakeDecodeTable();

uint8_t* DecodeBase64(uint8_t* destination, const char16_t* begin, const char16_t* end,
                      const uint8_t* table, bool strict) {
  uint8_t* out = destination;
  uint32_t accumulator = 0;
  int count = 0;  // characters of the current group
  const char16_t* p = begin;
  for (; p != end; ++p) {
    const uint8_t mark = Classify(table, *p);
    if (mark == kBase64Skip) continue;
    if (mark == kBase64Invalid) return nullptr;
    if (mark == kBase64Pad) break;
    accumulator = accumulator << 6 | mark;
    if (++count == 4) {
      *out++ = static_cast<uint8_t>(accumulator >> 16);
      *out++ = static_cast<uint8_t>(accumulator >> 8);
      *out++ = static_cast<uint8_t>(accumulator);
      accumulator = 0;
      count = 0;
    }
  }
  if (p == end) {
    if (count == 0) return out;
    if (strict || count == 1) return nullptr;
    // A group cut short reads as if padded.
    if (count == 2) {
      *out++ = static_cast<uint8_t>(accumulator >> 4);
    } else {
      *out++ = static_cast<uint8_t>(accumulator >> 10);
      *out++ = static_cast<uint8_t>(accumulator >> 2);
    }
    return out;
  }
  // At the first "=".
  if (count == 2) {
    ++p;
    while (p != end && Classify(table, *p) == kBase64Skip) ++p;
    if (p == end || Classify(table, *p) != kBase64Pad) return nullptr;
    *out++ = static_cast<uint8_t>(accumulator >> 4);
  } else if (count == 3) {
    *out++ = static_cast<uint8_t>(accumulator >> 10);
    *out++ = static_cast<uint8_t>(accumulator >> 2);
  } else {
    return nullptr;
  }
  for (++p; p != end; ++p) {
    if (Classify(table, *p) != kBase64Skip) return nullptr;
  }
  return out;
}

}  // namespace Common
