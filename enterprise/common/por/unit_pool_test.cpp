// The unit pool: blocks come back to the thread that frees them, any thread may free, sizes above
// the classes go to the heap, and a freed pooled unit is poisoned under AddressSanitizer.
#include "enterprise/common/por/unit_pool.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "enterprise/common/por/in_memory_unit_factory.h"
#include "enterprise/common/por/utils.h"

#if defined(__SANITIZE_ADDRESS__)
#define POOL_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define POOL_TEST_ASAN 1
#endif
#endif

namespace Por::Detail {
namespace {

TEST(UnitPoolTest, FreedBlocksAreReusedForEverySizeOfTheirClass) {
  // Every size up to the largest class, and the same block serves any size of its class.
  for (std::size_t size : {1u, 8u, 16u, 17u, 40u, 64u, 100u, 255u, 256u}) {
    SCOPED_TRACE(size);
    void* block = PoolAllocate(size);
    std::memset(block, 0xab, size);
    PoolFree(block, size);
    void* again = PoolAllocate(size);
    EXPECT_EQ(again, block);
    std::memset(again, 0xcd, size);
    PoolFree(again, size);
  }
  // Larger blocks are the heap's: usable at their full size, freed straight away.
  void* large = PoolAllocate(4096);
  std::memset(large, 1, 4096);
  PoolFree(large, 4096);
  PoolFree(nullptr, 32);
}

TEST(UnitPoolTest, ListsStayBoundedAndKeepBlocksApart) {
  // Far more blocks than a list keeps: all distinct while held, all usable after recycling.
  constexpr int kBlocks = 5000;
  for (int round = 0; round < 2; ++round) {
    std::vector<void*> blocks;
    std::set<void*> distinct;
    for (int i = 0; i < kBlocks; ++i) {
      blocks.push_back(PoolAllocate(48));
      std::memset(blocks.back(), i & 0xff, 48);
      distinct.insert(blocks.back());
    }
    EXPECT_EQ(distinct.size(), static_cast<size_t>(kBlocks));
    for (void* block : blocks) PoolFree(block, 48);
  }
}

TEST(UnitPoolTest, UnitsMadeOnOneThreadMayBeDestroyedOnAnother) {
  auto& factory = Construction::GetInMemoryUnitFactory();
  std::vector<std::unique_ptr<Construction::Unit>> units;
  for (int i = 0; i < 200; ++i) {
    auto unit = factory.CreateComposite();
    Util::SetProperty(*unit, NameKey("Title"), factory.CreateString(u"a text longer than SSO"),
                      factory);
    Util::AddTrait(*unit, NameKey("Is"), factory.CreateString(u"Task"), factory);
    units.push_back(std::move(unit));
  }
  // The other thread keeps some blocks on its own lists and gives them back as it ends.
  std::thread other([&] {
    units.resize(50);
    for (int i = 0; i < 100; ++i) units.push_back(factory.CreateDWord(i));
  });
  other.join();
  units.clear();
  // This thread's lists still work after taking blocks another thread made.
  auto unit = factory.CreateBoolean(true);
  EXPECT_NE(unit, nullptr);
}

#if defined(POOL_TEST_ASAN)
TEST(UnitPoolDeathTest, ReadingAFreedPooledUnitIsReported) {
  auto& factory = Construction::GetInMemoryUnitFactory();
  EXPECT_DEATH(
      {
        auto unit = factory.CreateDWord(7);
        volatile const char* bytes = reinterpret_cast<const char*>(unit.get());
        unit.reset();
        (void)bytes[sizeof(void*)];
      },
      "use-after-poison");
}
#endif

}  // namespace
}  // namespace Por::Detail
