// The one text form of GUIDs: writing and scanning it.
#include "core/common/guid.h"

#include <array>
#include <cstdio>

#include "core/common/assert.h"

namespace Common {
namespace {

constexpr char kSource[] = "core/common/guid";

}  // namespace

void GuidToText(char* buffer, const Guid& guid) {
  // Every field has its full width of capital hex digits: the text is always 36 characters.
  // Two digits per byte from a table, the lowest byte last.
  static constexpr auto kPairs = [] {
    constexpr char kHex[] = "0123456789ABCDEF";
    std::array<char, 512> pairs{};
    for (int i = 0; i < 256; ++i) {
      pairs[2 * i] = kHex[i >> 4];
      pairs[2 * i + 1] = kHex[i & 0xF];
    }
    return pairs;
  }();
  auto put = [&buffer](uint64_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) {
      buffer[2 * i] = kPairs[2 * (value & 0xFF)];
      buffer[2 * i + 1] = kPairs[2 * (value & 0xFF) + 1];
      value >>= 8;
    }
    buffer += 2 * bytes;
  };
  put(guid.data1, 4);
  *buffer++ = '-';
  put(guid.data2, 2);
  *buffer++ = '-';
  put(guid.data3, 2);
  *buffer++ = '-';
  put(guid.data4[0], 1);
  put(guid.data4[1], 1);
  *buffer++ = '-';
  for (int i = 2; i < 8; ++i) put(guid.data4[i], 1);
  *buffer = '\0';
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
