// libunitra.so's entry point when the factory cannot be made: null, never an exception.
#include <gtest/gtest.h>

#include "core/common/testing/failing_allocation.h"
#include "enterprise/common/por/in_memory_unit_factory.h"
#include "platform/unitra/unitra.h"

namespace {

TEST(UnitraEntryTest, AFactoryThatCannotBeMadeIsHandedOutAsNull) {
  // Nothing in this program has made the process-wide factory yet.
  auto own = Por::Construction::CreateInMemoryUnitFactory();
  Por::Construction::UnitFactory* factory = own.get();
  bool threw = false;
  {
    Testing::FailingAllocation failing;
    try {
      GetPorViewUnitFactory(&factory, "", own.get(), 0);
    } catch (...) {
      threw = true;
    }
  }
  EXPECT_FALSE(threw);
  EXPECT_EQ(factory, nullptr);

  GetPorViewUnitFactory(&factory, "", own.get(), 0);
  EXPECT_EQ(factory, &Por::Construction::GetInMemoryUnitFactory());
}

}  // namespace
