// Replays every seed of the unit decoder's fuzz target, so that each build checks them all.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

std::filesystem::path CorpusDir() {
  const char* source = std::getenv("TARNWICK_SOURCE_DIR");
  return std::filesystem::path(source ? source : ".") / "enterprise/common/por/testdata" /
         "blob_to_unit_corpus";
}

TEST(BlobToUnitCorpusTest, EverySeedDecodesOrIsRefused) {
  std::vector<std::filesystem::path> seeds;
  for (const auto& entry : std::filesystem::directory_iterator(CorpusDir())) {
    if (entry.is_regular_file()) seeds.push_back(entry.path());
  }
  std::sort(seeds.begin(), seeds.end());
  ASSERT_FALSE(seeds.empty()) << CorpusDir();
  for (const auto& seed : seeds) {
    SCOPED_TRACE(seed.filename().string());
    std::ifstream in(seed, std::ios::binary);
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                     std::istreambuf_iterator<char>());
    // The target aborts on a round trip that changes the bytes; anything else it lets through.
    EXPECT_EQ(LLVMFuzzerTestOneInput(bytes.data(), bytes.size()), 0);
    // Every shorter prefix of a seed is hostile input too.
    for (size_t length = 0; length < bytes.size(); ++length) {
      EXPECT_EQ(LLVMFuzzerTestOneInput(bytes.data(), length), 0) << length;
    }
  }
}

}  // namespace
