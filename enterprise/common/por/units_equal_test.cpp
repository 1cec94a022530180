// Unit equality: values by kind, containers, traits as sets.
#include "enterprise/common/por/units_equal.h"

#include <gtest/gtest.h>

#include <limits>

#include "enterprise/common/por/test_units.h"

namespace Por::Util {
namespace {

using namespace Testing;

// Checks unit equality through a table of pairs, each compared in both orders, and through two
// tests of where UnitsEqual and ValuesEqual part ways. The pairs cover values of several kinds,
// containers and traits, and each row names its case so that a failure can be traced to it. Both
// sides of a row are separate objects, which keeps the identity shortcut in UnitsEqual out of the
// table.
TEST(UnitsEqualTest, Table) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // One tag serves all the error rows, so their sides differ just in message or code and not in
  // location.
  const Common::LineTag tag = Common::MakeLineTag("test/equal", "Table", __LINE__);
  const struct {
    const char* what;
    UnitPtr a;
    UnitPtr b;
    // The expected answer for both orders of the pair.
    bool equal;
  } cases[] = {
      {"distinct NaNs", Double(nan), Double(nan), false},
      {"zeros of both signs", Double(0.0), Double(-0.0), true},
      {"SByte -1 and Byte 255", SByte(-1), Byte(255), false},
      {"blobs", Blob({1, 2}), Blob({1, 2}), true},
      {"empty blobs", Blob({}), Blob({}), true},
      {"blob lengths", Blob({1}), Blob({1, 0}), false},
      {"strings", Str(u"Ab"), Str(u"ab"), false},
      {"guids", Guid({1, 2, 3, {4}}), Guid({1, 2, 3, {4}}), true},
      {"errors with other messages", Err(Common::Error(5, u"one", tag)),
       Err(Common::Error(5, u"two", tag)), true},
      {"errors of other codes", Err(Common::Error(5, tag)), Err(Common::Error(6, tag)), false},
      {"composites added in another order", Composite(Named{"a", DWord(1)}, Named{"b", Nil()}),
       Composite(Named{"b", Nil()}, Named{"a", DWord(1)}), true},
      {"an extra property", Composite(Named{"a", DWord(1)}),
       Composite(Named{"a", DWord(1)}, Named{"b", Nil()}), false},
      {"an extra property on the left", Composite(Named{"a", DWord(1)}, Named{"b", Nil()}),
       Composite(Named{"a", DWord(1)}), false},
      {"a differing property value", Composite(Named{"a", DWord(1)}),
       Composite(Named{"a", DWord(2)}), false},
      {"array lengths", Array(DWord(1), DWord(2)), Array(DWord(1), DWord(2), DWord(3)), false},
      {"array order", Array(DWord(1), DWord(2)), Array(DWord(2), DWord(1)), false},
      {"empty arrays", Array(), Array(), true},
      {"traits as sets", WithTraits(Nil(), Named{"t", DWord(1)}, Named{"t", DWord(1)}),
       WithTraits(Nil(), Named{"t", DWord(1)}), true},
      {"trait values", WithTraits(Nil(), Named{"t", DWord(1)}),
       WithTraits(Nil(), Named{"t", DWord(2)}), false},
      {"a trait against none", WithTraits(Nil(), Named{"t", DWord(1)}), Nil(), false},
      {"traits of trait values",
       WithTraits(Nil(), Named{"t", WithTraits(Nil(), Named{"u", Nil()})}),
       WithTraits(Nil(), Named{"t", Nil()}), false},
      {"traits of nested units", Array(WithTraits(Nil(), Named{"u", Nil()})), Array(Nil()), false},
      {"Nil and an empty composite", Nil(), Composite(), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(UnitsEqual(*c.a, *c.b), c.equal) << c.what;
    // Swapping catches a check that looks at one side only, such as an extra property or trait
    // noticed on the left but not on the right.
    EXPECT_EQ(UnitsEqual(*c.b, *c.a), c.equal) << c.what << " (swapped)";
  }
}

// The same NaN unit is passed twice: the address check in UnitsEqual answers true, while
// ValuesEqual has no such shortcut and compares NaN with itself.
TEST(UnitsEqualTest, AUnitEqualsItself) {
  UnitPtr nan = Double(std::numeric_limits<double>::quiet_NaN());
  EXPECT_TRUE(UnitsEqual(*nan, *nan));
  EXPECT_FALSE(ValuesEqual(*nan, *nan));
}

// The two strings match and one unit carries a trait, so the values are equal and the units are
// not.
TEST(UnitsEqualTest, ValuesIgnoreTheUnitsOwnTraits) {
  UnitPtr plain = Str(u"same");
  UnitPtr traited = WithTraits(Str(u"same"), Named{"t", Nil()});
  EXPECT_TRUE(ValuesEqual(*plain, *traited));
  EXPECT_FALSE(UnitsEqual(*plain, *traited));
  // The plain unit has no trait to look for, so inclusion holds at once; in the other direction
  // the trait t finds no partner.
  EXPECT_TRUE(TraitsIncluded(*plain, *traited));
  EXPECT_FALSE(TraitsIncluded(*traited, *plain));
}

}  // namespace
}  // namespace Por::Util
