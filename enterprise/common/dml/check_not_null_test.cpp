// Tests of entry points, the missing-argument check and the type query.
#include "enterprise/common/dml/check_not_null.h"

#include <gtest/gtest.h>

#include <cstring>

#include "core/common/error_text.h"
#include "core/common/utf.h"
#include "enterprise/common/dml/dml_errors.h"
#include "enterprise/common/dml/type_query.h"
#include "enterprise/common/por/in_memory_unit_factory.h"
#include "enterprise/common/por/unit_visitors.h"
#include "enterprise/common/por/utils.h"
#include "enterprise/common/por/value_access.h"

namespace Dml {
namespace {

// Only the tag number, file and line are compared, since an entry has no counterpart for
// "SomeFunction"; an entry built from a bare tag also carries no data, so its pointer is null and
// its length 0.
TEST(EntryPointTest, KeepsTagFileAndLineButNotTheFunction) {
  // The tag number uses bits above the lower 32: cut to 32 bits it would read 0xabc and the ID
  // check would fail.
  const Common::LineTag tag{0x1234500000000abcull, "some/source", "SomeFunction", 77};
  const Core::EntryPoint entry(tag);
  EXPECT_EQ(entry.ID, 0x1234500000000abcull);
  EXPECT_EQ(entry.File, "some/source");
  EXPECT_EQ(entry.Line, 77u);
  EXPECT_EQ(entry.Data, nullptr);
  EXPECT_EQ(entry.DataLength, 0u);
}

TEST(CheckNotNullTest, MissingPostOfficeNamesItWithTheCallersTag) {
  const Common::LineTag caller =
      Common::MakeLineTag("enterprise/common/dml/synchronous_data_store", "Report", 113);
  PostOffice* none = nullptr;
  try {
    CheckNotNull(none, caller);
    // Reached only when CheckNotNull returns; without it a check that no longer throws would pass,
    // because the expectations sit in the catch block.
    FAIL() << "no error";
  } catch (const Common::Error& error) {
    // The literal pins the numeric value: renumbering ERROR_MISSING_ARGUMENT would still satisfy
    // the next check but fail this one.
    EXPECT_EQ(error.GetCode(), 0xfc0031u);
    EXPECT_EQ(error.GetCode(), ERROR_MISSING_ARGUMENT);
    EXPECT_EQ(error.GetRecord()->Message(), u"DML: Unproper use. Missing PostOffice.");
    const Common::LineTag tag = error.GetRecord()->Tag();
    // The tag must be the one passed in, not one made where the error is built, so that the error
    // points at the code that lacked the object.
    EXPECT_EQ(tag.tag, caller.tag);
    EXPECT_STREQ(tag.function, "Report");
    EXPECT_EQ(tag.line, 113u);
  }
}

TEST(CheckNotNullTest, GivesBackAPresentPointer) {
  PostOffice* office = reinterpret_cast<PostOffice*>(0x1000);  // never dereferenced
  EXPECT_EQ(CheckNotNull(office, Common::LineTag{}), office);
}

// Collects the traits of a unit by name and value text.
struct StringTraits : Por::ItemProcessor<const Por::View::Trait> {
  // A fresh getter serves each trait, so no result carries over from the one before. The adaptor
  // lets the value's Accept reach the getter, and the text is then copied into `found`, which owns
  // its strings.
  bool Process(const Por::View::Trait& trait) override {
    Por::Util::Detail::UnitValueGetter<Por::StringValue, Por::Util::Detail::ComplexValueTag,
                                       Por::Util::TypeMismatchHandlers::Throw<Por::StringValue>>
        getter;
    Por::View::Detail::UnitVisitorAdaptor<decltype(getter)> adaptor(getter);
    trait.Value().Accept(adaptor);
    found.emplace_back(trait.Name().Text(), *getter.GetResult());
    return false;
  }
  std::vector<std::pair<std::string, std::u16string>> found;
};

TEST(TypeQueryTest, PatternIsAnEmptyCompositeWithOneIsTraitAndNoOptions) {
  const auto factory = Por::Construction::CreateInMemoryUnitFactory();
  const ViewSpec query = MakeTypeQuery(u"Activity", *factory);
  ASSERT_NE(query.Pattern, nullptr);
  EXPECT_EQ(query.Options, nullptr);
  EXPECT_TRUE(Por::Util::IsComposite(*query.Pattern));
  EXPECT_FALSE(Por::Util::HasProperties(*query.Pattern));
  StringTraits traits;
  query.Pattern->Traits().ForEach(traits);
  // Fatal on a mismatch, because the next lines index the first element.
  ASSERT_EQ(traits.found.size(), 1u);
  EXPECT_EQ(traits.found[0].first, "Is");
  EXPECT_EQ(traits.found[0].second, u"Activity");
}

// A pattern is recognised only as a composite without properties whose single trait is a String
// named "Is". Each rejected unit below breaks one of these conditions.
TEST(TypeQueryTest, TheRecogniserKnowsExactlyTheTypePattern) {
  const auto factory = Por::Construction::CreateInMemoryUnitFactory();
  EXPECT_EQ(TypePatternName(*MakeTypePattern(u"Activity", *factory)), u"Activity");
  // An empty type name is still a match: the result holds an empty string, which differs from the
  // nullopt of a rejected pattern.
  EXPECT_EQ(TypePatternName(*MakeTypeQuery(u"", *factory).Pattern), u"");

  auto withProperty = MakeTypePattern(u"Activity", *factory);
  Por::Util::AddProperty(*withProperty,
                         factory->CreateProperty("Name", factory->CreateString(u"x")));
  auto twoTraits = MakeTypePattern(u"Activity", *factory);
  Por::Util::AddTrait(*twoTraits, "Owner", factory->CreateString(u"Mira"), *factory);
  auto notAString = factory->CreateComposite();
  Por::Util::AddTrait(*notAString, "Is", factory->CreateDWord(7), *factory);
  auto otherName = factory->CreateComposite();
  // Differs from a valid pattern only in the case of the trait name, so names must match
  // case-sensitively.
  Por::Util::AddTrait(*otherName, "is", factory->CreateString(u"Activity"), *factory);
  auto empty = factory->CreateComposite();
  auto notAComposite = factory->CreateString(u"Activity");
  // The trait itself is valid here; only the kind of the unit carrying it is wrong.
  Por::Util::AddTrait(*notAComposite, "Is", factory->CreateString(u"Activity"), *factory);
  // Borrowed pointers: the units stay owned by the variables above until the test ends.
  const std::pair<const char*, const Por::View::Unit*> others[] = {
      {"a property", withProperty.get()},        {"a second trait", twoTraits.get()},
      {"a DWord type", notAString.get()},        {"the trait 'is'", otherName.get()},
      {"a String pattern", notAComposite.get()}, {"no trait", empty.get()},
  };
  for (const auto& [what, pattern] : others) {
    EXPECT_EQ(TypePatternName(*pattern), std::nullopt) << what;
  }
}

// Looser than the pattern recogniser: other traits, such as "Owner" here, don't hide the type. An
// "Is" that is no String counts as no type, and two of them set `several`.
TEST(TypeQueryTest, AnObjectsTypeIsTheStringOfItsTraitIs) {
  const auto factory = Por::Construction::CreateInMemoryUnitFactory();
  auto task = factory->CreateComposite();
  Por::Util::AddTrait(*task, "Owner", factory->CreateString(u"Mira"), *factory);
  Por::Util::AddTrait(*task, "Is", factory->CreateString(u"Task"), *factory);
  // MakeTypePattern already adds one "Is" trait, so the trait added next is the second.
  auto twice = MakeTypePattern(u"Task", *factory);
  Por::Util::AddTrait(*twice, "Is", factory->CreateString(u"Note"), *factory);
  auto number = factory->CreateComposite();
  Por::Util::AddTrait(*number, "Is", factory->CreateDWord(7), *factory);
  auto none = factory->CreateComposite();
  struct Case {
    const char* what;
    const Por::View::Unit& object;
    std::optional<std::u16string> type;
    bool several;
  };
  for (const Case& c :
       {Case{"a task", *task, u"Task", false}, Case{"two types", *twice, std::nullopt, true},
        Case{"a DWord type", *number, std::nullopt, false},
        Case{"no type", *none, std::nullopt, false}}) {
    // Starts as the opposite of the expected value, so the check passes only if ObjectTypeName
    // writes the flag in both directions: for "a task" it goes in true and must come back false.
    bool several = !c.several;
    std::optional<std::u16string> type = ObjectTypeName(c.object, several);
    EXPECT_EQ(several, c.several) << c.what;
    // Of two types either may come first; the store refuses such an object anyway.
    if (!c.several) {
      EXPECT_EQ(type, c.type) << c.what;
    }
  }
}

}  // namespace
}  // namespace Dml
