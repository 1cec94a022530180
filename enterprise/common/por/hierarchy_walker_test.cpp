// The order of walk events.
#include "enterprise/common/por/hierarchy_walker.h"

#include <gtest/gtest.h>

#include <string>

#include "enterprise/common/por/test_units.h"

namespace Por {
namespace {

using namespace Testing;

// Pins the exact order of walk events, written as text by a recording walker. The table covers the
// value-first order on scalars, containers and nested traits. The other tests cover a walk without
// the outer brackets, a guide that picks another order and depth, and a walker that throws midway.
TEST(HierarchyWalkTest, EventOrder) {
  // The expected order is not always the order of construction. Properties given as b, a come out
  // as a, b, and the two traits named x, given with 2 and then 1, come out with 1 first.
  const struct {
    UnitPtr unit;
    const char* events;
  } cases[] = {
      {DWord(7), "Begin DWord(7) End"},
      {Nil(), "Begin Nil End"},
      {Composite(), "Begin Composite End"},
      {Array(), "Begin Array End"},
      {Array(DWord(1), DWord(2)), "Begin Array Begin DWord(1) End Begin DWord(2) End End"},
      {WithTraits(Composite(Named{"b", Str(u"s")}, Named{"a", Bool(true)}), Named{"t", Nil()}),
       "Begin Composite Property(a) Begin Boolean(true) End Property(b) Begin String(s) End "
       "Trait(t) Begin Nil End End"},
      {WithTraits(Nil(), Named{"x", DWord(2)}, Named{"x", DWord(1)}),
       "Begin Nil Trait(x) Begin DWord(1) End Trait(x) Begin DWord(2) End End"},
      {WithTraits(Nil(), Named{"t", WithTraits(Byte(1), Named{"u", Nil()})}),
       "Begin Nil Trait(t) Begin Byte(1) Trait(u) Begin Nil End End End"},
      {Composite(Named{"a", Composite(Named{"x", Nil()}, Named{"y", Nil()})}, Named{"b", Nil()}),
       "Begin Composite Property(a) Begin Composite Property(x) Begin Nil End Property(y) Begin "
       "Nil End End Property(b) Begin Nil End End"},
  };
  for (const auto& c : cases) EXPECT_EQ(Describe(*c.unit), c.events);
}

TEST(HierarchyWalkTest, ContentWithoutTheOuterUnit) {
  RecordingWalker walker;
  Util::WalkValueFirstGuide guide;
  Util::WalkUnitContent(*Array(DWord(1), DWord(2)), guide, walker);
  // Only the outermost Begin and End are gone; each element keeps its own pair.
  EXPECT_EQ(walker.events, "Array Begin DWord(1) End Begin DWord(2) End");
}

// Traits first, and containers without their contents.
class ShallowTraitsFirstGuide : public Util::TraitValueGuide {
 public:
  // Calls the crossroad's parts in the opposite order to WalkValueFirstGuide and asks for no
  // contents.
  void Guide(Util::TraitValueCrossroad& crossroad) override {
    crossroad.WalkTraits();
    crossroad.WalkValue(false);
  }
};

TEST(HierarchyWalkTest, GuidesChooseTheOrder) {
  RecordingWalker walker;
  ShallowTraitsFirstGuide guide;
  UnitPtr unit = WithTraits(Composite(Named{"a", Nil()}), Named{"t", Array(Nil())});
  Util::WalkUnit(*unit, guide, walker);
  // The guide also rules the trait's value: its array is reported without the Nil inside, just as
  // the composite appears without property a.
  EXPECT_EQ(walker.events, "Begin Trait(t) Begin Array End Composite End");
}

TEST(HierarchyWalkTest, WalkerExceptionsStopTheWalk) {
  // Records the event before throwing, so the text shows exactly how far the walk came.
  struct Failing : RecordingWalker {
    void Property(const NameKey& name) override {
      RecordingWalker::Property(name);
      throw Common::Error(0xfa0001, Common::MakeLineTag("test", "Property", __LINE__));
    }
  } walker;
  Util::WalkValueFirstGuide guide;
  UnitPtr unit = Composite(Named{"a", Nil()}, Named{"b", Nil()});
  EXPECT_THROW(Util::WalkUnit(*unit, guide, walker), Common::Error);
  // Neither the value of a, nor property b, nor any End follows the exception.
  EXPECT_EQ(walker.events, "Begin Composite Property(a)");
}

}  // namespace
}  // namespace Por
