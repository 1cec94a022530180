// The unit hash: MD5 of the canonical encoding, checked against digests computed elsewhere.
#include "enterprise/common/por/unit_hash.h"

#include <gtest/gtest.h>

#include <string>

#include "enterprise/common/por/copy_unit.h"
#include "enterprise/common/por/test_units.h"
#include "enterprise/common/por/unit_building_walker.h"

namespace Por::Util {
namespace {

using namespace Testing;

std::string Hex(const std::array<uint8_t, 16>& digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (uint8_t b : digest) {
    text += kDigits[b >> 4];
    text += kDigits[b & 15];
  }
  return text;
}

TEST(UnitHashTest, DigestsOfKnownEncodings) {
  // The digests are md5sum's of the encodings spelled out in the comments.
  const struct {
    const char* label;
    UnitPtr unit;
    const char* digest;
  } cases[] = {
      {"nil: 55 00 45", Nil(), "5eab0788f36bdc78ddf82278b708050a"},
      {"empty composite: 55 43 45", Composite(), "f83f36b805e9c9aea633d4bed90fa967"},
      {"string hi: 55 0d 04 00 00 00 68 00 69 00 45", Str(u"hi"),
       "d9dee1e91a3ca33205be039afd556b0e"},
      {"array of dwords 1 and 2", Array(DWord(1), DWord(2)), "1a1ab23c73e8f85e2f596100d1194a18"},
      {"composite a = 1 with trait t = true",
       WithTraits(Composite(Named{"a", DWord(1)}), Named{"t", Bool(true)}),
       "60b2e12c00f7b9352ea5a3ab463a3d9e"},
  };
  for (const auto& c : cases) EXPECT_EQ(Hex(UnitHash(*c.unit)), c.digest) << c.label;
}

TEST(UnitHashTest, EqualContentHashesEqualAndDifferencesShow) {
  const UnitPtr unit = WithTraits(Composite(Named{"b", Str(u"x")}, Named{"a", Array(Double(1))}),
                                  Named{"Is", Str(u"A")}, Named{"Is", Str(u"B")});
  const auto hash = UnitHash(*unit);
  EXPECT_EQ(UnitHash(*CopyUnit(*unit, Factory())), hash);
  BlobValue bytes;
  UnitToBlob(*unit, bytes);
  EXPECT_EQ(UnitHash(*BlobToUnit(bytes, Factory())), hash);
  // Properties added in another order end up in the same name order.
  EXPECT_EQ(UnitHash(*WithTraits(Composite(Named{"a", Array(Double(1))}, Named{"b", Str(u"x")}),
                                 Named{"Is", Str(u"B")}, Named{"Is", Str(u"A")})),
            hash);

  EXPECT_NE(UnitHash(*Double(0.0)), UnitHash(*Double(-0.0)));
  EXPECT_NE(UnitHash(*WithTraits(Nil(), Named{"t", DWord(1)})), UnitHash(*Nil()));
  EXPECT_NE(UnitHash(*Word(1)), UnitHash(*DWord(1)));
}

}  // namespace
}  // namespace Por::Util
