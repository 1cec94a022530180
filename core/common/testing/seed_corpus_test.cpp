// The source tree readers: a file and a seed corpus read whole, seeds in name order, and the
// refusals.
#include "core/common/testing/seed_corpus.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/common/testing/scratch_dir.h"
#include "core/common/testing/source_tree.h"

namespace Testing {
namespace {

// Points TARNWICK_SOURCE_DIR elsewhere for one test and puts it back, failing or not.
class SourceDirOverride {
 public:
  explicit SourceDirOverride(const char* value) {
    // Copied into a string, since the setenv below may invalidate getenv's pointer. An empty
    // optional records that the variable was unset, which the destructor must tell apart from an
    // empty value.
    if (const char* saved = getenv("TARNWICK_SOURCE_DIR")) previous_ = saved;
    if (value) {
      setenv("TARNWICK_SOURCE_DIR", value, 1);
    } else {
      unsetenv("TARNWICK_SOURCE_DIR");
    }
  }
  ~SourceDirOverride() {
    if (previous_) {
      setenv("TARNWICK_SOURCE_DIR", previous_->c_str(), 1);
    } else {
      unsetenv("TARNWICK_SOURCE_DIR");
    }
  }
  SourceDirOverride(const SourceDirOverride&) = delete;
  SourceDirOverride& operator=(const SourceDirOverride&) = delete;

 private:
  std::optional<std::string> previous_;
};

TEST(SeedCorpusTest, ReadsEverySeedWholeInNameOrder) {
  const ScratchDir dir("seed_corpus_test");
  std::filesystem::create_directory(dir.Path("corpus"));
  // Written before "a", so that creation order differs from name order. The length 2 keeps the
  // leading NUL.
  dir.Write("corpus/b", std::string("\0\xff", 2));
  dir.Write("corpus/a", "first");
  dir.Write("corpus/c", "");
  // Declared after `dir` and so destroyed before it: the variable is put back while the folder it
  // names still exists.
  const SourceDirOverride source(dir.Root().c_str());
  const std::vector<Seed> seeds = ReadSeedCorpus("corpus");
  ASSERT_EQ(seeds.size(), 3u);
  EXPECT_EQ(seeds[0].name, "a");
  EXPECT_EQ(seeds[0].bytes, "first");
  EXPECT_EQ(seeds[1].name, "b");
  ASSERT_EQ(seeds[1].size(), 2u);
  // data() gives unsigned bytes; through a signed char this one would compare as -1.
  EXPECT_EQ(seeds[1].data()[1], 0xff);
  EXPECT_EQ(seeds[2].size(), 0u);
}

TEST(SeedCorpusTest, ReadsASourceFileWhole) {
  const ScratchDir dir("seed_corpus_test");
  std::filesystem::create_directory(dir.Path("data"));
  // Nine bytes: 3 + NUL + 3 + CR LF. A reader that stopped at the NUL or translated line ends
  // would return fewer.
  const std::string bytes("one\0two\r\n", 9);
  dir.Write("data/golden.txt", bytes);
  const SourceDirOverride source(dir.Root().c_str());
  EXPECT_EQ(SourceTree(), std::filesystem::path(dir.Root()));
  EXPECT_EQ(ReadSourceFile("data/golden.txt"), bytes);
}

TEST(SeedCorpusTest, AnUnsetSourceTreeOrAMissingFileOrFolderThrows) {
  const ScratchDir dir("seed_corpus_test");
  // Null removes the variable and "" sets it empty; SourceTree refuses both. The cast gives both
  // list elements one type, without which the loop's list would not compile.
  for (const char* unset : {static_cast<const char*>(nullptr), ""}) {
    const SourceDirOverride source(unset);
    EXPECT_THROW(SourceTree(), std::runtime_error);
    EXPECT_THROW(ReadSourceFile("data/golden.txt"), std::runtime_error);
    EXPECT_THROW(ReadSeedCorpus("corpus"), std::runtime_error);
  }
  const SourceDirOverride source(dir.Root().c_str());
  EXPECT_THROW(ReadSourceFile("absent.txt"), std::runtime_error);
  // The tree is set here, so the error comes from listing the folder and has the narrower type.
  EXPECT_THROW(ReadSeedCorpus("absent"), std::filesystem::filesystem_error);
}

}  // namespace
}  // namespace Testing
