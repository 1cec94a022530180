// The seed corpus of a fuzz target, read so that an ordinary test can replay every seed.
// Header only and free of the system's libraries, so that every test can use it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace Testing {

// One seed file: its name in the corpus folder and every byte of it.
struct Seed {
  std::string name;
  std::string bytes;

  const uint8_t* data() const { return reinterpret_cast<const uint8_t*>(bytes.data()); }
  size_t size() const { return bytes.size(); }
};

// Every file of the corpus folder `relative` to the source tree that ctest names in
// TARNWICK_SOURCE_DIR, in name order so that a failure repeats. Throws std::runtime_error when the
// variable is unset or a seed cannot be read (std::filesystem::filesystem_error when the folder
// cannot be listed); an empty folder gives an empty list.
inline std::vector<Seed> ReadSeedCorpus(const std::string& relative) {
  const char* source = std::getenv("TARNWICK_SOURCE_DIR");
  if (source == nullptr || *source == '\0') {
    throw std::runtime_error("TARNWICK_SOURCE_DIR is not set; run the test via ctest");
  }
  std::vector<Seed> seeds;
  for (const auto& entry :
       std::filesystem::directory_iterator(std::filesystem::path(source) / relative)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    if (!in) throw std::runtime_error("cannot read the seed " + entry.path().string());
    seeds.push_back({entry.path().filename().string(),
                     std::string(std::istreambuf_iterator<char>(in), {})});
  }
  std::sort(seeds.begin(), seeds.end(),
            [](const Seed& a, const Seed& b) { return a.name < b.name; });
  return seeds;
}

}  // namespace Testing
