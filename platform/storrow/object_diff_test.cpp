// Tests of the difference of two versions of an object, and of how the listing's printer shows it.
#include "platform/storrow/object_diff.h"

#include <gtest/gtest.h>

#include "enterprise/common/por/unit_printer.h"
#include "enterprise/common/por/units_equal.h"
#include "platform/storrow/store_test_support.h"

namespace Storrow {
namespace {

using namespace Storrow::Testing;

// Builds two versions of an object, passes them to MakeObjectDiff and checks the unit that comes
// back. The first test runs a table of pairs and compares units with UnitsEqual, using Printed to
// show both sides when they differ. The second compares the text from Printed directly, so it also
// fails when the printer's layout changes.
std::string Printed(const Por::View::Unit& unit) {
  std::string text;
  Por::Util::PrintUnit(unit, "", text, true);
  return text;
}

TEST(ObjectDiffTest, OnlyWhatChangedIsInTheDifference) {
  struct Case {
    const char* what;
    UnitPtr before;
    UnitPtr after;
    UnitPtr expected;
  };
  auto removed = [] {
    return WithTrait(Factory().CreateNil(), "Removed", Factory().CreateBoolean(true));
  };
  // The expected unit is compared whole, so anything unchanged must be absent: going from name a
  // to b leaves Name = b alone, without the key or the type. The last two rows change the root
  // itself and expect the new object complete.
  Case cases[] = {
      {"a changed property", MakeObject(1, u"Task", u"a"), MakeObject(1, u"Task", u"b"),
       WithProperty(Factory().CreateComposite(), "Name", Factory().CreateString(u"b"))},
      {"an added property", MakeObject(1, u"Task", u"a"),
       WithProperty(MakeObject(1, u"Task", u"a"), "Due", Factory().CreateSDWord(5)),
       WithProperty(Factory().CreateComposite(), "Due", Factory().CreateSDWord(5))},
      {"a removed property",
       WithProperty(MakeObject(1, u"Task", u"a"), "Due", Factory().CreateSDWord(5)),
       MakeObject(1, u"Task", u"a"), WithProperty(Factory().CreateComposite(), "Due", removed())},
      {"another root trait: the new object whole", MakeObject(1, u"Task", u"a"),
       MakeObject(1, u"Note", u"a"), MakeObject(1, u"Note", u"a")},
      {"another kind of root: the new object whole", MakeObject(1, u"Task", u"a"),
       Factory().CreateString(u"x"), Factory().CreateString(u"x")},
  };
  for (const Case& c : cases) {
    std::unique_ptr<Por::Construction::Unit> diff = MakeObjectDiff(*c.before, *c.after, Factory());
    // The next check dereferences diff, so a null one has to end the test here; a mere mismatch
    // lets the remaining cases run.
    ASSERT_NE(diff, nullptr) << c.what;
    EXPECT_TRUE(Por::Util::UnitsEqual(*diff, *c.expected)) << c.what << ":\n"
                                                           << Printed(*diff) << "expected:\n"
                                                           << Printed(*c.expected);
  }
}

TEST(ObjectDiffTest, TheListingPrintsARemovedPropertyWithItsMark) {
  // The temporaries holding both versions end with this statement, so the printing below relies on
  // a diff that needs neither.
  std::unique_ptr<Por::Construction::Unit> diff =
      MakeObjectDiff(*WithProperty(MakeObject(1, u"Task", u"a"), "Due", Factory().CreateSDWord(5)),
                     *MakeObject(1, u"Task", u"b"), Factory());
  EXPECT_EQ(Printed(*diff),
            "Root (Composite)\n"
            "  Due (NIL)\n"
            "    [Removed (b) = 1]\n"
            "  Name (Common::String) = b\n");
}

}  // namespace
}  // namespace Storrow
