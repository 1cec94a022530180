/*
 * Checks the GUID text form in both directions against one sample value whose sixteen bytes all
 * differ, so that a swapped or misplaced byte shows. Writing is compared with fixed texts and with
 * what snprintf makes of the same format; reading is tried on accepted and refused texts, and each
 * result is compared with the sample.
 */
#include "core/common/guid.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

namespace Common {
namespace {

const Guid kGuid = {0x0123ABCD, 0x4567, 0x89EF, {0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10}};

TEST(GuidTest, TextForm) {
  EXPECT_EQ(GuidToString(kGuid), "0123ABCD-4567-89EF-FEDC-BA9876543210");
  char buffer[37];
  GuidToText(buffer, Guid{});
  EXPECT_STREQ(buffer, "00000000-0000-0000-0000-000000000000");
  // The numeric fields are little-endian in memory.
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&kGuid);
  // data1 is 0x0123ABCD, so its lowest byte 0xCD comes first, and data2 at offset 4 starts with
  // 0x67. data4 is a byte array and keeps its written order.
  EXPECT_EQ(bytes[0], 0xCD);
  EXPECT_EQ(bytes[4], 0x67);
  EXPECT_EQ(bytes[8], 0xFE);
}

TEST(GuidTest, TextOfEveryByteValueInEveryField) {
  // Byte k of the GUID is k + 16 * round: over 16 rounds every field shows every byte value.
  for (int round = 0; round < 16; ++round) {
    uint8_t bytes[16];
    for (int k = 0; k < 16; ++k) bytes[k] = static_cast<uint8_t>(k + 16 * round);
    Guid guid;
    std::memcpy(&guid, bytes, sizeof guid);
    char expected[40];
    std::snprintf(expected, sizeof expected, "%08X-%04hX-%04hX-%02X%02X-%02X%02X%02X%02X%02X%02X",
                  guid.data1, guid.data2, guid.data3, guid.data4[0], guid.data4[1], guid.data4[2],
                  guid.data4[3], guid.data4[4], guid.data4[5], guid.data4[6], guid.data4[7]);
    char text[37];
    GuidToText(text, guid);
    EXPECT_STREQ(text, expected) << round;
  }
}

TEST(GuidTest, Parsing) {
  const struct {
    const char* text;
    bool ok;
  } cases[] = {
      {"0123ABCD-4567-89EF-FEDC-BA9876543210", true},
      {"0123abcd-4567-89ef-fedc-ba9876543210", true},
      {"0123ABCD-4567-89EF-FEDC-BA9876543210 trailing text", true},
      {"{0123ABCD-4567-89EF-FEDC-BA9876543210}", false},
      {"0123ABCD-4567-89EF-FEDC-BA98765432", false},
      {"0123ABCD-4567-89EF-FEDCBA9876543210", false},
      {"", false},
  };
  for (const auto& c : cases) {
    // Starting from zero makes a refusal checkable: `out` must still differ from kGuid afterwards.
    Guid out = Guid{};
    EXPECT_EQ(GuidFromString(out, c.text), c.ok) << c.text;
    EXPECT_EQ(out == kGuid, c.ok) << c.text;
  }
}

}  // namespace
}  // namespace Common
