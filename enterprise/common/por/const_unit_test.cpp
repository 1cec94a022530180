// Unit references: new roots, children, storing, resolving, sharing the root, copies.
#include "enterprise/common/por/const_unit.h"

#include <gtest/gtest.h>

#include <functional>

#include "enterprise/common/por/in_memory_unit_factory.h"
#include "enterprise/common/por/path_utils.h"
#include "enterprise/common/por/test_errors.h"
#include "enterprise/common/por/test_units.h"
#include "enterprise/common/por/utils.h"

namespace Por {
namespace {

using namespace Por::Testing;

// Exercises unit references on in-memory trees: building a root, reaching children by plain names
// and spelled paths, storing, and reading back through the view and the construction side. Each
// test makes its own tree and compares it as the text given by Content, while RaisedBy captures
// errors so that their code, message and origin can be checked. A ConstUnitRef:: qualifier selects
// the base lookup that UnitRef hides with its own.
constexpr char kConstUnit[] = "enterprise/common/por/const_unit";

TEST(UnitRefTest, NewCompositeIsAnEmptyRoot) {
  UnitRef root = UnitRef::NewComposite("", &Factory(), 0);
  EXPECT_TRUE(root.IsValid());
  EXPECT_TRUE(root.Path().empty());
  // The first read goes through the view slot and the second through the construction slot; both
  // must show the same composite.
  EXPECT_EQ(Content(root.ConstUnitRef::Resolve()), "Composite");
  EXPECT_EQ(Content(root.Resolve()), "Composite");
  // The library's own process-wide factory, never the caller's.
  EXPECT_EQ(root.Factory(), &Construction::GetInMemoryUnitFactory());
  EXPECT_NE(root.Factory(), &Factory());
}

TEST(UnitRefTest, ChildPutAndResolve) {
  UnitRef root = UnitRef::NewComposite("", &Factory(), 0);
  UnitRef id = root.Child("ID");
  EXPECT_EQ(Common::Utf16ToUtf8(id.Path()), ".ID");
  // Child only spells a path, so the reference becomes valid once Put has stored a unit there.
  EXPECT_FALSE(id.IsValid());
  id.Put(DWord(5));
  EXPECT_TRUE(id.IsValid());
  EXPECT_EQ(Content(id.Resolve()), "DWord(5)");
  EXPECT_EQ(Content(root.Resolve()), "Composite Property(ID) Begin DWord(5) End");

  // Deeper children create the composites on the way; a dotted name is one property.
  root.Child("outer").Child("a.b").Put(Str(u"x"));
  EXPECT_EQ(Common::Utf16ToUtf8(root.Child("outer").Child("a.b").Path()), ".outer.a&d;b");
  // Looking the properties up by name, without a path, shows that "a.b" is one property of outer
  // and not b inside a.
  const View::Property* outer = Util::FindConstProperty(root.Resolve(), "outer");
  ASSERT_NE(outer, nullptr);
  EXPECT_NE(Util::FindConstProperty(outer->Value(), NameKey(u"a.b")), nullptr);

  // Relative paths are appended as they are spelled.
  EXPECT_EQ(Common::Utf16ToUtf8(root.Child(".outer.x").Path()), ".outer.x");
  // No trait t exists here; the spelling alone is compared, as Child does not look the unit up.
  EXPECT_EQ(Common::Utf16ToUtf8(root.Child("outer").Child("^t").Path()), ".outer.^t");
  // The escaped token in a spelled path finds the property that was stored under the plain name
  // "a.b".
  EXPECT_EQ(Content(root.Child(".outer.a&d;b").Resolve()), "String(x)");
}

TEST(UnitRefTest, ChildRefusesNamesThatMakeNoPath) {
  UnitRef root = UnitRef::NewComposite("", &Factory(), 0);
  UnitRef a = root.Child("a");
  // Base and name together decide the error. At the root, null and "" both give the path ".",
  // which has an empty token; below ".a", null gives ".a.", which ends in a separator.
  const struct {
    const UnitRef* base;
    const char* name;
    std::string message;
    Origin origin;
  } cases[] = {
      {&root,
       nullptr,
       "POR: Unit path '.' contains an empty token.",
       {"enterprise/common/por/path_utils", "WalkPath", 465}},
      {&root,
       "",
       "POR: Unit path '.' contains an empty token.",
       {"enterprise/common/por/path_utils", "WalkPath", 465}},
      {&a,
       nullptr,
       "POR: There is an invalid separator at the end of path '.a.'.",
       {"enterprise/common/por/path_utils", "AdvanceAndUnescape", 445}},
      {&a,
       ".b.",
       "POR: There is an invalid separator at the end of path '.a.b.'.",
       {"enterprise/common/por/path_utils", "AdvanceAndUnescape", 445}},
      {&root,
       ".",
       "POR: Unit path '.' contains an empty token.",
       {"enterprise/common/por/path_utils", "WalkPath", 465}},
  };
  for (const auto& c : cases) {
    Raised r = RaisedBy([&] { c.base->Child(c.name); });
    ASSERT_TRUE(r.module) << (c.name ? c.name : "null");
    ExpectRecord(r.error, 0xfa0001, c.message, c.origin, 1);
  }
}

TEST(UnitRefTest, PutAtTheRootReplacesItForEveryReference) {
  UnitRef root = UnitRef::NewComposite("", &Factory(), 0);
  UnitRef child = root.Child("a");
  child.Put(DWord(1));
  std::shared_ptr<const View::Unit> kept = child.ConstUnitRef::GetUnitPtr();
  std::shared_ptr<Construction::Unit> keptForChange = child.GetUnitPtr();
  ASSERT_TRUE(kept);
  // The two lookups went through different slots but must meet at the same unit, as both slots
  // hold one tree.
  EXPECT_EQ(kept.get(), keptForChange.get());

  UnitRef copy = root;
  // copy shares its slots with root and child, so a Put at the empty path swaps the tree under all
  // three, and child finds its ".a" in the new root.
  copy.Put(Composite(Named{"a", Str(u"new")}));
  EXPECT_EQ(Content(child.Resolve()), "String(new)");
  EXPECT_EQ(Content(root.ConstUnitRef::Resolve()), "Composite Property(a) Begin String(new) End");

  // The pointers taken before still read the old tree, also after every reference is gone.
  root = child = copy = UnitRef::NewComposite("", &Factory(), 0);
  // The value 1 left the slots at copy.Put, so by now only these two pointers hold the old tree.
  EXPECT_EQ(Content(*kept), "DWord(1)");
  EXPECT_EQ(Content(*keptForChange), "DWord(1)");
}

TEST(UnitRefTest, PathsThatLeadNowhere) {
  UnitRef root = UnitRef::NewComposite("", &Factory(), 0);
  UnitRef missing = root.Child("nothing").Child("here");
  EXPECT_FALSE(missing.IsValid());
  const std::string text = "POR: Cannot access property by path '.nothing.here'.";
  const Origin origin{kConstUnit, "UnitMissingPropertyAccess", 89};
  // The view lookup, the construction lookup and the copy all end in UnitMissingPropertyAccess, so
  // one text and one origin serve for the three.
  for (auto f : std::initializer_list<std::function<void()>>{
           [&] { missing.ConstUnitRef::Resolve(); }, [&] { missing.Resolve(); },
           [&] { missing.Clone(); }}) {
    Raised r = RaisedBy(f);
    ASSERT_TRUE(r.raised);
    // A failed lookup throws a plain Common::Error, unlike the path errors of Child, where the
    // module flag is expected to be set.
    EXPECT_FALSE(r.module);
    ExpectRecord(r.error, 0xfa0001, text, origin, 0);
  }

  // Both pointers are empty where the path leads nowhere: no property, or a scalar on the way.
  root.Child("n").Put(DWord(2));
  const struct {
    const char* label;
    UnitRef ref;
  } cases[] = {{"no property", missing}, {"below a scalar", root.Child("n").Child("deeper")}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const UnitRef& nowhere = c.ref;
    // The expectations run inside RaisedBy so that an exception would be recorded and tested under
    // the case's label.
    Raised r = RaisedBy([&] {
      EXPECT_FALSE(nowhere.ConstUnitRef::GetUnitPtr());
      EXPECT_FALSE(nowhere.GetUnitPtr());
    });
    EXPECT_FALSE(r.raised);
  }

  // Storing through a scalar on the way fails and leaves the root as it was.
  Raised r = RaisedBy([&] { root.Child("n").Child("deeper").Put(Nil()); });
  EXPECT_EQ(r.error.GetCode(), 0xfa0001u);
  // Put assigns its slots only after the store has succeeded, so the failure below n must leave
  // DWord(2) readable.
  EXPECT_EQ(Content(root.Resolve()), "Composite Property(n) Begin DWord(2) End");

  // Put refuses a null unit before it looks at the path, so the valid path ".x" plays no part in
  // this error.
  r = RaisedBy([&] { root.Child("x").Put(nullptr); });
  EXPECT_EQ(r.error.GetCode(), 0xfa000bu);
}

TEST(UnitRefTest, CloneIsIndependent) {
  UnitRef root = UnitRef::NewComposite("", &Factory(), 0);
  root.Child("a").Put(WithTraits(DWord(3), Named{"t", Nil()}));
  std::unique_ptr<Construction::Unit> copy = root.Child("a").Clone();
  ASSERT_TRUE(copy);
  EXPECT_EQ(Content(*copy), "DWord(3) Trait(t) Begin Nil End");
  // Removing the trait from the copy must not reach the source, which shows that traits are copied
  // too and not shared.
  copy->Traits().Remove("t");
  EXPECT_EQ(Content(root.Child("a").Resolve()), "DWord(3) Trait(t) Begin Nil End");

  // A reference over an empty slot has nothing to copy.
  ConstUnitRef empty(std::make_shared<std::shared_ptr<const View::Unit>>(), u".a", &Factory());
  // Clone returns before Resolve when the slot is empty, so no error is raised although ".a" leads
  // nowhere.
  EXPECT_FALSE(empty.Clone());
  EXPECT_FALSE(empty.IsValid());
  EXPECT_FALSE(empty.GetUnitPtr());
}

TEST(UnitRefTest, ConstReferenceWithTraitSteps) {
  std::shared_ptr<const View::Unit> unit(
      Composite(Named{"p", WithTraits(DWord(1), Named{"t", Str(u"tv")})}));
  // The path steps to property p and then to its trait t. The null factory does not matter for
  // reading; Clone is the call that needs it and raises.
  ConstUnitRef ref(std::make_shared<std::shared_ptr<const View::Unit>>(unit), u".p^t", nullptr);
  EXPECT_TRUE(ref.IsValid());
  EXPECT_EQ(Content(ref.Resolve()), "String(tv)");
  EXPECT_EQ(ref.Factory(), nullptr);
  Raised r = RaisedBy([&] { ref.Clone(); });
  EXPECT_EQ(r.error.GetCode(), 0xfa0001u);
  EXPECT_EQ(MessageOf(r.error), "POR: There was an attempt to access an uninitialized object.");
}

}  // namespace
}  // namespace Por
