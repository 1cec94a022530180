// The one text form of GUIDs: writing and scanning it.
#include "core/common/guid.h"

#include <array>
#include <cstdio>
#include <cstring>

#include "core/common/assert.h"

namespace Common {
namespace {

constexpr char kSource[] = "core/common/guid";

}  // namespace

void GuidToText(char* buffer, const Guid& guid) {
  // Every field has its full width of capital hex digits: the text is always 36 characters.
  // Two digits per byte from a table, copied as one piece, the highest byte of a field first.
  static constexpr auto kPairs = [] {
    constexpr char kHex[] = "0123456789ABCDEF";
    std::array<char, 512> pairs{};
    for (int i = 0; i < 256; ++i) {
      pairs[2 * i] = kHex[i >> 4];
      pairs[2 * i + 1] = kHex[i & 0xF];
    }
    return pairs;
  }();
  auto pair = [buffer](int at, unsigned byte) {
    std::memcpy(buffer + at, &kPairs[2 * (byte & 0xFF)], 2);
  };
  pair(0, guid.data1 >> 24);
  pair(2, guid.data1 >> 16);
  pair(4, guid.data1 >> 8);
  pair(6, guid.data1);
  buffer[8] = '-';
  pair(9, guid.data2 >> 8);
  pair(11, guid.data2);
  buffer[13] = '-';
  pair(14, guid.data3 >> 8);
  pair(16, guid.data3);
  buffer[18] = '-';
  pair(19, guid.data4[0]);
  pair(21, guid.data4[1]);
  buffer[23] = '-';
  for (int i = 0; i < 6; ++i) pair(24 + 2 * i, guid.data4[2 + i]);
  buffer[36] = '\0';
}

std::string GuidToString(const Guid& guid) {
  char buffer[37];
  GuidToText(buffer, guid);
  return std::string(buffer, 36);
}

bool GuidFromString(Guid& out, const char* t) {
  if (!t) {
    AssertionFailed("t", kSource, __LINE__);
    return false;
  }
  unsigned int data1 = 0;
  unsigned short data2 = 0, data3 = 0;
  unsigned int d[8] = {};
  const int fields =
      std::sscanf(t, "%08X-%04hX-%04hX-%02X%02X-%02X%02X%02X%02X%02X%02X", &data1, &data2, &data3,
                  &d[0], &d[1], &d[2], &d[3], &d[4], &d[5], &d[6], &d[7]);
  if (fields != 11) return false;
  out.data1 = data1;
  out.data2 = data2;
  out.data3 = data3;
  for (int i = 0; i < 8; ++i) out.data4[i] = static_cast<uint8_t>(d[i]);
  return true;
}

}  // namespace Common
