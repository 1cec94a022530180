// The seed corpus of a fuzz target, read so that an ordinary test can replay every seed.
// Header only and free of the system's libraries, so that every test can use it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/common/testing/source_tree.h"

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
  std::vector<Seed> seeds;
  for (const auto& entry : std::filesystem::directory_iterator(SourceTree() / relative)) {
    if (!entry.is_regular_file()) continue;
    seeds.push_back({entry.path().filename().string(), ReadWholeFile(entry.path())});
  }
  std::sort(seeds.begin(), seeds.end(),
            [](const Seed& a, const Seed& b) { return a.name < b.name; });
  return seeds;
}

}  // namespace Testing
