// Replays every seed of the unit decoder's fuzz target, so that each build checks them all.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "core/common/testing/seed_corpus.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

constexpr char kCorpus[] = "enterprise/common/por/testdata/blob_to_unit_corpus";

TEST(BlobToUnitCorpusTest, EverySeedDecodesOrIsRefused) {
  const std::vector<Testing::Seed> seeds = Testing::ReadSeedCorpus(kCorpus);
  ASSERT_FALSE(seeds.empty()) << kCorpus;
  for (const Testing::Seed& seed : seeds) {
    SCOPED_TRACE(seed.name);
    // The target aborts on a round trip that changes the bytes; anything else it lets through.
    EXPECT_EQ(LLVMFuzzerTestOneInput(seed.data(), seed.size()), 0);
    // Every shorter prefix of a seed is hostile input too.
    for (size_t length = 0; length < seed.size(); ++length) {
      EXPECT_EQ(LLVMFuzzerTestOneInput(seed.data(), length), 0) << length;
    }
  }
}

}  // namespace
