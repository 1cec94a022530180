// The unit pool: blocks come back to the thread that frees them, any thread may free, sizes above
// the classes go to the heap; under AddressSanitizer every block is the heap's at its exact size,
// so a use after free or past the end is reported however the pool would have recycled the block.
#include "enterprise/common/por/unit_pool.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "enterprise/common/por/in_memory_unit_factory.h"
#include "enterprise/common/por/utils.h"

namespace Por::Detail {
namespace {

#if defined(POR_POOL_HEAP_ONLY)
constexpr bool kRecycles = false;
#else
constexpr bool kRecycles = true;
#endif

TEST(UnitPoolTest, FreedBlocksAreReusedForEverySizeOfTheirClass) {
  // Every size up to the largest class; where the pool recycles, the same block serves any size
  // of its class.
  for (std::size_t size : {1u, 8u, 16u, 17u, 40u, 64u, 100u, 255u, 256u}) {
    SCOPED_TRACE(size);
    void* block = PoolAllocate(size);
    std::memset(block, 0xab, size);
    PoolFree(block, size);
    void* again = PoolAllocate(size);
    if (kRecycles) {
      EXPECT_EQ(again, block);
    }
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

#if defined(POR_POOL_HEAP_ONLY)
// Each statement makes a block, misuses it once and must be reported by AddressSanitizer.
void ReadFreedUnit() {
  auto unit = Construction::GetInMemoryUnitFactory().CreateDWord(7);
  volatile const char* bytes = reinterpret_cast<const char*>(unit.get());
  unit.reset();
  (void)bytes[sizeof(void*)];
}

void ReadFreedUnitAfterItsBlockWasTakenAgain() {
  auto& factory = Construction::GetInMemoryUnitFactory();
  auto unit = factory.CreateDWord(7);
  volatile const char* bytes = reinterpret_cast<const char*>(unit.get());
  unit.reset();
  // Of the same class as the freed one: a recycling pool hands it the freed block.
  auto next = factory.CreateDWord(8);
  (void)bytes[sizeof(void*)];
}

void ReadPastTheSizeIntoTheClassSlack() {
  // 20 bytes, in the class of 32-byte blocks.
  auto* bytes = static_cast<volatile char*>(PoolAllocate(20));
  (void)bytes[20];
}

#if defined(__cpp_sized_deallocation)
void FreeWithAnotherSizeOfTheClass() {
  // Both sizes are of one class, so a recycling pool could not tell them apart.
  PoolFree(PoolAllocate(20), 24);
}
#endif

TEST(UnitPoolDeathTest, MisusedBlocksAreReported) {
  struct Case {
    const char* name;
    void (*misuse)();
    const char* report;
  };
  const Case cases[] = {
    {"freed unit", ReadFreedUnit, "heap-use-after-free"},
    {"freed unit, block taken again", ReadFreedUnitAfterItsBlockWasTakenAgain,
     "heap-use-after-free"},
    {"class slack", ReadPastTheSizeIntoTheClassSlack, "heap-buffer-overflow"},
#if defined(__cpp_sized_deallocation)
    {"freed with another size", FreeWithAnotherSizeOfTheClass, "new-delete-type-mismatch"},
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DEATH(c.misuse(), c.report);
  }
}
#endif

}  // namespace
}  // namespace Por::Detail
