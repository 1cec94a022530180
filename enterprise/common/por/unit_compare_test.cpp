// Unit order: kinds, each kind's own order, arrays by length, composites by names, traits.
#include "enterprise/common/por/unit_compare.h"

#include <gtest/gtest.h>

#include <limits>

#include "enterprise/common/por/test_units.h"

namespace Por::Util {
namespace {

using namespace Testing;

// Only the first field and the last byte vary, so a test can place the difference at either end of
// the GUID.
GuidValue MakeGuid(uint32_t data1, uint8_t last) {
  GuidValue g{data1, 0x0102, 0x0304, {5, 6, 7, 8, 9, 10, 11, last}};
  return g;
}

// Each row owns two units and the exact result expected for them in that order. Rows set two rules
// against each other to show which one wins, such as {a:2,b:0} against {a:1,b:9}, where the first
// differing property gives 1 and the opposite difference in b is ignored.
TEST(UnitCompareTest, Table) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Both error rows use this one tag, so the two errors differ in nothing but their codes 5 and 4.
  const Common::LineTag tag = Common::MakeLineTag("test/compare", "Table", __LINE__);
  // The two signed-zero rows belong together: -0.0 and 0.0 tie as values, and only because of that
  // tie can the trait t on the left side turn the result into 1.
  const struct {
    const char* what;
    UnitPtr a;
    UnitPtr b;
    int32_t expected;
  } cases[] = {
      {"Nil against Boolean false", Nil(), Bool(false), -1},
      {"Composite against Nil", Composite(), Nil(), 1},
      {"String against Blob", Str(u""), Blob({}), 1},
      {"SByte -1 against Byte 200", SByte(-1), Byte(200), 1},
      {"false before true", Bool(false), Bool(true), -1},
      {"unsigned numbers", DWord(4000000000u), DWord(1), 1},
      {"signed numbers", SDWord(-5), SDWord(3), -1},
      {"NaN against NaN", Double(nan), Double(nan), 1},
      {"NaN against 1.0", Double(nan), Double(1.0), 1},
      {"1.0 against NaN", Double(1.0), Double(nan), 1},
      {"-0.0 against +0.0", Double(-0.0), Double(0.0), 0},
      {"signed zeros, then traits", WithTraits(Double(-0.0), Named{"t", Nil()}), Double(0.0), 1},
      {"blob prefix", Blob({0x01}), Blob({0x01, 0x00}), -1},
      {"blob bytes unsigned", Blob({0x02}), Blob({0x01, 0xff}), 1},
      {"string prefix", Str(u"ab"), Str(u"abc"), -1},
      {"string first unit", Str(u"b"), Str(u"abc"), 1},
      {"surrogate pair before a high unit", Str(u"\U0001F600"), Str(u"\uFF21"), -1},
      {"GUIDs by the last byte", Guid(MakeGuid(1, 2)), Guid(MakeGuid(1, 3)), -1},
      {"GUIDs by Data1 as a number", Guid(MakeGuid(0x100, 0)), Guid(MakeGuid(0xff, 0xff)), 1},
      {"errors by code", Err(Common::Error(5, tag)), Err(Common::Error(4, tag)), 1},
      {"arrays by length first", Array(DWord(5)), Array(DWord(1), DWord(2)), -1},
      {"arrays by elements", Array(DWord(1), DWord(2)), Array(DWord(1), DWord(3)), -1},
      {"empty arrays", Array(), Array(), 0},
      {"element traits", Array(DWord(1)), Array(WithTraits(DWord(1), Named{"t", Nil()})), -1},
      {"{a:1} against {a:1,b:0}", Composite(Named{"a", DWord(1)}),
       Composite(Named{"a", DWord(1)}, Named{"b", DWord(0)}), -1},
      {"{b:0} against {a:0,b:0}", Composite(Named{"b", DWord(0)}),
       Composite(Named{"a", DWord(0)}, Named{"b", DWord(0)}), -1},
      {"{a:1} against {b:0}", Composite(Named{"a", DWord(1)}), Composite(Named{"b", DWord(0)}), -1},
      {"{a:1,b:2} against {a:1,b:3}", Composite(Named{"a", DWord(1)}, Named{"b", DWord(2)}),
       Composite(Named{"a", DWord(1)}, Named{"b", DWord(3)}), -1},
      {"{a:2,b:0} against {a:1,b:9}", Composite(Named{"a", DWord(2)}, Named{"b", DWord(0)}),
       Composite(Named{"a", DWord(1)}, Named{"b", DWord(9)}), 1},
      {"{a,c} against {b,c}", Composite(Named{"a", Nil()}, Named{"c", Nil()}),
       Composite(Named{"b", Nil()}, Named{"c", Nil()}), -1},
      {"a one-sided empty name goes unnoticed", Composite(Named{"", Nil()}, Named{"a", DWord(1)}),
       Composite(Named{"a", DWord(1)}), 0},
      {"traits {x:1} against none", WithTraits(Nil(), Named{"x", DWord(1)}), Nil(), 1},
      {"traits {x:1} against {x:2}", WithTraits(Nil(), Named{"x", DWord(1)}),
       WithTraits(Nil(), Named{"x", DWord(2)}), -1},
      {"traits {x:1} against {y:0}", WithTraits(Nil(), Named{"x", DWord(1)}),
       WithTraits(Nil(), Named{"y", DWord(0)}), -1},
      {"traits {x:1,y:5} against {x:1,y:6}",
       WithTraits(Nil(), Named{"x", DWord(1)}, Named{"y", DWord(5)}),
       WithTraits(Nil(), Named{"x", DWord(1)}, Named{"y", DWord(6)}), -1},
      {"traits {x:1,x:3} against {x:2}",
       WithTraits(Nil(), Named{"x", DWord(1)}, Named{"x", DWord(3)}),
       WithTraits(Nil(), Named{"x", DWord(2)}), -1},
      {"shared traits do not count", WithTraits(DWord(1), Named{"s", Nil()}),
       WithTraits(DWord(1), Named{"s", Nil()}), 0},
  };
  // Rows are checked in the written direction alone, which lets the NaN rows expect 1 both for NaN
  // against 1.0 and for 1.0 against NaN.
  for (const auto& c : cases) {
    EXPECT_EQ(Compare(*c.a, *c.b), c.expected) << c.what;
    // Less has its own identity check and its own test of the result, so it is held against the
    // same expectation; for the NaN rows it must be false.
    EXPECT_EQ(Less(*c.a, *c.b), c.expected == -1) << c.what;
  }
}

// Passing one object twice separates the entry points: Compare and Less answer from the address,
// while CompareValues looks at the number.
TEST(UnitCompareTest, AUnitAgainstItself) {
  UnitPtr nan = Double(std::numeric_limits<double>::quiet_NaN());
  EXPECT_EQ(Compare(*nan, *nan), 0);
  EXPECT_FALSE(Less(*nan, *nan));
  // No identity check applies here, and NaN is neither less than nor equal to itself, so the value
  // order falls through to 1.
  EXPECT_EQ(CompareValues(*nan, *nan), 1);
}

// Swapping the operands must negate the result. NaN is left out on purpose, since it gives 1 in
// both directions and would break the rule.
TEST(UnitCompareTest, OrderIsAntisymmetricForOrdinaryValues) {
  // Four of the units share the value DWord 3 and differ in traits alone, so their order comes
  // from CompareTraits. Between t:Nil and t:true the names tie and the kinds of the values decide,
  // Nil before Boolean.
  UnitPtr units[] = {Nil(),
                     DWord(3),
                     Str(u"x"),
                     Array(DWord(1)),
                     Array(DWord(1), Nil()),
                     Composite(Named{"a", Nil()}),
                     Composite(Named{"b", Nil()}),
                     WithTraits(DWord(3), Named{"t", Nil()}),
                     WithTraits(DWord(3), Named{"t", Bool(true)}),
                     WithTraits(DWord(3), Named{"u", Nil()})};
  // The ten units give 100 ordered pairs, including each unit with itself, where 0 equals its own
  // negation.
  for (const UnitPtr& a : units) {
    for (const UnitPtr& b : units) {
      EXPECT_EQ(Compare(*a, *b), -Compare(*b, *a)) << Describe(*a) << " / " << Describe(*b);
    }
  }
}

}  // namespace
}  // namespace Por::Util
