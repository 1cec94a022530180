// The construction registry: replacing entries and the order of names.
#include "enterprise/common/por/construction_dynamic_context.h"

#include <gtest/gtest.h>

namespace Por {
namespace {

// Checks that a later registration replaces an earlier one, that a found builder can be called,
// and that names come out sorted.
int First(int value) { return value; }
int Second(int value) { return value + 1; }
void Other() {}

TEST(ConstructionDynamicContextTest, RegisterReplacesAndOrders) {
  ConstructionDynamicContext::Register(u"Test::Ab", &First);
  ConstructionDynamicContext::Register(u"Test::Ab", &Second);
  ConstructionDynamicContext::Register(u"Test::A", &Other);
  ConstructionDynamicContext::Register(u"Test::B", &First);

  // The cast must name the signature that was registered; calling through another function type is
  // undefined.
  auto builder = reinterpret_cast<int (*)(int)>(ConstructionDynamicContext::Find(u"Test::Ab"));
  ASSERT_NE(builder, nullptr);
  // Second(1) gives 2, while First(1) would give 1.
  EXPECT_EQ(builder(1), 2);
  EXPECT_EQ(ConstructionDynamicContext::Find(u"Test::A"), &Other);
  EXPECT_EQ(ConstructionDynamicContext::Find(u"Test::C"), nullptr);

  std::vector<std::u16string> names;
  for (const auto& name : ConstructionDynamicContext::Names()) {
    // The registry is shared by the process, so the prefix keeps other entries out of the
    // comparison.
    if (name.rfind(u"Test::", 0) == 0) names.push_back(name);
  }
  EXPECT_EQ(names, (std::vector<std::u16string>{u"Test::A", u"Test::Ab", u"Test::B"}));
}

}  // namespace
}  // namespace Por
