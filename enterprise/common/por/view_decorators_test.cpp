// The view decorators: a unit seen without the traits of one name, or without one property.
#include <gtest/gtest.h>

#include <string>

#include "enterprise/common/por/array_utils.h"
#include "enterprise/common/por/assign.h"
#include "enterprise/common/por/copy_unit.h"
#include "enterprise/common/por/exclude_trait_unit.h"
#include "enterprise/common/por/property_removing_unit_decorator.h"
#include "enterprise/common/por/test_units.h"
#include "enterprise/common/por/unit_hash.h"
#include "enterprise/common/por/units_equal.h"
#include "enterprise/common/por/utils.h"

namespace Por::View {
namespace {

using namespace Testing;

// Wraps units in views that hide traits or a property, then reads them by walking, lookup,
// iterator, description, copy and hash; these readings have to agree on the reduced unit. The
// views refer to the wrapped unit instead of copying it, so that unit must outlive them. The name
// helpers join names in the order found, so one string comparison checks both which items are
// shown and their order.
std::string Names(const std::vector<const Trait*>& traits) {
  std::string names;
  for (const Trait* t : traits) names += t->Name().Text();
  return names;
}

std::string Names(const std::vector<const Property*>& properties) {
  std::string names;
  for (const Property* p : properties) names += p->Name().Text();
  return names;
}

// The properties a composite value's iterator yields.
std::string IteratedNames(const Unit& unit) {
  // Declaring one Visit would hide the base class's other overloads; the using declaration brings
  // them back.
  struct : NullVisitor {
    using NullVisitor::Visit;
    void Visit(const CompositeValue& composite) override {
      // The iterator is a state plus functions that take it; valid must be asked before current,
      // and again after each next.
      for (auto it = composite.GetIterator(); it.valid(it.state.get()); it.next(it.state.get())) {
        names += it.current(it.state.get())->Name().Text();
      }
      // Stepping past the end changes nothing.
      auto it = composite.GetIterator();
      // Five steps pass the end of composites with up to three properties, as used here. An
      // iterator that became valid again would add "!" to the names and fail the comparison.
      for (int i = 0; i < 5; ++i) it.next(it.state.get());
      if (it.valid(it.state.get())) names += "!";
    }
    std::string names;
  } reader;
  unit.Accept(reader);
  return reader.names;
}

TEST(ExcludeTraitUnitTest, HidesTheTraitsOfOneName) {
  // Two traits named "b" check that hiding drops all of that name, not just the first.
  const UnitPtr unit = WithTraits(DWord(1), Named{"a", Nil()}, Named{"b", Str(u"1")},
                                  Named{"b", Str(u"2")}, Named{"c", Nil()});
  const ExcludeTraitUnit view(*unit, NameKey(u"b"));
  Collector<const Trait> all;
  view.Traits().ForEach(all);
  EXPECT_EQ(Names(all.items), "ac");
  // Asking directly for the hidden name must also find nothing, although the wrapped unit has two
  // such traits.
  Collector<const Trait> b;
  view.Traits().Find("b", b);
  EXPECT_TRUE(b.items.empty());
  Collector<const Trait> a;
  view.Traits().Find("a", a);
  EXPECT_EQ(Names(a.items), "a");
  // The collector is limited to one item, so the view has to pass its wish to stop on to the walk;
  // otherwise "ac" would come out.
  Collector<const Trait> first(1);
  view.Traits().ForEach(first);
  EXPECT_EQ(Names(first.items), "a");

  EXPECT_EQ(Describe(view), "Begin DWord(1) Trait(a) Begin Nil End Trait(c) Begin Nil End End");
  // Copying through the view yields an independent unit that really lacks the hidden traits.
  EXPECT_TRUE(Util::UnitsEqual(*Util::CopyUnit(view, Factory()),
                               *WithTraits(DWord(1), Named{"a", Nil()}, Named{"c", Nil()})));
}

TEST(ExcludeTraitUnitTest, SieveThatKeepsOneName) {
  const UnitPtr unit = WithTraits(Nil(), Named{"a", Nil()}, Named{"b", Nil()});
  // With false as the last argument the filter is reversed: "b" is kept and "a" is hidden.
  const SieveTraitsUnit view(*unit, "b", false);
  Collector<const Trait> all;
  view.Traits().ForEach(all);
  EXPECT_EQ(Names(all.items), "b");
}

TEST(PropertyRemovingUnitDecoratorTest, HidesOneProperty) {
  const UnitPtr unit =
      WithTraits(Composite(Named{"a", DWord(1)}, Named{"b", DWord(2)}, Named{"c", DWord(3)}),
                 Named{"t", Nil()});
  const struct {
    const char* removed;
    const char* shown;
  } cases[] = {{"a", "bc"}, {"b", "ac"}, {"c", "ab"}, {"x", "abc"}};
  // Removing the first, middle and last property makes the iterator skip at the start, between
  // items and at the end. The absent name "x" must hide nothing.
  for (const auto& c : cases) {
    const PropertyRemovingUnitDecorator view(*unit,
                                             NameKey(Common::Utf8ToUtf16(c.removed).c_str()));
    EXPECT_EQ(IteratedNames(view), c.shown) << c.removed;
    struct : NullVisitor {
      using NullVisitor::Visit;
      void Visit(const CompositeValue& composite) override {
        composite.ForEach(each);
        for (const char* name : {"a", "b", "c"}) {
          Collector<const Property> found;
          // The return value and the calls have to agree: true comes with exactly one property,
          // false with none.
          if (composite.Find(NameKey(Common::Utf8ToUtf16(name).c_str()), found)) {
            EXPECT_EQ(found.items.size(), 1u);
            // Names are tried in alphabetical order, so the result can be compared directly with
            // the expected string.
            findable += name;
          } else {
            EXPECT_TRUE(found.items.empty());
          }
        }
      }
      Collector<const Property> each;
      std::string findable;
    } reader;
    view.Accept(reader);
    // The collected pointers are borrowed; they are read here while the view and the wrapped unit
    // are both still alive.
    EXPECT_EQ(Names(reader.each.items), c.shown) << c.removed;
    EXPECT_EQ(reader.findable, c.shown) << c.removed;
    // Hiding a property leaves the unit's traits visible.
    EXPECT_TRUE(Util::HasTrait(view, "t"));
  }
}

TEST(PropertyRemovingUnitDecoratorTest, OtherKindsReadLikeTheWrappedUnit) {
  // The name "a" appears as a trait, as text and as a property inside an array element. None of
  // these is a property of the wrapped unit itself, so all stay visible.
  const UnitPtr units[] = {WithTraits(DWord(5), Named{"a", Nil()}), Nil(), Str(u"a"),
                           Array(Composite(Named{"a", Nil()})), Blob({1})};
  for (const UnitPtr& unit : units) {
    const PropertyRemovingUnitDecorator view(*unit, "a");
    EXPECT_EQ(Describe(view), Describe(*unit));
  }
}

TEST(PropertyRemovingUnitDecoratorTest, WalksCopiesAndHashesTheReducedUnit) {
  UnitPtr unit = Composite(Named{"DmlTimeStamp", QWord(123)}, Named{"key", Str(u"k")});
  const UnitPtr reduced = Composite(Named{"key", Str(u"k")});
  const PropertyRemovingUnitDecorator view(*unit, "DmlTimeStamp");
  EXPECT_EQ(Describe(view), Describe(*reduced));
  EXPECT_TRUE(Util::UnitsEqual(*Util::CopyUnit(view, Factory()), *reduced));
  // A view must hash like a real unit with the same content, or the two could not stand for each
  // other in hashed lookups.
  EXPECT_EQ(Util::UnitHash(view), Util::UnitHash(*reduced));

  // Changes to the wrapped unit show through.
  Util::SetProperty(*unit, "more", Nil(), Factory());
  // The view was made before "more" was added, yet shows it; "key" sorts before "more".
  EXPECT_EQ(IteratedNames(view), "keymore");
}

// Assignment must notice a source that shows, through a decorator, a part of its target.
TEST(ViewDecoratorsTest, DecoratedPartOfTheTargetAsAssignmentSource) {
  UnitPtr array = Array(WithTraits(Array(DWord(1), DWord(2)), Named{"x", Nil()}));
  // The source borrows element 0, which the target itself owns. Replacing the target's content too
  // early would destroy what is still being read.
  const ExcludeTraitUnit element(*GetConstArrayElement(*array, 0), "x");
  Util::Assign(*array, element, Factory());
  // The outer array takes over the element's content: [[1, 2]] becomes [1, 2], without trait "x".
  EXPECT_TRUE(Util::UnitsEqual(*array, *Array(DWord(1), DWord(2)))) << Describe(*array);

  // The name "a" occurs at both levels, so the property to be replaced is the very one that holds
  // the source.
  UnitPtr tree =
      Composite(Named{"a", Array(Composite(Named{"a", Array(DWord(5))}, Named{"b", Nil()}))});
  const PropertyRemovingUnitDecorator inner(
      *GetConstArrayElement(Util::FindConstProperty(*tree, "a")->Value(), 0), "b");
  // The view shows {a: [5]} from inside the tree, and the tree must end up as exactly that, with
  // the inner "b" left out.
  Util::Assign(*tree, inner, Factory());
  EXPECT_TRUE(Util::UnitsEqual(*tree, *Composite(Named{"a", Array(DWord(5))}))) << Describe(*tree);
}

}  // namespace
}  // namespace Por::View
