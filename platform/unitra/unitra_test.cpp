// libunitra.so: the factory it hands out, also to a unit reference of the unit model.
#include "platform/unitra/unitra.h"

#include <gtest/gtest.h>

#include "enterprise/common/por/const_unit.h"
#include "enterprise/common/por/in_memory_unit_factory.h"

namespace {

TEST(UnitraTest, HandsOutTheProcessWideFactory) {
  auto own = Por::Construction::CreateInMemoryUnitFactory();
  Por::Construction::UnitFactory* factory = nullptr;
  GetPorViewUnitFactory(&factory, "", own.get(), 0);
  EXPECT_EQ(factory, &Por::Construction::GetInMemoryUnitFactory());
  GetPorViewUnitFactory(nullptr, "", own.get(), 0);

  // The reference keeps working after the caller's factory is gone.
  Por::UnitRef root = Por::UnitRef::NewComposite("", own.get(), 0);
  own.reset();
  EXPECT_EQ(root.Factory(), &Por::Construction::GetInMemoryUnitFactory());
  root.Child("a").Put(Por::Construction::GetInMemoryUnitFactory().CreateDWord(1));
  EXPECT_TRUE(root.Child("a").IsValid());
}

}  // namespace
