// Assignment: values written in place, the checks that keep a rejected target untouched, arrays
// refilled with copies, and sources that overlap their target.
#include "enterprise/common/por/assign.h"

#include <gtest/gtest.h>

#include "enterprise/common/por/array_utils.h"
#include "enterprise/common/por/copy_unit.h"
#include "enterprise/common/por/in_memory_unit_factory.h"
#include "enterprise/common/por/test_errors.h"
#include "enterprise/common/por/test_units.h"
#include "enterprise/common/por/units_equal.h"
#include "enterprise/common/por/utils.h"

namespace Por::Util {
namespace {

using namespace Testing;

// Exercises Assign through tables of target, source and expected units, and through single cases
// for shared error records, failures midway and overlapping units. Table rows stay constant: a
// row's target is copied and the copy handed to ExpectAssigned or ExpectRejected, which own it and
// let Assign change it. Both helpers compare whole units with UnitsEqual, so a lost or added
// property shows up as well as a wrong value. This constant is the module path expected in the
// origin of the errors Assign raises.
constexpr char kAssign[] = "enterprise/common/por/assign";

const Common::Error kSomeError(0x123, u"some error", Common::MakeLineTag("test", "f", 1));
const GuidValue kGuid{0x01020304, 0x0506, 0x0708, {9, 10, 11, 12, 13, 14, 15, 16}};

// Assigns and checks that the target became `expected`, traits included.
void ExpectAssigned(UnitPtr target, const View::Unit& source, const View::Unit& expected,
                    const char* label) {
  Construction::Unit* before = target.get();
  Assign(*target, source, Factory());
  EXPECT_EQ(target.get(), before) << label;
  EXPECT_TRUE(UnitsEqual(*target, expected)) << label << ": " << Describe(*target);
}

// Assigns, expects the error and a target that compares equal to its state before.
void ExpectRejected(const View::Unit& source, UnitPtr target, unsigned code, const char* label) {
  // The reference state has to be a deep copy made before the call; a second pointer to the target
  // would change along with it and the last check would pass on anything.
  const UnitPtr before = CopyUnit(*target, Factory());
  const Raised r = RaisedBy([&] { Assign(*target, source, Factory()); });
  ASSERT_TRUE(r.module) << label;
  // One row per refusal code, with its message and the function that raises it. The loop below
  // picks the row by code; a code without a row would get only the plain comparison of codes after
  // the loop.
  const struct {
    unsigned code;
    const char* message;
    Origin origin;
  } kRecords[] = {
      {0xfa0010, "POR: Cannot assign units with different properties.", {kAssign, "Process", 94}},
      {0xfa0011, "POR: Cannot assign units of different types.", {kAssign, "Apply", 178}},
      {0xfa0012,
       "POR: Cannot assign units with different traits.",
       {kAssign, "EnsureUnitsCanBeAssigned", 152}},
  };
  for (const auto& record : kRecords) {
    if (record.code == code) ExpectRecord(r.error, code, record.message, record.origin, 1);
  }
  EXPECT_EQ(r.error.GetCode(), code) << label;
  EXPECT_TRUE(UnitsEqual(*target, *before)) << label << ": " << Describe(*target);
}

// A target may carry more traits than the source: with t and u on the target and only an equal t
// on the source, Word(2) is written and u survives. The blob row overwrites three bytes with none,
// so old content must not linger behind a shorter value.
TEST(AssignTest, SameKindTakesTheSourceValueAndKeepsTargetTraits) {
  const struct {
    const char* label;
    UnitPtr target, source, expected;
  } cases[] = {
      {"nil", Nil(), Nil(), Nil()},
      {"boolean", Bool(false), Bool(true), Bool(true)},
      {"word", Word(1), Word(65535), Word(65535)},
      {"sbyte", SByte(1), SByte(-128), SByte(-128)},
      {"double", Double(1.5), Double(-0.25), Double(-0.25)},
      {"blob", Blob({1, 2, 3}), Blob({}), Blob({})},
      {"guid", Guid(GuidValue{}), Guid(kGuid), Guid(kGuid)},
      {"string", Str(u"old"), Str(u"new"), Str(u"new")},
      {"error", Err(Common::NoError), Err(kSomeError), Err(kSomeError)},
      {"target traits stay", WithTraits(Word(1), Named{"t", Nil()}), Word(2),
       WithTraits(Word(2), Named{"t", Nil()})},
      {"source traits found on target",
       WithTraits(Word(1), Named{"t", DWord(1)}, Named{"u", Nil()}),
       WithTraits(Word(2), Named{"t", DWord(1)}),
       WithTraits(Word(2), Named{"t", DWord(1)}, Named{"u", Nil()})},
  };
  // The rows are const, so their targets can be neither written to nor given away; the copy is a
  // unit that ExpectAssigned can take over.
  for (const auto& c : cases) {
    ExpectAssigned(CopyUnit(*c.target, Factory()), *c.source, *c.expected, c.label);
  }
}

// Compares what GetRecord() returns on both sides instead of code and text, because an equal error
// built separately would pass a comparison by value.
TEST(AssignTest, ErrorValueIsSharedNotCopied) {
  UnitPtr target = Err(Common::NoError);
  const UnitPtr source = Err(kSomeError);
  Assign(*target, *source, Factory());
  const Common::Error* held = nullptr;
  // Overrides only the visit of error values. The using declaration keeps the inherited overloads
  // visible, which the override would otherwise hide.
  struct : View::NullVisitor {
    using View::NullVisitor::Visit;
    void Visit(const View::ComplexValue<Common::Error>& v) override { *out = &v.Get(); }
    const Common::Error** out;
  } reader;
  // One reader serves both units: the visit writes through out, so out must be pointed at the
  // right variable before each Accept, first held and then original.
  reader.out = &held;
  target->Accept(reader);
  const Common::Error* original = nullptr;
  reader.out = &original;
  source->Accept(reader);
  // held is still null if the visit met no error value in the target, and the next line would
  // dereference it.
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(held->GetRecord(), original->GetRecord());
}

// Several rows break two rules at once, so that the expected code pins down the order of the
// checks. Traits go before kinds: a string with an unmatched trait against a word gives 0xfa0012,
// not 0xfa0011. Properties go in the source's order: a of the wrong kind and b missing gives
// 0xfa0011, while a missing and b of the wrong kind gives 0xfa0010.
TEST(AssignTest, MismatchesAreRejectedBeforeAnythingIsWritten) {
  const struct {
    const char* label;
    // Source stands before target here, the reverse of the other tables, in line with the
    // parameters of ExpectRejected.
    UnitPtr source, target;
    unsigned code;
  } cases[] = {
      {"source trait missing on target", WithTraits(Word(2), Named{"t", Nil()}), Word(1), 0xfa0012},
      {"same-named trait with another value", WithTraits(Word(2), Named{"t", DWord(1)}),
       WithTraits(Word(1), Named{"t", DWord(2)}), 0xfa0012},
      {"traits before kinds", WithTraits(Str(u"x"), Named{"t", Nil()}), Word(1), 0xfa0012},
      {"nil into string", Nil(), Str(u"x"), 0xfa0011},
      {"string into nil", Str(u"x"), Nil(), 0xfa0011},
      {"word into dword", Word(1), DWord(1), 0xfa0011},
      {"sdword into double", SDWord(1), Double(1), 0xfa0011},
      {"array into composite", Array(), Composite(), 0xfa0011},
      {"property missing in target, after a matching one",
       Composite(Named{"a", Word(2)}, Named{"x", Word(3)}), Composite(Named{"a", Word(1)}),
       0xfa0010},
      {"property of another kind, others matching",
       Composite(Named{"a", Str(u"x")}, Named{"b", Word(2)}),
       Composite(Named{"a", Word(1)}, Named{"b", Word(1)}), 0xfa0011},
      {"kind mismatch before a missing property",
       Composite(Named{"a", Str(u"x")}, Named{"b", Word(2)}), Composite(Named{"a", Word(1)}),
       0xfa0011},
      {"missing property before a kind mismatch",
       Composite(Named{"a", Word(2)}, Named{"b", Str(u"x")}), Composite(Named{"b", Word(1)}),
       0xfa0010},
      {"empty source composite still checks traits", WithTraits(Composite(), Named{"t", Nil()}),
       Composite(Named{"a", Word(1)}), 0xfa0012},
      {"trait on a nested property value",
       Composite(Named{"p", Composite(Named{"q", WithTraits(Word(2), Named{"t", Nil()})})}),
       Composite(Named{"p", Composite(Named{"q", Word(1)}, Named{"r", Str(u"keep")})}), 0xfa0012},
      {"trait on a nested composite",
       Composite(Named{"p", WithTraits(Composite(Named{"q", Word(2)}), Named{"t", Nil()})}),
       Composite(Named{"p", Composite(Named{"q", Word(1)})}), 0xfa0012},
  };
  // Rows whose first property matches are the ones that would reveal writing before checking: a
  // must still be Word(1) after x turns out to be missing.
  for (const auto& c : cases) {
    ExpectRejected(*c.source, CopyUnit(*c.target, Factory()), c.code, c.label);
  }
}

// Composites merge while arrays are replaced. In the nested row q goes from 1 to 2 and r stays,
// though the source's p lacks it. In the refill row three words give way to one string: element
// kinds are not compared, elements bring their own traits, and the target array keeps t.
TEST(AssignTest, CompositesAndArrays) {
  const struct {
    const char* label;
    UnitPtr target, source, expected;
  } cases[] = {
      {"properties the source names change, the others stay",
       Composite(Named{"a", Word(1)}, Named{"b", Str(u"b")}, Named{"c", Bool(true)}),
       Composite(Named{"a", Word(2)}, Named{"b", Str(u"B")}),
       Composite(Named{"a", Word(2)}, Named{"b", Str(u"B")}, Named{"c", Bool(true)})},
      {"empty source composite changes nothing", Composite(Named{"a", Word(1)}), Composite(),
       Composite(Named{"a", Word(1)})},
      {"nested composites property by property",
       Composite(Named{"p", Composite(Named{"q", Word(1)}, Named{"r", Str(u"keep")})}),
       Composite(Named{"p", Composite(Named{"q", Word(2)})}),
       Composite(Named{"p", Composite(Named{"q", Word(2)}, Named{"r", Str(u"keep")})})},
      {"array refilled with copies of any kind, own traits kept",
       WithTraits(Array(Word(1), Word(2), Word(3)), Named{"t", Nil()}),
       Array(WithTraits(Str(u"s"), Named{"e", DWord(1)})),
       WithTraits(Array(WithTraits(Str(u"s"), Named{"e", DWord(1)})), Named{"t", Nil()})},
      {"empty source array empties the target", Array(Word(1)), Array(), Array()},
      {"array inside a composite", Composite(Named{"a", Array(Word(1))}, Named{"b", Word(1)}),
       Composite(Named{"a", Array(Nil(), Nil())}),
       Composite(Named{"a", Array(Nil(), Nil())}, Named{"b", Word(1)})},
  };
  for (const auto& c : cases) {
    ExpectAssigned(CopyUnit(*c.target, Factory()), *c.source, *c.expected, c.label);
  }

  // The target's elements are copies, not the source's units.
  UnitPtr target = Array(Word(1));
  const UnitPtr source = Array(Word(2));
  Assign(*target, *source, Factory());
  // Compares addresses, since equal contents would also be found if both arrays held the same
  // element.
  EXPECT_NE(GetConstArrayElement(*target, 0), GetConstArrayElement(*source, 0));
}

// Fails on the String "boom", as a copy or an allocation might fail while writing.
class FailingFactory : public Construction::InMemoryUnitFactory {
 public:
  // Other strings still reach the base factory, so a refill can succeed for some elements before
  // it fails.
  std::unique_ptr<Construction::Unit> CreateString(const StringValue& value) const override {
    if (value == u"boom") throw Common::Error(0x77, Common::MakeLineTag("test", "CreateString", 1));
    return InMemoryUnitFactory::CreateString(value);
  }
};

// Properties are written in the order a, b, c. a becomes 2, b loses Word(9), receives "ok" and
// then fails on "boom", and c is not reached and keeps 1.
TEST(AssignTest, FailureWhileWritingKeepsWhatWasWritten) {
  UnitPtr target = Composite(Named{"a", Word(1)}, Named{"b", Array(Word(9))}, Named{"c", Word(1)});
  // Names and kinds agree with the target throughout, so the checks made before writing pass and
  // the failure can only strike during the refill of b.
  const UnitPtr source = Composite(Named{"a", Word(2)}, Named{"b", Array(Str(u"ok"), Str(u"boom"))},
                                   Named{"c", Word(2)});
  FailingFactory failing;
  const Raised r = RaisedBy([&] { Assign(*target, *source, failing); });
  // The factory's error arrives with its own code and the module flag clear, whereas
  // ExpectRejected demands that flag for assignment's own refusals.
  EXPECT_FALSE(r.module);
  EXPECT_EQ(r.error.GetCode(), 0x77u);
  EXPECT_TRUE(UnitsEqual(
      *target, *Composite(Named{"a", Word(2)}, Named{"b", Array(Str(u"ok"))}, Named{"c", Word(1)})))
      << Describe(*target);
}

// Emptying the target here would destroy the source, or the part of it still to be read, so these
// cases pass only if the source is copied before the first write.
TEST(AssignTest, SourceThatIsOrLiesInsideTheTarget) {
  // The same unit: nothing changes, the array is not lost.
  UnitPtr self = Array(Word(1), Word(2));
  Assign(*self, *self, Factory());
  EXPECT_TRUE(UnitsEqual(*self, *Array(Word(1), Word(2)))) << Describe(*self);

  // An element of the very array that is emptied first.
  UnitPtr nested = Array(Array(Word(1), Word(2)));
  // The source is the inner array of two words. Its copy replaces the outer content, so one level
  // of nesting disappears: the target ends with two words, not with one array.
  Assign(*nested, *GetConstArrayElement(*nested, 0), Factory());
  EXPECT_TRUE(UnitsEqual(*nested, *Array(Word(1), Word(2)))) << Describe(*nested);

  // A composite inside the array that a property assignment empties.
  UnitPtr tree = Composite(Named{"a", Array(Composite(Named{"a", Array(Word(5))}))});
  // This reference points into the tree. The assignment removes the element it names, so it must
  // not be used after the call.
  const View::Unit& inner = *GetConstArrayElement(FindConstProperty(*tree, "a")->Value(), 0);
  Assign(*tree, inner, Factory());
  EXPECT_TRUE(UnitsEqual(*tree, *Composite(Named{"a", Array(Word(5))}))) << Describe(*tree);

  // A source inside a trait of an array element.
  UnitPtr traited = Array(WithTraits(Nil(), Named{"t", Array(Word(7))}));
  // The overlap runs through a trait this time: the array under t hangs on the Nil element that
  // goes away when the target is emptied. Only Word(7) remains, without the Nil or its trait.
  const View::Unit& traitValue = GetUniqueTraitByName(*GetConstArrayElement(*traited, 0), "t");
  Assign(*traited, traitValue, Factory());
  EXPECT_TRUE(UnitsEqual(*traited, *Array(Word(7)))) << Describe(*traited);
}

}  // namespace
}  // namespace Por::Util
