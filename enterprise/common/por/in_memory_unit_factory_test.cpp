// The in-memory factory and its units: kinds, values, error copies, lifetimes.
#include "enterprise/common/por/in_memory_unit_factory.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "enterprise/common/por/compare_errors.h"
#include "enterprise/common/por/test_units.h"
#include "enterprise/common/por/value_access.h"
#include "enterprise/common/por/value_type.h"

namespace Por {
namespace {

using namespace Testing;

// Builds units through the factory and checks them from outside by what visitors see and by what
// Describe prints for a whole tree. Reading goes through View visitors, replacing an error through
// a Modification visitor, and filling a composite through a Construction visitor. Ownership moves
// with each std::unique_ptr handed over, so the lifetime tests work by letting the giver go first
// and then looking at what remains.
Common::LineTag Tag(uint32_t line) { return Common::MakeLineTag("test/units", "Test", line); }

TEST(InMemoryUnitFactoryTest, CreateOperationsMakeTheirKinds) {
  const Construction::UnitFactory& f = Factory();
  // Describe shows a Guid by its first field in decimal: 0x01020304 is 16909060. The other fields
  // do not appear in the expected text.
  const GuidValue guid{0x01020304, 0x0506, 0x0708, {9, 10, 11, 12, 13, 14, 15, 16}};
  // The position of a row is the kind index it must report, from 0 for Nil to 16 for Composite, so
  // rows cannot be reordered and a new kind belongs at its own index.
  const std::vector<std::pair<std::function<UnitPtr()>, std::string>> cases = {
      {[&] { return f.CreateNil(); }, "Nil"},
      {[&] { return f.CreateBoolean(true); }, "Boolean(true)"},
      {[&] { return f.CreateByte(200); }, "Byte(200)"},
      {[&] { return f.CreateSByte(-5); }, "SByte(-5)"},
      {[&] { return f.CreateWord(65535); }, "Word(65535)"},
      {[&] { return f.CreateSWord(-32768); }, "SWord(-32768)"},
      {[&] { return f.CreateDWord(4000000000u); }, "DWord(4000000000)"},
      {[&] { return f.CreateSDWord(-7); }, "SDWord(-7)"},
      {[&] { return f.CreateQWord(18446744073709551615ull); }, "QWord(18446744073709551615)"},
      {[&] { return f.CreateSQWord(-9000000000ll); }, "SQWord(-9000000000)"},
      {[&] { return f.CreateDouble(2.5); }, "Double(2.500000)"},
      {[&] {
         return f.CreateBlob({1, 2, 3});
       },
       "Blob(3)"},
      {[&] { return f.CreateGuid(guid); }, "Guid(16909060)"},
      {[&] { return f.CreateString(u"text"); }, "String(text)"},
      {[&] { return f.CreateError(Common::Error(7, Tag(__LINE__))); }, "Error(7)"},
      {[&] { return f.CreateArray(); }, "Array"},
      {[&] { return f.CreateComposite(); }, "Composite"},
  };
  for (uint32_t kind = 0; kind < cases.size(); ++kind) {
    UnitPtr unit = cases[kind].first();
    EXPECT_EQ(Util::GetValueTypeIndex(*unit), kind);
    EXPECT_EQ(Describe(*unit), "Begin " + cases[kind].second + " End");
  }
}

TEST(InMemoryUnitFactoryTest, UnitThatVisitsNothingHasNoKind) {
  LoggingUnit silent("silent", nullptr, /*visits=*/false);
  // One past the last kind index, 16 for Composite: the answer when Accept calls no Visit.
  EXPECT_EQ(Util::GetValueTypeIndex(silent), 17u);
}

// Sets an Error value through the Modification layer.
struct ErrorSetter {
  const Common::Error* value;
  void Visit(Modification::ComplexValue<Common::Error>& target) { target.Set(*value); }
  // Takes the kinds that the exact overload above does not, so applying the setter to a unit that
  // holds no error changes nothing and reports nothing.
  template <class Other>
  void Visit(Other&) {}
};

// The reference is borrowed from the unit and must not be used after the unit is gone.
const Common::Error& ErrorOf(const View::Unit& unit) {
  using Getter = Util::Detail::UnitValueGetter<Common::Error, Util::Detail::ComplexValueTag,
                                               Util::TypeMismatchHandlers::Throw<Common::Error>>;
  Getter getter;
  View::Detail::UnitVisitorAdaptor<Getter> adaptor(getter);
  unit.Accept(adaptor);
  return *getter.GetResult();
}

TEST(InMemoryUnitFactoryTest, ErrorUnitsHoldAnIndependentCopyUntilSet) {
  // The temporary unit lives to the end of the full expression, long enough for GetRecord. Success
  // has no record at all, hence null.
  EXPECT_EQ(ErrorOf(*Err(Common::NoError)).GetRecord(), nullptr);

  Common::Error error(0xfa0001, u"outer", Tag(__LINE__));
  error.SetCause(Common::Error(5, u"inner", Tag(__LINE__)));
  UnitPtr unit = Err(error);
  const Common::Error& copy = ErrorOf(*unit);
  ASSERT_NE(copy.GetRecord(), nullptr);
  // Differing addresses show that the record was copied; the checks below show that its contents
  // came along. The cause gets the same pair of checks, because a copy of the head alone would
  // still share the rest of the chain.
  EXPECT_NE(copy.GetRecord(), error.GetRecord());
  EXPECT_EQ(copy.GetRecord()->code, 0xfa0001u);
  EXPECT_EQ(copy.GetRecord()->Message(), u"outer");
  ASSERT_NE(copy.GetRecord()->cause, nullptr);
  EXPECT_NE(copy.GetRecord()->cause, error.GetRecord()->cause);
  EXPECT_EQ(copy.GetRecord()->cause->code, 5u);
  EXPECT_EQ(copy.GetRecord()->cause->Message(), u"inner");

  // The copy keeps the parameters, so it orders and compares as the original does.
  const Common::Error traced = Common::MakeTraceLevelError(0xfa000a, u"m", Tag(__LINE__), 1);
  UnitPtr tracedUnit = Err(traced);
  const Common::ErrorRecord* r = ErrorOf(*tracedUnit).GetRecord();
  EXPECT_EQ(r->kind->GetNumberParam(r, "TraceLevel"), 1u);
  EXPECT_EQ(Util::CompareErrors(ErrorOf(*tracedUnit), traced), 0);
  EXPECT_EQ(Util::CompareErrors(copy, error), 0);

  ErrorSetter setter{&error};
  Modification::Detail::UnitVisitorAdaptor<ErrorSetter> adaptor(setter);
  unit->Accept(adaptor);
  // Set shares the argument's chain instead of copying it, so the addresses are now equal. The
  // checks on the independent copy have to come before this call.
  EXPECT_EQ(ErrorOf(*unit).GetRecord(), error.GetRecord());
}

TEST(InMemoryUnitFactoryTest, UnitsOutliveTheirFactory) {
  auto factory = Construction::CreateInMemoryUnitFactory();
  UnitPtr unit = factory->CreateComposite();
  UnitPtr value = factory->CreateString(u"v");
  // The trait has to be added while `value` still owns the string unit; it is moved into the
  // property below and is null afterwards.
  value->Traits().Add(factory->CreateTrait("t", factory->CreateNil()));
  struct Setter : Construction::NullVisitor {
    using Construction::NullVisitor::Visit;
    // Moves the property out, so one setter can fill one composite only. The using declaration
    // above keeps the other Visit overloads from being hidden by this one.
    void Visit(Construction::CompositeValue& c) override { c.Set(std::move(property)); }
    std::unique_ptr<Construction::Property> property;
  } setter;
  setter.property = factory->CreateProperty("p", std::move(value));
  unit->Accept(setter);
  // The composite, string, trait and nil units all came from this factory, and Describe walks
  // every one of them after it is destroyed.
  factory.reset();
  EXPECT_EQ(Describe(*unit),
            "Begin Composite Property(p) Begin String(v) Trait(t) Begin Nil End End End");
}

TEST(InMemoryUnitFactoryTest, ProcessWideFactoryIsOneObject) {
  EXPECT_EQ(&Construction::GetInMemoryUnitFactory(), &Construction::GetInMemoryUnitFactory());
  // The function returns the base type, so the cast checks which concrete factory stands behind
  // it.
  EXPECT_NE(
      dynamic_cast<Construction::InMemoryUnitFactory*>(&Construction::GetInMemoryUnitFactory()),
      nullptr);
}

TEST(InMemoryUnitFactoryTest, TraitsAreDestroyedBeforeTheValue) {
  // Declared outside the block because the logged units write to it while they are being destroyed
  // at the closing brace.
  std::vector<std::string> log;
  {
    UnitPtr unit = Composite(Named{"p", Logged("property", &log)});
    unit->Traits().Add(Factory().CreateTrait("t", Logged("trait", &log)));
    // Still empty after both units were handed over, so they were moved into place and not copied
    // and destroyed.
    EXPECT_TRUE(log.empty());
  }
  EXPECT_EQ(log, (std::vector<std::string>{"trait", "property"}));
}

TEST(InMemoryUnitFactoryTest, TraitsReadFromAConstView) {
  UnitPtr unit = WithTraits(DWord(1), Named{"Is", Str(u"A")});
  const View::Unit& view = *unit;
  Collector<const View::Trait> all;
  view.Traits().ForEach(all);
  ASSERT_EQ(all.items.size(), 1u);
  EXPECT_STREQ(all.items[0]->Name().Text(), "Is");
}

}  // namespace
}  // namespace Por
