// The component descriptions and their registration at start-up.
#include <gtest/gtest.h>

#include "enterprise/common/ipc/component_registry.h"

namespace {

// Looks up the registered descriptions by number, which works only if their start-up registration
// has run in this program.
TEST(ComponentDescriptionTest, MethodRangesAndConstants) {
  struct Case {
    uint32_t component;
    uint32_t version;
    int methods;
    uint32_t rangeLine;
    const char* file;
  };
  // The line and file are those of the tag given to each description, not the place in the code
  // where the error is made.
  const Case cases[] = {
      {271, 2, 9, 220, "enterprise/ostrel/test/connectivity/xidl/dml_view_common"},
      {274, 1, 3, 40, "enterprise/ostrel/test/connectivity/xidl/dml_object_registry_common"},
  };
  for (const Case& c : cases) {
    Core::ComponentInfo* info = Binding::ComponentRegistry::Instance().Find(c.component);
    ASSERT_NE(info, nullptr) << c.component;
    EXPECT_EQ(info->GetComponentId(), c.component);
    EXPECT_EQ(info->GetVersion(), c.version);
    EXPECT_EQ(info->GetValueA(), 1u);
    EXPECT_EQ(info->GetValueB(), 1u);
    EXPECT_EQ(info->GetValueC(), 1u);
    // The description casts the number to unsigned and subtracts 1, so 0 becomes 4294967295 and -1
    // becomes 4294967294. One comparison with the method count then refuses both, as well as the
    // number just past the last method.
    for (int method : {0, -1, c.methods + 1}) {
      // The sevens show that a refused call leaves the caller's structure alone.
      Core::MethodInfo untouched{7, 7};
      const Common::Error error = info->GetMethodInfo(method, &untouched);
      EXPECT_EQ(error.GetCode(), Binding::kErrorMethodOutOfRange) << method;
      ASSERT_NE(error.GetRecord(), nullptr);
      EXPECT_EQ(error.GetRecord()->line, c.rangeLine);
      EXPECT_STREQ(error.GetRecord()->file, c.file);
      EXPECT_STREQ(error.GetRecord()->function, "GetMethodInfo");
      EXPECT_EQ(untouched.first, 7u);
    }
    // Methods count from 1, so the count itself is the last valid number.
    Core::MethodInfo last;
    EXPECT_EQ(info->GetMethodInfo(c.methods, &last).GetCode(), 0u);
    EXPECT_EQ(last.first, 0u);
    EXPECT_EQ(last.second, 2u);
  }
  EXPECT_EQ(Binding::ComponentRegistry::Instance().Find(272), nullptr);
}

// Uses the number of the real view manager description, 271, so that registering it collides;
// version 99 is unlike the real one.
class FakeDescription : public Core::ComponentInfo {
 public:
  uint32_t GetComponentId() override { return 271; }
  uint32_t GetValueA() override { return 0; }
  Common::Error GetMethodInfo(int, Core::MethodInfo*) override { return Common::Error(); }
  uint32_t GetVersion() override { return 99; }
  uint32_t GetValueB() override { return 0; }
  uint32_t GetValueC() override { return 0; }
};

TEST(ComponentRegistryTest, SecondRegistrationOfAnIdReplacesTheFirst) {
  Binding::ComponentRegistry& registry = Binding::ComponentRegistry::Instance();
  // Fetched before the fake goes in, because afterwards the registry returns only the fake for
  // this number.
  Core::ComponentInfo* original = registry.Find(271);
  FakeDescription fake;
  Binding::RegisterComponent(&fake);
  EXPECT_EQ(registry.Find(271), &fake);
  // The registry hands out the very pointer it was given, so the fake must be replaced before it
  // goes out of scope. Other tests in this process also need the real description.
  Binding::RegisterComponent(original);
  EXPECT_EQ(registry.Find(271), original);
}

}  // namespace
