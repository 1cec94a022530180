// The unit model from several threads: the process-wide factory's first use, independent
// building, and concurrent reading of one shared tree.
#include <gtest/gtest.h>

#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "enterprise/common/por/copy_unit.h"
#include "enterprise/common/por/in_memory_unit_factory.h"
#include "enterprise/common/por/test_units.h"
#include "enterprise/common/por/type_mismatch_visitors.h"
#include "enterprise/common/por/unit_compare.h"
#include "enterprise/common/por/units_equal.h"

namespace Por {
namespace {

using namespace Testing;

// Starts eight threads behind a latch so that their calls overlap, first on the shared factory
// getter and then on building, copying, comparing and describing units. Worker threads write
// results into their own vector slots, and the main thread checks those slots after joining.
// Sample builds the tree that both the shared unit and the per-thread units come from, with the
// seed as the one difference between them.
constexpr int kThreads = 8;

// Runs first in this process: every thread asks for the factory at the same moment.
TEST(UnitThreadsTest, FirstUseOfTheProcessWideFactoryMakesOneInstance) {
  std::latch start(kThreads);
  // Sized before any thread starts, so each thread writes its own element and the vector never
  // reallocates under them.
  std::vector<Construction::UnitFactory*> seen(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // The index is captured by value because the loop changes it while threads run; the rest is
    // captured by reference and outlives them thanks to the joins below.
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      seen[i] = &Construction::GetInMemoryUnitFactory();
    });
  }
  for (auto& t : threads) t.join();
  for (auto* factory : seen) EXPECT_EQ(factory, seen[0]);
}

UnitPtr Sample(const Construction::UnitFactory& f, unsigned seed) {
  UnitPtr composite = f.CreateComposite();
  struct Filler : Construction::CompositeVisitor {
    using Construction::CompositeVisitor::Visit;
    void Visit(Construction::CompositeValue& c) override {
      UnitPtr array = factory->CreateArray();
      struct Elements : Construction::ArrayVisitor {
        using Construction::ArrayVisitor::Visit;
        void Visit(Construction::ArrayValue& a) override {
          // Seed 0 gives the elements 0 to 19, seed 1 gives 1 to 20, so trees of different seeds
          // differ from the first element on.
          for (unsigned i = 0; i < 20; ++i) a.PushBack(factory->CreateDWord(seed + i));
        }
        const Construction::UnitFactory* factory;
        unsigned seed;
      } elements;
      elements.factory = factory;
      elements.seed = seed;
      array->Accept(elements);
      // The trait has to be added before the next statement, which moves the array into its
      // property and leaves this pointer empty.
      array->Traits().Add(factory->CreateTrait("Is", factory->CreateString(u"list")));
      c.Set(factory->CreateProperty("items", std::move(array)));
      c.Set(factory->CreateProperty(NameKey(u"name"), factory->CreateString(u"sample")));
    }
    const Construction::UnitFactory* factory;
    unsigned seed;
  } filler;
  // Local structs cannot capture the function's parameters, so both fields are filled by hand
  // before Accept runs Visit, which reads them.
  filler.factory = &f;
  filler.seed = seed;
  composite->Accept(filler);
  return composite;
}

TEST(UnitThreadsTest, BuildCopyAndReadConcurrently) {
  const UnitPtr shared = Sample(Construction::GetInMemoryUnitFactory(), 0);
  const std::string expected = Describe(*shared);
  std::latch start(kThreads);
  // Holds int counters, not bool flags, since neighbouring vector<bool> elements may share a byte
  // and could not be written from different threads.
  std::vector<int> failures(kThreads, 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      const Construction::UnitFactory& f = Construction::GetInMemoryUnitFactory();
      for (int round = 0; round < 50; ++round) {
        UnitPtr own = Sample(f, i + 1);
        UnitPtr copy = Util::CopyUnit(*shared, f);
        if (!Util::UnitsEqual(*copy, *shared)) ++failures[i];
        // Seeds here run from 1 to 8 against 0 in the shared tree, so the first array element is
        // already larger and the result must be 1.
        if (Util::Compare(*own, *shared) != 1) ++failures[i];
        // Describes the shared tree again while other threads read it, and compares with the text
        // taken before they started.
        if (Describe(*shared) != expected) ++failures[i];
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) EXPECT_EQ(failures[i], 0) << "thread " << i;
}

}  // namespace
}  // namespace Por
