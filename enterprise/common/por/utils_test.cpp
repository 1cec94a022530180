// Trait, property and kind utilities.
#include "enterprise/common/por/utils.h"

#include <gtest/gtest.h>

#include <functional>

#include "enterprise/common/por/array_utils.h"
#include "enterprise/common/por/test_errors.h"
#include "enterprise/common/por/test_units.h"
#include "enterprise/common/por/units_equal.h"

namespace Por::Util {
namespace {

using namespace Testing;

// Builds small units with the test helpers, calls the utilities on them and checks the answers
// directly, through the Describe text or with UnitsEqual. Calls that must fail run inside
// RaisedBy, which hands the raised error back so that its code, message and origin can be
// compared. The expected origins start with kUtils and name the function that raises, which need
// not be the one the test calls. Each test makes its own units, so no test depends on another
// having run.
constexpr char kUtils[] = "enterprise/common/por/utils";

TEST(UtilsTest, KindAndPresenceQuestions) {
  const UnitPtr plain = DWord(1);
  const UnitPtr traited = WithTraits(DWord(1), Named{"t", Nil()});
  // Being a composite and having properties are separate answers; only a composite without
  // properties tells them apart.
  const UnitPtr emptyComposite = Composite();
  const UnitPtr composite = Composite(Named{"a", Nil()});
  const UnitPtr array = Array(DWord(1));
  const UnitPtr searchable = WithTraits(Array(), Named{"Searchable", Bool(true)});
  // The trait alone must not make a unit searchable, so a composite carries it here and still
  // expects false.
  const UnitPtr searchableComposite = WithTraits(Composite(), Named{"Searchable", Bool(true)});
  const struct {
    const char* label;
    // Borrowed from the owners above, which have to outlive the table.
    const View::Unit& unit;
    bool hasTraits, hasProperties, isArray, isComposite, isSearchable;
  } cases[] = {
      {"dword", *plain, false, false, false, false, false},
      {"dword with trait", *traited, true, false, false, false, false},
      {"empty composite", *emptyComposite, false, false, false, true, false},
      {"composite", *composite, false, true, false, true, false},
      {"array", *array, false, false, true, false, false},
      {"searchable array", *searchable, true, false, true, false, true},
      {"composite marked searchable", *searchableComposite, true, false, false, true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HasTraits(c.unit), c.hasTraits) << c.label;
    EXPECT_EQ(HasProperties(c.unit), c.hasProperties) << c.label;
    EXPECT_EQ(IsArray(c.unit), c.isArray) << c.label;
    EXPECT_EQ(IsComposite(c.unit), c.isComposite) << c.label;
    EXPECT_EQ(IsSearchableArray(c.unit), c.isSearchable) << c.label;
  }
  // Traits play no part in the kind, so a DWord with a trait matches one without.
  EXPECT_TRUE(SameType(*plain, *traited));
  // The number is 1 on both sides; the kind alone makes the difference.
  EXPECT_FALSE(SameType(*plain, *QWord(1)));
}

TEST(UtilsTest, TraitLookups) {
  // Two traits share the name "Is", and the value of "k" carries a trait of its own. The lookups
  // below need both.
  const UnitPtr unit = WithTraits(Str(u"x"), Named{"Is", Str(u"A")}, Named{"Is", Str(u"B")},
                                  Named{"k", WithTraits(DWord(5), Named{"inner", Nil()})});
  EXPECT_TRUE(HasTrait(*unit, "Is"));
  EXPECT_TRUE(HasTrait(*unit, NameKey(u"k")));
  // Names are compared with case, so "is" does not find "Is".
  EXPECT_FALSE(HasTrait(*unit, "is"));

  // The value is compared without the traits of either value unit.
  EXPECT_TRUE(HasTraitWithValue(*unit, "k", *DWord(5)));
  // "B" belongs to the second "Is" trait, so the search has to go on after the first one fails to
  // match. The extra trait "q" on the wanted value is ignored.
  EXPECT_TRUE(HasTraitWithValue(*unit, "Is", *WithTraits(Str(u"B"), Named{"q", Nil()})));
  EXPECT_FALSE(HasTraitWithValue(*unit, "k", *DWord(6)));
  // A value of another kind is simply unequal and raises nothing.
  EXPECT_FALSE(HasTraitWithValue(*unit, "Is", *DWord(5)));

  // The reference points into `unit` and is valid only while that unit lives unchanged.
  const View::Unit& k = GetUniqueTraitByName(*unit, "k");
  EXPECT_TRUE(ValuesEqual(k, *DWord(5)));
  // Unlike the comparison, the lookup hands out the whole value unit, including its own traits.
  EXPECT_TRUE(HasTrait(k, "inner"));
}

TEST(UtilsTest, UniqueTraitErrors) {
  const UnitPtr unit = WithTraits(Nil(), Named{"Is", Str(u"A")}, Named{"Is", Str(u"B")});
  // The values differ, yet the name alone decides uniqueness, so the second "Is" raises.
  const Raised twice = RaisedBy([&] { GetUniqueTraitByName(*unit, "Is"); });
  ASSERT_TRUE(twice.module);
  ExpectRecord(twice.error, 0xfa001c, "POR: Trait 'Is' is not unique.", {kUtils, "Process", 117},
               0);

  // A name outside ASCII shows that the message carries it as UTF-8: U+00FC becomes C3 BC and
  // U+00DF becomes C3 9F.
  const Raised none = RaisedBy([&] { GetUniqueTraitByName(*unit, NameKey(u"Gr\u00fc\u00dfe")); });
  ASSERT_TRUE(none.module);
  // The literal is split before the final "e" because a hex escape takes every hex digit that
  // follows; joined, 9F and "e" would be read as one escape.
  ExpectRecord(none.error, 0xfa001d,
               "POR: Trait 'Gr\xc3\xbc\xc3\x9f"
               "e' cannot be found.",
               {kUtils, "GetUniqueTraitByName", 845}, 0);
}

TEST(UtilsTest, AddTraitKeepsSameNamedTraitsAndDropsEqualOnes) {
  UnitPtr unit = DWord(5);
  AddTrait(*unit, "t", Str(u"x"), Factory());
  AddTrait(*unit, "t", Str(u"y"), Factory());
  // Equal to the first trait in name and value, so it vanishes: three calls leave the two traits x
  // and y.
  AddTrait(*unit, "t", Str(u"x"), Factory());
  EXPECT_EQ(Describe(*unit),
            "Begin DWord(5) Trait(t) Begin String(x) End Trait(t) Begin String(y) End End");
}

TEST(UtilsTest, PropertyLookupsAndChanges) {
  UnitPtr unit = Composite(Named{"a", DWord(1)}, Named{"b", Str(u"s")});
  EXPECT_TRUE(HasProperty(*unit, "a"));
  EXPECT_FALSE(HasProperty(*unit, "c"));
  // Stops the test on null, since the next line dereferences the result.
  ASSERT_NE(FindConstProperty(*unit, "b"), nullptr);
  EXPECT_STREQ(FindConstProperty(*unit, "b")->Name().Text(), "b");
  EXPECT_EQ(FindProperty(*unit, "c"), nullptr);
  // Comparing addresses proves that both calls return the property stored in the unit and not a
  // copy.
  EXPECT_EQ(GetCompositeValue(*unit, "a"), FindProperty(*unit, "a"));
  EXPECT_EQ(&GetProperty(*unit, "a"), FindProperty(*unit, "a"));

  // Setting a name twice leaves one property with the second value.
  SetProperty(*unit, "c", DWord(7), Factory());
  // Replaces the 7 set just before, so the final comparison expects a single "c" with 8.
  SetProperty(*unit, "c", DWord(8), Factory());
  const UnitPtr source = WithTraits(Str(u"copied"), Named{"t", Nil()});
  // This overload takes a const reference and copies, so `source` stays with the test; the
  // differing addresses below confirm it.
  SetProperty(*unit, "d", *source, Factory());
  EXPECT_NE(&FindConstProperty(*unit, "d")->Value(), source.get());
  DeletePropertyByName(*unit, "b");
  // Deleting a name that is absent does nothing and raises nothing.
  DeletePropertyByName(*unit, "missing");
  EXPECT_TRUE(
      UnitsEqual(*unit, *Composite(Named{"a", DWord(1)}, Named{"c", DWord(8)},
                                   Named{"d", WithTraits(Str(u"copied"), Named{"t", Nil()})})));
}

TEST(UtilsTest, MissingPropertyError) {
  UnitPtr unit = Composite(Named{"a", DWord(1)});
  const Raised r = RaisedBy([&] { GetProperty(*unit, NameKey(u"gone")); });
  ASSERT_TRUE(r.module);
  // GetProperty is called, but the origin is CheckPropertyValidity, where a null lookup result
  // turns into the error.
  ExpectRecord(r.error, 0xfa000d, "POR: Property 'gone' cannot be found.",
               {kUtils, "CheckPropertyValidity", 660}, 1);
  EXPECT_STREQ(r.error.GetRecord()->kind->GetParamNames(r.error.GetRecord()), "TraceLevel,$module");
}

TEST(UtilsTest, PropertyOperationsOnOtherKindsRaiseTypeMismatch) {
  UnitPtr array = Array(DWord(1));
  // The const reference selects the read-only overloads, while *array selects the changing ones.
  const View::Unit& view = *array;
  const struct {
    const char* label;
    // Lambdas each have their own type; std::function lets them share one table.
    std::function<void()> run;
  } cases[] = {
      {"HasProperty", [&] { HasProperty(view, "a"); }},
      {"FindConstProperty", [&] { FindConstProperty(view, "a"); }},
      {"FindProperty", [&] { FindProperty(*array, "a"); }},
      {"GetProperty", [&] { GetProperty(*array, "a"); }},
      {"SetProperty", [&] { SetProperty(*array, "a", DWord(1), Factory()); }},
      {"DeletePropertyByName", [&] { DeletePropertyByName(*array, "a"); }},
  };
  // One array serves all cases, which works because every call fails without changing it.
  for (const auto& c : cases) {
    const Raised r = RaisedBy(c.run);
    ASSERT_TRUE(r.raised) << c.label;
    EXPECT_EQ(r.error.GetCode(), 0xfa000au) << c.label;
    EXPECT_EQ(MessageOf(r.error), MismatchText("composite", "array")) << c.label;
  }
  // The refused SetProperty and DeletePropertyByName have left the single element in place.
  EXPECT_EQ(GetArraySize(*array), 1u);
}

TEST(UtilsTest, CopyOrCreateComposite) {
  // The cast picks the raw pointer overload explicitly; null gives a composite without properties
  // or traits.
  const UnitPtr empty = CopyOrCreateComposite(static_cast<const View::Unit*>(nullptr), Factory());
  EXPECT_EQ(Describe(*empty), "Begin Composite End");

  // Ownership moves from the unique owner to a shared one, which selects the second overload.
  const std::shared_ptr<const View::Unit> source(
      WithTraits(Composite(Named{"a", DWord(1)}), Named{"t", Nil()}).release());
  const UnitPtr copy = CopyOrCreateComposite(source, Factory());
  // The result must be a separate unit, so the caller may change it while the shared source stays
  // as it is.
  EXPECT_NE(copy.get(), source.get());
  EXPECT_TRUE(UnitsEqual(*copy, *source));

  const UnitPtr text = Str(u"x");
  // A source of the wrong kind raises instead of being replaced by an empty composite.
  const Raised r = RaisedBy([&] { CopyOrCreateComposite(text.get(), Factory()); });
  ASSERT_TRUE(r.module);
  EXPECT_EQ(r.error.GetCode(), 0xfa000au);
  EXPECT_EQ(MessageOf(r.error), MismatchText("composite", "string"));
}

}  // namespace
}  // namespace Por::Util
