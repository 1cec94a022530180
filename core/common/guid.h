// The 16-byte GUID value and its one text form
// "%08X-%04hX-%04hX-%02X%02X-%02X%02X%02X%02X%02X%02X".
#pragma once

#include <compare>
#include <cstdint>
#include <cstring>
#include <string>

namespace Common {

// The byte order of a GUID's numeric fields.
struct LittleEndian {};

template <class ByteOrder>
struct GuidTemplate {
  uint32_t data1;
  uint16_t data2;
  uint16_t data3;
  uint8_t data4[8];

  friend bool operator==(const GuidTemplate& a, const GuidTemplate& b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
  }
};

using Guid = GuidTemplate<LittleEndian>;
static_assert(sizeof(Guid) == 16);

// Writes the 36 characters and a terminating zero into `buffer`.
void GuidToText(char* buffer, const Guid& guid);
std::string GuidToString(const Guid& guid);
// True when all eleven fields were read (either case, text after them ignored); otherwise false
// and `out` unchanged. A null text is an assertion failure.
bool GuidFromString(Guid& out, const char* text);

}  // namespace Common
