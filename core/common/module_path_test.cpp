/*
 * Checks path normalization on fixed pairs, then the path of the test program itself, which must
 * be absolute, executable and carry this program's own file name.
 */
#include "core/common/module_path.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace Common {
namespace {

TEST(ModulePathTest, NormalizePath) {
  const struct {
    const char* base;
    const char* path;
    const char* result;
  } cases[] = {
      {"/home/u", "./bin/../bin/app", "/home/u/bin/app"},
      {"/home/u", "/usr//bin/./app", "/usr/bin/app"},
      {"/home/u", "../../../x", "/x"},
      {"/", "..", "/"},
      {"/a", "b/", "/a/b"},
      {"/a", "", "/a"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NormalizePath(c.base, c.path), c.result) << c.base << " + " << c.path;
  }
}

TEST(ModulePathTest, RunningProgram) {
  const std::string path = GetModulePath();
  ASSERT_FALSE(path.empty());
  EXPECT_EQ(path[0], '/');
  EXPECT_EQ(access(path.c_str(), X_OK), 0) << path;
  // Ties the test to the name of its binary: renaming that program means changing this text.
  EXPECT_EQ(GetModuleFileName(), "core_common_test");
  const std::u16string wide = GetModulePathU16();
  // Each byte becomes exactly one UTF-16 unit, even within a multi-byte character.
  EXPECT_EQ(wide.size(), path.size());
}

}  // namespace
}  // namespace Common
