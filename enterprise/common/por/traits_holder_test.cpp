// Traits: name and value order, de-duplication of equal traits only, removal, null units.
#include "enterprise/common/por/traits_holder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "enterprise/common/por/property_holder.h"
#include "enterprise/common/por/test_units.h"
#include "enterprise/common/por/trait_holder.h"

namespace Por {
namespace {

using namespace Testing;

// Checks the trait container through its public calls: tests add traits, have Listing turn the
// container into "name=walk" strings and compare the whole list, so that wrong order, duplicates
// and losses all show. Units that log their destruction tell which of two equal traits is dropped.
// The last test runs operations that pass a null unit and compares the fields of the error record
// each one raises.
const NameKey kIs("Is");

void AddTrait(TraitsHolder& traits, const NameKey& name, UnitPtr value) {
  traits.Add(Factory().CreateTrait(name, std::move(value)));
}

// "name=value walk" of each trait, in the holder's order.
std::vector<std::string> Listing(const View::Traits& traits, const NameKey* only = nullptr) {
  // Without a stop count the collector takes everything, so the listing is complete.
  Collector<const View::Trait> all;
  if (only) {
    traits.Find(*only, all);
  } else {
    traits.ForEach(all);
  }
  std::vector<std::string> out;
  for (const View::Trait* t : all.items) {
    out.push_back(std::string(t->Name().Text()) + "=" + Describe(t->Value()));
  }
  return out;
}

TEST(TraitsHolderTest, EmptyHolder) {
  TraitsHolder traits;
  EXPECT_TRUE(Listing(traits).empty());
  EXPECT_TRUE(Listing(traits, &kIs).empty());
  EXPECT_EQ(traits.Remove("Is"), 0u);
}

TEST(TraitsHolderTest, OrderByNameThenValueWhateverTheOrderOfAdding) {
  for (bool reversed : {false, true}) {
    TraitsHolder traits;
    if (reversed) {
      AddTrait(traits, "Is", Str(u"B"));
      AddTrait(traits, "a", Nil());
      AddTrait(traits, "Is", Str(u"A"));
      AddTrait(traits, "B", Nil());
    } else {
      AddTrait(traits, "B", Nil());
      AddTrait(traits, "Is", Str(u"A"));
      AddTrait(traits, "a", Nil());
      AddTrait(traits, "Is", Str(u"B"));
    }
    // Names sort by strcmp, which puts upper case before lower case: "B", then "Is", then "a".
    // Within "Is" the values decide, A before B.
    EXPECT_EQ(Listing(traits),
              (std::vector<std::string>{"B=Begin Nil End", "Is=Begin String(A) End",
                                        "Is=Begin String(B) End", "a=Begin Nil End"}));
    EXPECT_EQ(Listing(traits, &kIs),
              (std::vector<std::string>{"Is=Begin String(A) End", "Is=Begin String(B) End"}));
  }
}

TEST(TraitsHolderTest, OnlyEqualTraitsAreDropped) {
  // Declared before the holders and so destroyed after them: the kept unit still writes its tag
  // here when its holder goes away.
  std::vector<std::string> log;
  TraitsHolder traits;
  AddTrait(traits, "Is", Str(u"A"));
  // This name is built from UTF-16 and the one above from a narrow literal; both must give the
  // same key text for the trait to be dropped.
  AddTrait(traits, NameKey(u"Is"), Str(u"A"));
  EXPECT_EQ(Listing(traits).size(), 1u);

  AddTrait(traits, "Is", WithTraits(Str(u"A"), Named{"t", Nil()}));  // differs in its traits
  EXPECT_EQ(Listing(traits, &kIs),
            (std::vector<std::string>{"Is=Begin String(A) End",
                                      "Is=Begin String(A) Trait(t) Begin Nil End End"}));

  TraitsHolder logged;
  AddTrait(logged, "n", Logged("kept", &log));
  // Both units are Nil without traits and so equal. The newcomer is destroyed inside Add, while
  // the first stays held and has logged nothing yet.
  AddTrait(logged, "n", Logged("dropped", &log));
  EXPECT_EQ(log, std::vector<std::string>{"dropped"});
}

// Values that the unit order cannot tell apart are not duplicates unless they are equal.
TEST(TraitsHolderTest, UnorderableValuesAreAllKept) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  TraitsHolder traits;
  AddTrait(traits, "x", Double(nan));
  AddTrait(traits, "x", Double(1.0));
  AddTrait(traits, "x", Double(nan));
  AddTrait(traits, "x", Double(0.5));
  AddTrait(traits, "x", Double(1.0));
  // No value counts as less than NaN, nor NaN as less than another value, so nan, 1.0, nan stay in
  // the order of adding. Then 0.5 passes the first nan and stops before 1.0, and the second 1.0
  // equals a held one and is dropped.
  EXPECT_EQ(Listing(traits),
            (std::vector<std::string>{"x=Begin Double(nan) End", "x=Begin Double(0.500000) End",
                                      "x=Begin Double(1.000000) End", "x=Begin Double(nan) End"}));

  // A property with the empty name on one side only is invisible to the order, not to equality.
  TraitsHolder composites;
  AddTrait(composites, "c", Composite(Named{"a", DWord(1)}));
  AddTrait(composites, "c", Composite(Named{"", Nil()}, Named{"a", DWord(1)}));
  EXPECT_EQ(Listing(composites).size(), 2u);
}

TEST(TraitsHolderTest, RemoveAndStoppingFind) {
  TraitsHolder traits;
  AddTrait(traits, "Is", Str(u"B"));
  AddTrait(traits, "Is", Str(u"A"));
  AddTrait(traits, "Other", Nil());

  // Stops after one item, which must be A although B was added first, because the values are kept
  // sorted.
  Collector<const View::Trait> first(1);
  traits.Find("Is", first);
  ASSERT_EQ(first.items.size(), 1u);
  EXPECT_EQ(Describe(first.items[0]->Value()), "Begin String(A) End");

  // Remove takes out every trait of the name and returns how many there were.
  EXPECT_EQ(traits.Remove("Is"), 2u);
  EXPECT_EQ(Listing(traits), std::vector<std::string>{"Other=Begin Nil End"});
}

// A lone trait is held apart from the sequence that two or more need: every change from one to
// two and back answers as with any other count.
TEST(TraitsHolderTest, OneTraitAndTheStepsToTwoAndBack) {
  TraitsHolder traits;
  AddTrait(traits, "m", DWord(1));
  EXPECT_TRUE(Listing(traits, &kIs).empty());
  EXPECT_EQ(traits.Remove("Is"), 0u);
  EXPECT_EQ(Listing(traits), std::vector<std::string>{"m=Begin DWord(1) End"});

  AddTrait(traits, "m", DWord(1));  // equal: dropped
  // The second distinct trait creates the sequence. The lone one moves into it before the position
  // is sought, so "a" can still land ahead of "m".
  AddTrait(traits, "a", DWord(2));  // sorts before the first
  EXPECT_EQ(Listing(traits),
            (std::vector<std::string>{"a=Begin DWord(2) End", "m=Begin DWord(1) End"}));

  EXPECT_EQ(traits.Remove("a"), 1u);
  EXPECT_EQ(traits.Remove("m"), 1u);
  EXPECT_TRUE(Listing(traits).empty());
  // Removing the last trait from a sequence leaves the empty sequence in place, so this trait goes
  // into it instead of being held alone.
  AddTrait(traits, "z", Nil());
  EXPECT_EQ(Listing(traits), std::vector<std::string>{"z=Begin Nil End"});

  TraitsHolder single;
  AddTrait(single, "Is", Str(u"A"));
  EXPECT_EQ(single.Remove("Is"), 1u);
  EXPECT_TRUE(Listing(single).empty());
  // Here no sequence was ever made, so after the removal B is held alone again and the next Add
  // creates the sequence.
  AddTrait(single, "Is", Str(u"B"));
  AddTrait(single, "Is", Str(u"A"));  // same name, lower value: goes first
  EXPECT_EQ(Listing(single, &kIs),
            (std::vector<std::string>{"Is=Begin String(A) End", "Is=Begin String(B) End"}));
}

TEST(TraitsHolderTest, NullUnitsAreRefused) {
  // The expected origins repeat the literals that the three holders pass to MakeLineTag, so both
  // places must change together.
  const struct {
    const char* file;
    const char* function;
    uint32_t line;
    std::function<void()> op;
  } cases[] = {
      {"enterprise/common/por/traits_holder", "Add", 109,
       [] {
         TraitsHolder traits;
         traits.Add(nullptr);
       }},
      {"enterprise/common/por/trait_holder", "TraitHolder", 37,
       [] { TraitHolder trait("t", nullptr); }},
      {"enterprise/common/por/property_holder", "PropertyHolder", 36,
       [] { Factory().CreateProperty("p", nullptr); }},
      {"enterprise/common/por/trait_holder", "TraitHolder", 37,
       [] { Factory().CreateTrait("t", nullptr); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.function);
    // Only a ModuleError is caught; another exception type would end the test before the remaining
    // cases run.
    try {
      c.op();
      ADD_FAILURE() << "nothing raised";
    } catch (const ModuleError& e) {
      const Common::ErrorRecord* r = e.GetRecord();
      EXPECT_EQ(r->code, 0xfa000bu);
      EXPECT_EQ(Common::Utf16ToUtf8(r->Message()), "POR: Null units are forbidden.");
      EXPECT_STREQ(r->file, c.file);
      EXPECT_STREQ(r->function, c.function);
      EXPECT_EQ(r->line, c.line);
      EXPECT_EQ(r->kind->GetNumberParam(r, "TraceLevel"), 1u);
    }
  }
}

}  // namespace
}  // namespace Por
