// The DML operation objects: the registered names, the prototype units, fresh objects and their
// default value, also when several threads ask for a prototype first.
#include "enterprise/common/dml/operation_objects.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/common/testing/source_tree.h"
#include "core/common/utf.h"
#include "enterprise/common/por/array_utils.h"
#include "enterprise/common/por/construction_dynamic_context.h"
#include "enterprise/common/por/in_memory_unit_factory.h"
#include "enterprise/common/por/unit_printer.h"
#include "enterprise/common/por/units_equal.h"
#include "enterprise/common/por/utils.h"
#include "enterprise/common/por/value_type.h"

namespace Dml::Operation {
namespace {

using Por::Construction::Unit;
using Por::Construction::UnitFactory;

// What the tests need of one class, in the order of registration.
struct Class {
  // Plain function pointers suffice because these members are static; the table can then treat
  // unrelated types alike.
  const std::u16string& (*name)();
  UnitConstructor (*construct)(UnitConstructor);
  const Unit* (*definition)();
  std::unique_ptr<Por::BaseObject> (*make)(const UnitFactory&);
};

// Takes the addresses from T itself. Every class in the table has to declare its own statics: one
// left out of a derived class would resolve to the inherited one of Definition, and the row would
// then test the wrong class without a compile error.
template <class T>
Class Of() {
  return {&T::ClassName, &T::Construct, &T::GetDefinition,
          [](const UnitFactory& f) -> std::unique_ptr<Por::BaseObject> {
            return std::make_unique<T>(f, nullptr);
          }};
}

// This order is also the order of the sections in the golden prototype text. A newly registered
// class needs a row here, or the comparison with the registry's full name list fails.
const std::vector<Class>& Classes() {
  static const std::vector<Class> classes = {
      Of<Definition>(),          Of<CreateObject>(),       Of<UpdateObject>(),
      Of<DeleteObject>(),        Of<UpdateByPattern>(),    Of<DeleteByPattern>(),
      Of<StoreOrUpdate>(),       Of<StoreOrConsolidate>(), Of<CreateIfNotExist>(),
      Of<ConsolidateIfExists>(), Of<BatchOperation>()};
  return classes;
}

// Renders a unit as text, which lets the tests compare units by content even when they come from
// different factories.
std::string Printed(const Unit& unit) {
  std::ostringstream out;
  Por::Util::PrintUnit(unit, "  ", out, true);
  return out.str();
}

std::string Golden(const char* name) {
  return Testing::ReadSourceFile(std::string("enterprise/common/dml/testdata/") + name);
}

// First in the file, so that the threads are the first to ask for this prototype.
TEST(OperationObjectsTest, RacingFirstCallsGetOnePrototype) {
  constexpr int kThreads = 8;
  // Sized before any thread starts and never resized, so each thread can write its own slot
  // without a lock.
  std::vector<const Unit*> seen(kThreads, nullptr);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // The index is captured by value because the loop goes on changing it; the vector can be
    // captured by reference because the joins below come before its end.
    threads.emplace_back([&seen, i] {
      UpdateByPattern object(Por::Construction::GetInMemoryUnitFactory(), nullptr);
      // Construction only installs the provider; this call is the one that reaches the shared
      // prototype and may have to make it.
      seen[i] = object.DefaultValue();
    });
  }
  for (std::thread& thread : threads) thread.join();
  // Checked first, since eight null pointers would also be equal to each other.
  ASSERT_NE(seen[0], nullptr);
  for (const Unit* prototype : seen) EXPECT_EQ(prototype, seen[0]);
  EXPECT_EQ(seen[0], UpdateByPattern::GetDefinition());
}

TEST(OperationObjectsTest, TheRegistryHoldsTheElevenClassNames) {
  std::vector<std::u16string> expected;
  for (const Class& c : Classes()) {
    expected.push_back(c.name());
    // The registry returns its own pointer type, so the expected function is cast to that type
    // before the addresses are compared.
    EXPECT_EQ(Por::ConstructionDynamicContext::Find(c.name()),
              reinterpret_cast<Por::ConstructionDynamicContext::Builder>(c.construct))
        << Common::Utf16ToUtf8(c.name());
  }
  // Names come back in code unit order, from BatchOperation to UpdateObject. Comparing the whole
  // list also catches an extra or doubled registration.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(Por::ConstructionDynamicContext::Names(), expected);
}

TEST(OperationObjectsTest, UnknownNamesFindNothing) {
  // Near misses of real names: prefixes, other case, added spaces, one letter more or less. The
  // last is the 26 characters of the Definition name plus an embedded zero, so the explicit length
  // 27 is needed to keep that zero in the string.
  const std::u16string unknown[] = {
      u"",
      u"Dml::Operation::",
      u"Dml::Operation::Unknown",
      u"CreateObject",
      u"dml::operation::createobject",
      u"Dml::Operation::CreateObject ",
      u" Dml::Operation::CreateObject",
      u"Dml::Operation::CreateObjects",
      u"Dml::Operation::BatchOperatio",
      std::u16string(u"Dml::Operation::Definition\0", 27),
  };
  for (const std::u16string& name : unknown) {
    EXPECT_EQ(Por::ConstructionDynamicContext::Find(name), nullptr) << Common::Utf16ToUtf8(name);
  }
}

TEST(OperationObjectsTest, PrototypesPrintAsExpected) {
  std::string printed;
  for (const Class& c : Classes()) {
    printed += Common::Utf16ToUtf8(c.name()) + "\n";
    const Unit* prototype = c.definition();
    ASSERT_NE(prototype, nullptr);
    printed += Printed(*prototype);
  }
  EXPECT_EQ(printed, Golden("operation_prototypes.txt"));
}

TEST(OperationObjectsTest, AFreshObjectHoldsItsPrototypeAndDefaultsToIt) {
  // A factory apart from the process-wide one behind the prototypes. Declared before the loop, it
  // outlives the objects that borrow it.
  const auto own = Por::Construction::CreateInMemoryUnitFactory();
  for (const Class& c : Classes()) {
    SCOPED_TRACE(Common::Utf16ToUtf8(c.name()));
    const std::unique_ptr<Por::BaseObject> first = c.make(*own);
    const std::unique_ptr<Por::BaseObject> second = c.make(*own);
    const Unit* prototype = c.definition();
    EXPECT_EQ(first->DefaultValue(), prototype);
    EXPECT_EQ(second->DefaultValue(), prototype);
    // The qualified call bypasses the class's override.
    EXPECT_EQ(first->BaseObject::DefaultValue(), prototype);  // the installed provider
    EXPECT_EQ(first->Factory(), own.get());
    EXPECT_EQ(Printed(*first->Branch()), Printed(*prototype));
    EXPECT_TRUE(Por::Util::UnitsEqual(*first->CloneUnit(), *prototype));

    // The registered function writes the same content into any open Composite.
    auto construct = reinterpret_cast<UnitConstructor (*)(UnitConstructor)>(
        Por::ConstructionDynamicContext::Find(c.name()));
    // The cast restores the function's real type, which is required before calling through the
    // pointer.
    ASSERT_NE(construct, nullptr);
    const UnitConstructor constructor = Por::Util::CreateUnitConstructor(*own);
    // The function leaves the Composite open, so the caller opens it before and closes it after.
    const std::unique_ptr<Unit> written = construct(constructor.Composite()).End().GetUnit();
    ASSERT_NE(written, nullptr);
    EXPECT_EQ(Printed(*written), Printed(*prototype));
  }
}

TEST(OperationObjectsTest, TheOperationsOfABatchAreAnEmptyArray) {
  BatchOperation batch(Por::Construction::GetInMemoryUnitFactory(), nullptr);
  Por::Construction::Property* operations =
      Por::Util::GetCompositeValue(*batch.Branch(), Por::NameKey("Operations"));
  ASSERT_NE(operations, nullptr);
  // The kind is checked before the size, because other added properties default to Nil and this
  // one also carries a "Nil" trait.
  EXPECT_EQ(Por::Util::GetValueTypeIndex(operations->Value()), Por::Util::ValueKind::Array);
  EXPECT_EQ(Por::GetArraySize(operations->Value()), 0u);
}

}  // namespace
}  // namespace Dml::Operation
