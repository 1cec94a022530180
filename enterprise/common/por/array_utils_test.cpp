// Array helpers over units of any kind.
#include "enterprise/common/por/array_utils.h"

#include <gtest/gtest.h>

#include "enterprise/common/por/test_errors.h"
#include "enterprise/common/por/test_units.h"

namespace Por {
namespace {

using namespace Testing;

// Runs the helpers on arrays and on units of other kinds, since the two must fail in different
// ways. Reads, counts and searches on another kind give null, 0 or false, while a bad index or an
// enumeration of another kind raises. Object identity is tested by comparing addresses, and
// destruction by reading a log.
TEST(ArrayUtilsTest, SizeAndElementsOfAnyKind) {
  UnitPtr array = Array(DWord(1), Str(u"two"));
  const UnitPtr composite = Composite(Named{"a", DWord(1)});
  const UnitPtr text = Str(u"x");
  EXPECT_EQ(GetArraySize(*array), 2u);
  EXPECT_EQ(GetArraySize(*Array()), 0u);
  EXPECT_EQ(GetArraySize(*composite), 0u);

  ASSERT_NE(GetConstArrayElement(*array, 1), nullptr);
  EXPECT_EQ(Describe(*GetConstArrayElement(*array, 1)), "Begin String(two) End");
  EXPECT_EQ(GetArrayElement(*array, 0), GetConstArrayElement(*array, 0));
  EXPECT_EQ(GetConstArrayElement(*text, 0), nullptr);
  EXPECT_EQ(GetArrayElement(*text, 5), nullptr);

  // 2 is the size and so the first bad index; the largest 64-bit value would wrap to 0 if a range
  // check added 1 to it.
  for (uint64_t index : {uint64_t{2}, ~uint64_t{0}}) {
    const Raised r = RaisedBy([&] { GetConstArrayElement(*array, index); });
    EXPECT_EQ(r.error.GetCode(), 0xfa000fu);
    EXPECT_EQ(MessageOf(r.error), "POR: Out of range.");
    EXPECT_EQ(RaisedBy([&] { GetArrayElement(*array, index); }).error.GetCode(), 0xfa000fu);
  }
}

TEST(ArrayUtilsTest, AddElementOnlyToArrays) {
  UnitPtr array = Array(DWord(1));
  UnitPtr element = Str(u"added");
  // The address is noted before the move, which leaves `element` null; finding it again at index 1
  // proves that the array took this very unit.
  Construction::Unit* added = element.get();
  AddArrayElement(*array, std::move(element));
  EXPECT_EQ(GetArrayElement(*array, 1), added);

  std::vector<std::string> log;
  UnitPtr composite = Composite(Named{"a", DWord(1)});
  AddArrayElement(*composite, std::make_unique<LoggingUnit>("dropped", &log));
  // The entry is there right after the call, so the refused element did not outlive it.
  EXPECT_EQ(log, std::vector<std::string>{"dropped"});
  EXPECT_EQ(Describe(*composite), "Begin Composite Property(a) Begin DWord(1) End End");
}

TEST(ArrayUtilsTest, ContainsUnitCountsTraitsContainsValueDoesNot) {
  // The first element carries a trait, which lets the row without traits tell the two searches
  // apart.
  const UnitPtr array = Array(WithTraits(DWord(5), Named{"t", Nil()}), Str(u"s"));
  const struct {
    const char* label;
    UnitPtr sought;
    bool unit, value;
  } cases[] = {
      {"same value and traits", WithTraits(DWord(5), Named{"t", Nil()}), true, true},
      {"same value, no traits", DWord(5), false, true},
      {"string", Str(u"s"), true, true},
      {"other value", DWord(6), false, false},
      {"other kind", QWord(5), false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ArrayContainsUnit(*array, *c.sought), c.unit) << c.label;
    EXPECT_EQ(ArrayContainsValue(*array, *c.sought), c.value) << c.label;
  }
  const UnitPtr notArray = DWord(5);
  EXPECT_FALSE(ArrayContainsUnit(*notArray, *notArray));
  EXPECT_FALSE(ArrayContainsValue(*notArray, *notArray));
}

TEST(ArrayUtilsTest, ForEachElementStopsAndRejectsOtherKinds) {
  const UnitPtr array = Array(DWord(1), DWord(2), DWord(3));
  Collector<const View::Unit> all;
  ForEachArrayElement(*array, all);
  EXPECT_EQ(all.items.size(), 3u);
  // This collector asks to stop after two items, so the third element is not delivered.
  Collector<const View::Unit> two(2);
  ForEachArrayElement(*array, two);
  EXPECT_EQ(two.items.size(), 2u);

  const UnitPtr dword = DWord(1);
  const Raised r = RaisedBy([&] { ForEachArrayElement(*dword, all); });
  ASSERT_TRUE(r.raised);
  EXPECT_EQ(r.error.GetCode(), 0xfa000au);
  EXPECT_EQ(MessageOf(r.error), MismatchText("array", "dword"));
}

}  // namespace
}  // namespace Por
