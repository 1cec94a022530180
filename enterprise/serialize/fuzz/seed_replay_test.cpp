// Replays the seed corpus of the packet reader's fuzz target as an ordinary test.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

TEST(XmlPacketFuzzSeedTest, EverySeedRunsCleanly) {
  const char* root = std::getenv("TARNWICK_SOURCE_DIR");
  ASSERT_NE(root, nullptr);
  const std::filesystem::path corpus =
      std::filesystem::path(root) / "enterprise/serialize/testdata/xml_packet_corpus";
  size_t seeds = 0;
  for (const auto& entry : std::filesystem::directory_iterator(corpus)) {
    std::ifstream in(entry.path(), std::ios::binary);
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                     std::istreambuf_iterator<char>());
    SCOPED_TRACE(entry.path().filename().string());
    EXPECT_EQ(LLVMFuzzerTestOneInput(bytes.data(), bytes.size()), 0);
    ++seeds;
  }
  EXPECT_GT(seeds, 0u);
}

}  // namespace
