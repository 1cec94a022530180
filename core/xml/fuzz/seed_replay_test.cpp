// Runs a fuzz target over every file of its seed corpus (SEED_DIR, relative to the source tree),
// so that each change meets the seeds even where no fuzzer is built.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "core/common/testing/seed_corpus.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

TEST(SeedCorpus, EverySeedRunsCleanly) {
  const std::vector<Testing::Seed> seeds = Testing::ReadSeedCorpus(SEED_DIR);
  for (const Testing::Seed& seed : seeds) {
    SCOPED_TRACE(seed.name);
    EXPECT_EQ(LLVMFuzzerTestOneInput(seed.data(), seed.size()), 0);
  }
  EXPECT_GT(seeds.size(), 0u) << "no seeds in " << SEED_DIR;
}

}  // namespace
