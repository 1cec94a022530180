// The chaining unit constructor and the replay of finished units into it.
#include "enterprise/common/por/parser/unit_constructor.h"

#include <gtest/gtest.h>

#include "enterprise/common/por/test_units.h"

namespace Por::Util {
namespace {

using namespace Por::Testing;

// Checks the chained constructor by building units step by step and comparing their described
// event sequence. The tests follow the life of a shared accumulator: nothing can be taken while
// the root is open, the End of the root makes it available, and taking it empties the accumulator
// for every copy. The last test replays finished units with Append, first at the root and then
// inside a property.
TEST(UnitConstructorTest, StepsChainIntoOneUnit) {
  const UnitConstructor start = CreateUnitConstructor(Factory());
  EXPECT_EQ(&start.GetFactory(), &Factory());
  const UnitConstructor open = start.Composite().Property("a").String(u"x").End();
  EXPECT_EQ(open.GetUnit(), nullptr);  // the composite is still open
  const UnitPtr unit = open.End().GetUnit();
  ASSERT_NE(unit, nullptr);
  EXPECT_EQ(Describe(*unit), "Begin Composite Property(a) Begin String(x) End End");
  EXPECT_EQ(start.GetUnit(), nullptr);  // taken once
}

TEST(UnitConstructorTest, CopiesShareTheUnitUnderConstruction) {
  const UnitConstructor one = CreateUnitConstructor(Factory());
  const UnitConstructor two = one;
  // The returned handle is dropped on purpose: the step already took effect in the shared
  // accumulator, so the next step through the other copy adds an element to this array.
  one.Array();
  two.DWord(1).End();
  one.DWord(2).End();
  // Closes the array that the other copy opened.
  two.End();
  const UnitPtr unit = one.GetUnit();
  ASSERT_NE(unit, nullptr);
  EXPECT_EQ(Describe(*unit), "Begin Array Begin DWord(1) End Begin DWord(2) End End");
  EXPECT_EQ(two.GetUnit(), nullptr);
}

TEST(UnitConstructorTest, AppendLandsInTheInnermostOpenUnitAndLeavesItOpen) {
  const UnitPtr part =
      WithTraits(Composite(Named{"x", DWord(1)}, Named{"y", Str(u"s")}), Named{"k", Nil()});
  const struct {
    UnitPtr unit;
    std::string appended;
  } cases[] = {
      {Nil(), "Begin Nil End"},
      {Array(), "Begin Array End"},
      {Array(DWord(1), Array(Bool(true))),
       "Begin Array Begin DWord(1) End Begin Array Begin Boolean(true) End End End"},
      {WithTraits(Composite(Named{"x", DWord(1)}, Named{"y", Str(u"s")}), Named{"k", Nil()}),
       "Begin Composite Property(x) Begin DWord(1) End Property(y) Begin String(s) End "
       "Trait(k) Begin Nil End End"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.appended);
    const UnitConstructor constructor = CreateUnitConstructor(Factory()).Append(*c.unit);
    // The appended value is complete but its unit is still open, so there is no root to take until
    // the End below.
    EXPECT_EQ(constructor.GetUnit(), nullptr);
    const UnitPtr unit = constructor.End().GetUnit();
    ASSERT_NE(unit, nullptr);
    EXPECT_EQ(Describe(*unit), c.appended);
  }

  // Inside a property, with a trait added after the appended content, as the operation
  // definitions use it.
  const UnitPtr unit = CreateUnitConstructor(Factory())
                           .Composite()
                           .Property("p")
                           .Append(*part)
                           .Trait("t")
                           .Nil()
                           .End()
                           .End()
                           .End()
                           .GetUnit();
  // Of the three closing End steps, the first ends the Nil of trait t, the second the appended
  // composite under p and the third the outer composite. Trait t joins k on the appended composite
  // because Append left it open.
  ASSERT_NE(unit, nullptr);
  EXPECT_EQ(Describe(*unit),
            "Begin Composite Property(p) Begin Composite Property(x) Begin DWord(1) End "
            "Property(y) Begin String(s) End Trait(k) Begin Nil End Trait(t) Begin Nil End End "
            "End");
}

}  // namespace
}  // namespace Por::Util
