// Deep copies: values, nested traits, same-named traits, views that hide parts.
#include "enterprise/common/por/copy_unit.h"

#include <gtest/gtest.h>

#include <string>

#include "enterprise/common/por/test_units.h"
#include "enterprise/common/por/units_equal.h"

namespace Por {
namespace {

using namespace Testing;

// Checks deep copying on three fronts: a copy equals its source and shares nothing with it, a
// decorating view is copied as it presents itself, and a nested unit of no kind raises an error.
// Trees are compared as text, since Describe turns a unit into its sequence of walk events, with
// UnitsEqual as a second opinion. The sources range from a bare nil to traits nested inside array
// elements and inside other traits.
TEST(CopyUnitTest, CopiesAreEqualAndIndependent) {
  UnitPtr sources[] = {
      Nil(),
      Array(),
      Composite(),
      WithTraits(DWord(1), Named{"x", DWord(1)}, Named{"x", DWord(2)}),
      Composite(Named{"p", WithTraits(Str(u"v"), Named{"t", Bool(true)})},
                Named{"q", Array(WithTraits(Nil(), Named{"e", Byte(3)}), Blob({1, 2}))}),
      WithTraits(Array(Composite(Named{"deep", Array(Double(-0.5))})),
                 Named{"Is", WithTraits(Str(u"T"), Named{"inner", Nil()})}),
  };
  for (const UnitPtr& source : sources) {
    // Taken before the copy, so the later comparisons with this text also show any change made to
    // the source.
    const std::string before = Describe(*source);
    SCOPED_TRACE(before);
    UnitPtr copy = Util::CopyUnit(*source, Factory());
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy.get(), source.get());
    EXPECT_EQ(Describe(*copy), before);
    EXPECT_TRUE(Util::UnitsEqual(*copy, *source));

    // Changes only the copy. If the two units shared their trait collection, "added" would turn up
    // in the source's description below.
    copy->Traits().Add(Factory().CreateTrait("added", Nil()));
    EXPECT_EQ(Describe(*source), before);
  }
}

// A view of a unit that shows its value and no traits.
class TraitHidingView : public View::Unit {
 public:
  // Borrows the unit, which must outlive the view.
  explicit TraitHidingView(const View::Unit& unit) : unit_(unit) {}
  void Accept(View::UnitReader& reader) const override { unit_.Accept(reader); }
  const View::Traits& Traits() const override { return none_; }

 private:
  // An empty trait collection: neither method ever calls the processor, so a reader finds no trait
  // by enumeration or by name.
  struct NoTraits : View::Traits {
    void ForEach(ItemProcessor<const View::Trait>&) const override {}
    void Find(const NameKey&, ItemProcessor<const View::Trait>&) const override {}
  };
  const View::Unit& unit_;
  NoTraits none_;
};

TEST(CopyUnitTest, ViewsAreCopiedAsTheyShowThemselves) {
  UnitPtr source = WithTraits(Composite(Named{"a", WithTraits(Nil(), Named{"kept", Nil()})}),
                              Named{"hidden", Nil()});
  // Only the outer unit's traits are hidden. The nested units are reached through the wrapped
  // unit's own Accept, so "kept" on the value of "a" is copied while "hidden" is not.
  TraitHidingView view(*source);
  EXPECT_EQ(Describe(*Util::CopyUnit(view, Factory())),
            "Begin Composite Property(a) Begin Nil Trait(kept) Begin Nil End End End");
}

TEST(CopyUnitTest, FailuresPassThrough) {
  // A unit whose value is no kind at all cannot be copied into a container.
  UnitPtr array = Factory().CreateArray();
  // CreateArray returns a plain Unit, so the array interface is reached through a visitor. The
  // using declaration keeps the other Visit overloads visible, which the override would otherwise
  // hide.
  struct Filler : Construction::NullVisitor {
    using Construction::NullVisitor::Visit;
    void Visit(Construction::ArrayValue& a) override {
      a.PushBack(Logged("silent", nullptr, /*visits=*/false));
    }
  } filler;
  array->Accept(filler);
  try {
    Util::CopyUnit(*array, Factory());
    // Reached only when the copy returns normally, so a missing exception fails the test too.
    FAIL();
  } catch (const ModuleError& e) {
    EXPECT_EQ(e.GetCode(), 0xfa000bu);
  }
}

}  // namespace
}  // namespace Por
