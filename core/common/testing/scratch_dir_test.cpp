// The tests' scratch directory: where it lies, its files, its removal, and what it refuses.
#include "core/common/testing/scratch_dir.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

namespace Testing {
namespace {

namespace fs = std::filesystem;

TEST(ScratchDirTest, HoldsFilesUntilItGoesAndThenLeavesNothing) {
  // Copied out of the scope below because the last check needs the path after the object that
  // owned it is gone.
  std::string root;
  {
    const ScratchDir dir("scratch_dir_test");
    root = dir.Root();
    // fs::equivalent compares the directories themselves, so a TMPDIR with a trailing slash or a
    // symbolic link in it still passes.
    EXPECT_TRUE(fs::equivalent(fs::path(root).parent_path(), fs::temp_directory_path())) << root;
    EXPECT_EQ(fs::path(root).filename().string().rfind("scratch_dir_test.", 0), 0u) << root;
    EXPECT_TRUE(fs::is_directory(root));
    EXPECT_EQ(dir.Path("a/b"), root + "/a/b");

    // The length 4 is given because the text starts with a NUL, at which a plain literal would
    // end. The CR LF pair would show any newline translation.
    const std::string bytes("\x00\xFF\r\n", 4);
    EXPECT_EQ(dir.Write("f", bytes), dir.Path("f"));
    EXPECT_EQ(dir.Read("f"), bytes);
    dir.Write("f", "x");  // replaces, never appends
    EXPECT_EQ(dir.Read("f"), "x");

    // Write makes no folders, so the subfolders must exist first.
    fs::create_directories(dir.Path("sub/deeper"));
    dir.Write("sub/deeper/g", "");
    EXPECT_EQ(dir.Read("sub/deeper/g"), "");
  }
  EXPECT_FALSE(fs::exists(root));
}

TEST(ScratchDirTest, FilesItCannotWriteOrReadAndAMissingTemporaryFolderThrow) {
  const ScratchDir dir("scratch_dir_test");
  EXPECT_THROW(dir.Write("missing/f", "x"), std::runtime_error);
  EXPECT_FALSE(fs::exists(dir.Path("missing")));
  EXPECT_THROW(dir.Read("absent"), std::runtime_error);

  const char* saved = getenv("TMPDIR");
  // A copy, because setenv may invalidate the pointer that getenv returned.
  const std::optional<std::string> previous =
      saved ? std::optional<std::string>(saved) : std::nullopt;
  // "gone" is never created, so temp_directory_path() throws its filesystem_error, which is a
  // std::system_error.
  setenv("TMPDIR", dir.Path("gone").c_str(), 1);
  EXPECT_THROW(ScratchDir("scratch_dir_test"), std::system_error);
  if (previous) {
    setenv("TMPDIR", previous->c_str(), 1);
  } else {
    unsetenv("TMPDIR");
  }
}

}  // namespace
}  // namespace Testing
