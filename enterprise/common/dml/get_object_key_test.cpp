// Tests of finding object keys, key identifiers and their id texts.
#include "enterprise/common/dml/get_object_key.h"

#include <gtest/gtest.h>

#include <cstring>

#include "enterprise/common/dml/dml_errors.h"
#include "enterprise/common/dml/test_readers.h"
#include "enterprise/common/por/test_units.h"
#include "enterprise/common/por/unit_hash.h"
#include "enterprise/common/por/utils.h"

namespace Dml {
namespace {

using Por::Testing::Composite;
using Por::Testing::DWord;
using Por::Testing::Guid;
using Por::Testing::Named;
using Por::Testing::Nil;
using Por::Testing::Str;
using Por::Testing::WithTraits;

// A GUID whose bytes are 00, 01, ... 0F in memory order.
Por::GuidValue CountingGuid() {
  Por::GuidValue guid;
  uint8_t bytes[16];
  for (int i = 0; i < 16; ++i) bytes[i] = static_cast<uint8_t>(i);
  // The copy keeps memory order, so on a little-endian machine bytes 00 01 02 03 become data1 =
  // 0x03020100, which is why the first three groups of the id text look reversed.
  std::memcpy(&guid, bytes, sizeof guid);
  return guid;
}

// The id text of an MD5 digest read as a GUID.
std::u16string DigestText(const Por::View::Unit& unit) {
  const auto digest = Por::Util::UnitHash(unit);
  Por::GuidValue guid;
  // GetKeyId builds its GUID from the digest with shifts; this plain copy gives the same fields
  // only where integers are stored little-endian.
  std::memcpy(&guid, digest.data(), sizeof guid);
  return Common::Widen(Common::GuidToString(guid));
}

// The root is examined before anything below it, and its trait value is not Nil, so that value is
// the key and "Part" is never visited.
TEST(GetObjectKeyTest, TheRootsNonNilTraitValueWinsOverDeeperKeys) {
  const auto object =
      WithTraits(Composite(Named{"Part", WithTraits(Str(u"deep"), Named{"PrimaryKey", Nil()})}),
                 Named{"PrimaryKey", Str(u"root-key")});
  EXPECT_EQ(Testing::TextOf(GetObjectKey(*object)), "root-key");
}

TEST(GetObjectKeyTest, NilTraitValueMakesTheCarrierTheKey) {
  const auto object =
      Composite(Named{"Id", WithTraits(Guid(CountingGuid()), Named{"PrimaryKey", Nil()})},
                Named{"Name", Str(u"pump")});
  const Por::View::Property* id = Por::Util::FindConstProperty(*object, "Id");
  ASSERT_NE(id, nullptr);
  // Comparing addresses shows that the key is borrowed from the object itself, not an equal copy.
  EXPECT_EQ(&GetObjectKey(*object), &id->Value());
}

// The search of the root's properties checks only the traits of A's own value and does not descend
// into it, so it goes on to B and ends there.
TEST(GetObjectKeyTest, ShallowerLevelsComeFirst) {
  // "A" is met before "B" in the walk, but its key lies a level deeper.
  const auto object = Composite(
      Named{"A", Composite(Named{"Inner", WithTraits(Str(u"deep"), Named{"PrimaryKey", Nil()})})},
      Named{"B", WithTraits(Str(u"shallow"), Named{"PrimaryKey", Nil()})});
  EXPECT_EQ(Testing::TextOf(GetObjectKey(*object)), "shallow");
}

// The root and its elements carry no exact match, so the layered walk must find this key. NameIs
// also compares the terminator: "PrimaryKeyX" fails at index 10 and "Primary" at index 7.
TEST(GetObjectKeyTest, FoundAtAnyLevelOfArraysAndCompositesByItsExactName) {
  // Names that only begin or end like the key's, or differ in case, are no key.
  const auto object = Por::Testing::Array(
      WithTraits(Str(u"near"), Named{"PrimaryKeyX", Nil()}, Named{"Primary", Nil()},
                 Named{"primaryKey", Nil()}, Named{"APrimaryKey", Nil()}),
      Composite(Named{
          "Inner", Por::Testing::Array(WithTraits(Str(u"level 3"), Named{"PrimaryKey", Nil()}))}),
      Composite(Named{"Part", WithTraits(Str(u"level 2"), Named{"PrimaryKey", Nil()})}));
  EXPECT_EQ(Testing::TextOf(GetObjectKey(*object)), "level 2");
  // Neither a Nil element nor an unrelated trait ahead of "PrimaryKey" may end the search early.
  const auto element = Por::Testing::Array(
      Nil(), WithTraits(Str(u"element"), Named{"Is", Nil()}, Named{"PrimaryKey", Nil()}));
  EXPECT_EQ(Testing::TextOf(GetObjectKey(*element)), "element");
  EXPECT_FALSE(
      HasKeyTrait(*WithTraits(Nil(), Named{"PrimaryKeys", Nil()}, Named{"Foreign", Nil()})));
}

// "ForeignKey" satisfies HasKeyTrait but does not make a unit an object's key, so every stage of
// the search comes back empty.
TEST(GetObjectKeyTest, NoKeyAnywhereRaisesIdentificationError) {
  const auto object = Composite(Named{"Name", WithTraits(Str(u"x"), Named{"ForeignKey", Nil()})});
  try {
    GetObjectKey(*object);
    FAIL() << "no error";
  } catch (const Common::Error& error) {
    EXPECT_EQ(error.GetCode(), ERROR_OBJECT_KEY_NOT_FOUND);
    const Common::ErrorRecord* record = error.GetRecord();
    EXPECT_EQ(record->Message(), u"DML: Object identification cannot be found.");
    EXPECT_STREQ(record->file, "enterprise/common/dml/get_object_key");
    EXPECT_STREQ(record->function, "GetObjectKey");
    EXPECT_EQ(record->kind->GetNumberParam(record, "TraceLevel"), 1u);
    EXPECT_STREQ(record->kind->GetParamNames(record), "TraceLevel,$module");
  }
}

// Only the trait's name counts; its value may be Nil or not.
TEST(HasKeyTraitTest, PrimaryOrForeignKey) {
  EXPECT_TRUE(HasKeyTrait(*WithTraits(Nil(), Named{"PrimaryKey", Nil()})));
  EXPECT_TRUE(HasKeyTrait(*WithTraits(Nil(), Named{"ForeignKey", Str(u"x")})));
  EXPECT_FALSE(HasKeyTrait(*WithTraits(Nil(), Named{"Is", Str(u"x")})));
  EXPECT_FALSE(HasKeyTrait(*Nil()));
}

TEST(GetKeyIdTest, PlainGuidIsItsOwnId) {
  EXPECT_EQ(GetKeyIdText(*Guid(CountingGuid())), u"03020100-0504-0706-0809-0A0B0C0D0E0F");
}

// A key trait sends even a Guid to the digest. The composite is hashed through the decorator that
// drops "DmlTimeStamp"; having no such property, it must still give the digest of the undecorated
// unit.
TEST(GetKeyIdTest, KeysWithAKeyTraitOrOfOtherKindsAreHashed) {
  const Por::Testing::UnitPtr keys[] = {
      WithTraits(Guid(CountingGuid()), Named{"PrimaryKey", Nil()}),
      WithTraits(Guid(CountingGuid()), Named{"ForeignKey", Nil()}),
      Str(u"key"),
      Composite(Named{"Id", DWord(7)}),
  };
  for (const auto& key : keys) {
    const std::u16string text = GetKeyIdText(*key);
    EXPECT_EQ(text.size(), 36u);
    EXPECT_EQ(text, DigestText(*key));
    EXPECT_NE(text, u"03020100-0504-0706-0809-0A0B0C0D0E0F");
  }
}

TEST(GetKeyIdTest, TimeStampNeverChangesTheId) {
  const auto first = Composite(Named{"DmlTimeStamp", DWord(1)}, Named{"Id", DWord(7)});
  const auto later = Composite(Named{"DmlTimeStamp", DWord(2)}, Named{"Id", DWord(7)});
  const auto without = Composite(Named{"Id", DWord(7)});
  // Same time stamp but another Id: the rest of the key must still decide the identifier.
  const auto other = Composite(Named{"DmlTimeStamp", DWord(1)}, Named{"Id", DWord(8)});
  EXPECT_EQ(GetKeyIdText(*first), GetKeyIdText(*later));
  EXPECT_EQ(GetKeyIdText(*first), GetKeyIdText(*without));
  EXPECT_NE(GetKeyIdText(*first), GetKeyIdText(*other));
}

TEST(GetObjectIdTextTest, IsTheIdTextOfTheObjectsKey) {
  const auto object = Composite(Named{"Id", WithTraits(DWord(7), Named{"PrimaryKey", Nil()})});
  EXPECT_EQ(GetObjectIdText(*object), GetKeyIdText(GetObjectKey(*object)));
  // The line above compares two routes through GetKeyId; this one checks the result against a
  // separately computed digest of the carrying unit, not of the whole object.
  EXPECT_EQ(GetObjectIdText(*object), DigestText(GetObjectKey(*object)));
}

}  // namespace
}  // namespace Dml
