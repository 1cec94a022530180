// Replays the seed corpus of the packet reader's fuzz target as an ordinary test.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "core/common/testing/seed_corpus.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

TEST(XmlPacketFuzzSeedTest, EverySeedRunsCleanly) {
  ASSERT_NE(std::getenv("TARNWICK_SOURCE_DIR"), nullptr);
  const std::vector<Testing::Seed> seeds =
      Testing::ReadSeedCorpus("enterprise/serialize/testdata/xml_packet_corpus");
  for (const Testing::Seed& seed : seeds) {
    SCOPED_TRACE(seed.name);
    EXPECT_EQ(LLVMFuzzerTestOneInput(seed.data(), seed.size()), 0);
  }
  EXPECT_GT(seeds.size(), 0u);
}

}  // namespace
