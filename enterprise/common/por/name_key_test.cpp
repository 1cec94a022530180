// Name keys: literal and owning keys, copies and moves, hashing.
#include "enterprise/common/por/name_key.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <utility>

namespace Por {
namespace {

TEST(ByteStringHashTest, KnownValues) {
  // No bytes hash to 0, the same value a default or an owning key carries.
  EXPECT_EQ(ByteStringHash("", 0), 0u);
  // One NUL byte does not hash to 0, so NameKey("") and NameKey() hold the same text but carry
  // different hashes. Names therefore have to be matched by text, not by hash.
  EXPECT_EQ(ByteStringHash("", 1), 0x9e3779b9u);
  EXPECT_EQ(ByteStringHash("abc", 4), 0x28253ca30c4acu);
  EXPECT_EQ(ByteStringHash("abc", -3), 0u);
}

TEST(NameKeyTest, LiteralAndOwningKeysOfOneName) {
  NameKey literal("Is");
  NameKey owning(u"Is");
  EXPECT_STREQ(literal.Text(), "Is");
  EXPECT_EQ(std::strcmp(literal.Text(), owning.Text()), 0);
  // The length is 3 because the literal's array counts its NUL: 'I', 's', NUL.
  EXPECT_EQ(literal.Hash(), ByteStringHash("Is", 3));
  EXPECT_EQ(owning.Hash(), 0u);
}

TEST(NameKeyTest, EmptyNames) {
  NameKey byDefault;
  NameKey fromNull(static_cast<const char16_t*>(nullptr));
  EXPECT_STREQ(byDefault.Text(), "");
  EXPECT_STREQ(fromNull.Text(), "");
  EXPECT_EQ(byDefault.Hash(), 0u);
}

TEST(NameKeyTest, LiteralCopySharesTheLiteral) {
  static const char kName[] = "PrimaryKey";
  NameKey key(kName);
  NameKey copy(key);
  // Compares addresses, not characters: the copy has to point at the very same array.
  EXPECT_EQ(copy.Text(), kName);
  EXPECT_EQ(copy.Hash(), key.Hash());
}

TEST(NameKeyTest, OwningCopyOutlivesItsSource) {
  auto source = std::make_unique<NameKey>(u"Searchable");
  NameKey copy(*source);
  // Ten characters fit in the key's own buffer, so a copy that merely took over the pointer would
  // point into the source and dangle after the reset below.
  EXPECT_NE(copy.Text(), source->Text());
  source.reset();
  EXPECT_STREQ(copy.Text(), "Searchable");
}

// Short names live inside the string object, so a moved key must point at its own characters.
TEST(NameKeyTest, MovesAndAssignmentsKeepTheirOwnText) {
  // Around the length that still fits inside the key, and a name that is not ASCII.
  for (const char16_t* text : {u"", u"ab", u"twenty-three characters", u"twenty-four characters..",
                               u"a name long enough to need a heap block of its own",
                               u"\u00e9t\u00e9 long enough for a heap block"}) {
    // The trace shows the UTF-8 byte length, which decides where the text lives: 23 bytes and the
    // NUL fill the 24-byte buffer exactly, 24 bytes need the heap.
    SCOPED_TRACE(testing::Message() << std::strlen(NameKey(text).Text()));
    auto source = std::make_unique<NameKey>(text);
    const std::string expected = source->Text();
    NameKey moved(std::move(*source));
    EXPECT_STREQ(source->Text(), "");
    // Destroyed before the moved key is read, so text still borrowed from the source would show
    // up.
    source.reset();
    EXPECT_EQ(expected, moved.Text());

    NameKey assigned("x");
    {
      NameKey temporary(text);
      assigned = temporary;
    }
    EXPECT_EQ(expected, assigned.Text());

    NameKey moveAssigned("y");
    {
      NameKey temporary(text);
      moveAssigned = std::move(temporary);
    }
    EXPECT_EQ(expected, moveAssigned.Text());

    NameKey backToLiteral(text);
    backToLiteral = NameKey("lit");
    EXPECT_STREQ(backToLiteral.Text(), "lit");
    EXPECT_EQ(backToLiteral.Hash(), ByteStringHash("lit", 4));
  }
}

// A key passes through every kind of text in turn; each assignment leaves only the new text.
TEST(NameKeyTest, AssignmentsBetweenKindsOfText) {
  const NameKey kinds[] = {NameKey("literal"),
                           NameKey(u"short"),
                           NameKey(u"a name long enough to need a heap block"),
                           NameKey(),
                           NameKey("another literal"),
                           NameKey(u"another name too long to fit")};
  NameKey key;
  for (const NameKey& from : kinds) {
    for (const NameKey& to : kinds) {
      // Runs for all 36 ordered pairs, so each kind of text is replaced by each kind, its own
      // included.
      key = from;
      EXPECT_STREQ(key.Text(), from.Text());
      // The move empties this copy, not the array element, which later rounds still need.
      NameKey temporary(to);
      key = std::move(temporary);
      EXPECT_STREQ(key.Text(), to.Text());
      EXPECT_EQ(key.Hash(), to.Hash());
      NameKey& self = key;
      // Self-assignment has to keep the text, which freeing the old text before copying would
      // lose.
      key = self;
      EXPECT_STREQ(key.Text(), to.Text());
    }
  }
}

TEST(NameKeyTest, NamesSortBytewise) {
  NameKey upper("Is");
  NameKey lower(u"is");
  EXPECT_LT(std::strcmp(upper.Text(), lower.Text()), 0);
  NameKey accented(u"\u00e9t\u00e9");  // UTF-8 C3 A9 ...
  EXPECT_STREQ(accented.Text(), "\xc3\xa9t\xc3\xa9");
  // strcmp compares bytes as unsigned, so 0xC3 sorts after 'z' (0x7A).
  EXPECT_GT(std::strcmp(accented.Text(), NameKey("z").Text()), 0);
}

}  // namespace
}  // namespace Por
