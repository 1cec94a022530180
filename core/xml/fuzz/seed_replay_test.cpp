// Runs a fuzz target over every file of its seed corpus (SEED_DIR), so that each change meets
// the seeds even where no fuzzer is built.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

TEST(SeedCorpus, EverySeedRunsCleanly) {
  size_t seeds = 0;
  for (const auto& entry : std::filesystem::directory_iterator(SEED_DIR)) {
    if (!entry.is_regular_file()) continue;
    SCOPED_TRACE(entry.path().string());
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()),
              0);
    ++seeds;
  }
  EXPECT_GT(seeds, 0u) << "no seeds in " << SEED_DIR;
}

}  // namespace
