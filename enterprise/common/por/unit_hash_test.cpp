// The unit hash: MD5 of the canonical encoding, checked against digests computed elsewhere.
#include "enterprise/common/por/unit_hash.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "enterprise/common/por/copy_unit.h"
#include "enterprise/common/por/test_units.h"
#include "enterprise/common/por/unit_building_walker.h"

namespace Por::Util {
namespace {

using namespace Testing;

// Writes two lowercase digits per byte, high half first, so byte 0x5e becomes "5e". That is the
// form md5sum prints, and it keeps a failed comparison readable.
std::string Hex(const std::array<uint8_t, 16>& digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (uint8_t b : digest) {
    text += kDigits[b >> 4];
    text += kDigits[b & 15];
  }
  return text;
}

// Fixed digests pin the encoding itself. A change of tag, width or order made alike in UnitHash
// and UnitToBlob would still pass the comparison tests below, but not this one.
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
  // Two traits share the name "Is", so the name alone can't settle their order. The unit built
  // further down adds them as B then A and must still give this hash.
  const UnitPtr unit = WithTraits(Composite(Named{"b", Str(u"x")}, Named{"a", Array(Double(1))}),
                                  Named{"Is", Str(u"A")}, Named{"Is", Str(u"B")});
  const auto hash = UnitHash(*unit);
  EXPECT_EQ(UnitHash(*CopyUnit(*unit, Factory())), hash);
  // Going through bytes and back must keep everything the hash covers, including both "Is" traits.
  BlobValue bytes;
  UnitToBlob(*unit, bytes);
  EXPECT_EQ(UnitHash(*BlobToUnit(bytes, Factory())), hash);
  // Properties added in another order end up in the same name order.
  EXPECT_EQ(UnitHash(*WithTraits(Composite(Named{"a", Array(Double(1))}, Named{"b", Str(u"x")}),
                                 Named{"Is", Str(u"B")}, Named{"Is", Str(u"A")})),
            hash);

  // The two zeros compare equal as doubles, but the walk hashes their bits, and the sign bit
  // differs.
  EXPECT_NE(UnitHash(*Double(0.0)), UnitHash(*Double(-0.0)));
  EXPECT_NE(UnitHash(*WithTraits(Nil(), Named{"t", DWord(1)})), UnitHash(*Nil()));
  // The kind counts as well as the number: Word and DWord have different tags and take 2 and 4
  // value bytes.
  EXPECT_NE(UnitHash(*Word(1)), UnitHash(*DWord(1)));
}

// The digest of the bytes UnitToBlob writes.
std::string BlobDigest(const View::Unit& unit) {
  BlobValue bytes;
  UnitToBlob(unit, bytes);
  std::array<uint8_t, 16> digest{};
  // Always goes through a context, whereas UnitHash uses the one-call Md5 for an encoding that
  // never leaves its buffer, so short cases also check that both ways agree.
  Common::Md5Context context;
  Common::Md5Init(context);
  Common::Md5Update(context, bytes.data(), bytes.size());
  Common::Md5Final(context, digest.data());
  return Hex(digest);
}

TEST(UnitHashTest, DigestIsTheDigestOfTheEncodingForEveryKindAndSize) {
  // Short encodings hashed in one call, and ones that outgrow the hash's own buffer at, before
  // and after its end, or in a single piece larger than it.
  Common::Error error(0x20, u"failure", Common::MakeLineTag("unit_hash_test", "F", 3));
  error.SetCause(Common::Error(0x30, Common::MakeLineTag("unit_hash_test", "G", 4)));
  std::vector<std::pair<std::string, UnitPtr>> cases;
  // 1ull << 60 sets a bit only in the last of its eight little-endian bytes, so a value cut short
  // would show.
  cases.emplace_back(
      "scalars", Composite(Named{"b", Bool(true)}, Named{"h", Byte(200)}, Named{"a", SByte(-3)},
                           Named{"t", Word(65535)}, Named{"j", DWord(7)}, Named{"i", SDWord(-7)},
                           Named{"y", QWord(1ull << 60)}, Named{"d", Double(-0.5)}));
  cases.emplace_back("guid key", WithTraits(Guid(GuidValue{1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}}),
                                            Named{"PrimaryKey", Nil()}));
  cases.emplace_back("error and blob",
                     Array(Err(error), Blob({1, 2, 3}), Blob(std::vector<uint8_t>(70000, 9))));
  cases.emplace_back("nested traits",
                     WithTraits(Array(Array(Nil()), Composite(Named{"x", Str(u"\u00fc")})),
                                Named{"t", WithTraits(Nil(), Named{"u", DWord(1)})}));
  // Negative values check that the cast to the unsigned type of the same width keeps the bytes: -2
  // as a short is fe ff.
  cases.emplace_back("signed wide scalars",
                     Array(Factory().CreateSWord(-2), Factory().CreateSQWord(-(1ll << 40))));
  // 64 is the longest name ShortName writes itself; at 65 it returns false and the encoder writes
  // the name. Length 0 skips its loop and leaves a zero byte count.
  for (size_t length : {0u, 64u, 65u}) {
    const std::string name(length, 'k');
    cases.emplace_back("name of " + std::to_string(length),
                       WithTraits(Composite(Named{NameKey(name.data(), name.size()), Nil()}),
                                  Named{NameKey(name.data(), name.size()), Nil()}));
  }
  // ShortName gives up at the first byte of 0x80 or above, after "Gr" is already in the buffer.
  // Used was not called, so the encoder writes over those bytes.
  cases.emplace_back("non-ASCII name", Composite(Named{"Gr\xc3\xb6\xc3\x9f"
                                                       "e",
                                                       Nil()}));
  // A string is 7 + 2 * length bytes encoded; around 256 the buffer fills up.
  for (size_t length : {120u, 123u, 124u, 125u, 126u, 300u}) {
    cases.emplace_back("string of " + std::to_string(length),
                       Factory().CreateString(std::u16string(length, u'q')));
  }
  for (const auto& [label, unit] : cases) {
    EXPECT_EQ(Hex(UnitHash(*unit)), BlobDigest(*unit)) << label;
  }
}

}  // namespace
}  // namespace Por::Util
