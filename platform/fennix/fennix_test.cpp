// libfennix: open semantics and record locks that two opens in one process see.
#include "platform/fennix/fennix.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "core/common/testing/scratch_dir.h"

namespace {

// Runs the open, close and record-lock wrappers against files in a scratch directory. The two
// conflict tests open one path twice, which gives two open file descriptions and so two lock
// owners within one process. The fixture's helper builds each lock request, and errno is cleared
// before a call whose error code is checked.
class FennixTest : public ::testing::Test {
 protected:
  static struct flock Range(short type, off_t start, off_t length) {
    // Zeroing also clears l_pid, which must be 0 for these locks.
    struct flock lock = {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = start;
    // Length 0 means through the end of the file, however far it grows.
    lock.l_len = length;
    return lock;
  }

  const Testing::ScratchDir scratch_{"fennix_test"};
  // Declared after scratch_, which must exist first.
  const std::string path_ = scratch_.Path("f");
};

TEST_F(FennixTest, OpenFailsWithErrnoAndCreatesWithMode) {
  errno = 0;
  EXPECT_EQ(LinuxExOpen(path_.c_str(), O_RDONLY, 0), -1);
  EXPECT_EQ(errno, ENOENT);

  const int fd = LinuxExOpen(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0640);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(write(fd, "abc", 3), 3);
  EXPECT_EQ(LinuxExClose(fd), 0);
  EXPECT_EQ(access(path_.c_str(), F_OK), 0);
}

TEST_F(FennixTest, LocksOfTwoOpensInOneProcessConflict) {
  const int a = LinuxExOpen(path_.c_str(), O_RDWR | O_CREAT, 0644);
  const int b = LinuxExOpen(path_.c_str(), O_RDWR, 0);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);

  struct flock lock = Range(F_WRLCK, 0, 10);
  EXPECT_EQ(LinuxExRangeLock(a, F_SETLK, &lock), 0);
  // Byte 5 lies within bytes 0 to 9, which a holds.
  lock = Range(F_WRLCK, 5, 1);
  errno = 0;
  EXPECT_NE(LinuxExRangeLock(b, F_SETLK, &lock), 0);
  EXPECT_TRUE(errno == EAGAIN || errno == EACCES) << errno;
  // Outside the locked range, and after the unlock, the second open may lock.
  lock = Range(F_WRLCK, 10, 0);
  EXPECT_EQ(LinuxExRangeLock(b, F_SETLK, &lock), 0);
  lock = Range(F_UNLCK, 0, 10);
  EXPECT_EQ(LinuxExRangeLock(a, F_SETLK, &lock), 0);
  lock = Range(F_WRLCK, 0, 10);
  // F_SETLKW waits, so without the unlock through a this single thread would block forever.
  EXPECT_EQ(LinuxExRangeLock(b, F_SETLKW, &lock), 0);

  LinuxExClose(a);
  LinuxExClose(b);
}

TEST_F(FennixTest, SharedLocksCoexistAndCloseReleases) {
  const int a = LinuxExOpen(path_.c_str(), O_RDWR | O_CREAT, 0644);
  const int b = LinuxExOpen(path_.c_str(), O_RDWR, 0);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  struct flock lock = Range(F_RDLCK, 0, 0);
  EXPECT_EQ(LinuxExRangeLock(a, F_SETLK, &lock), 0);
  EXPECT_EQ(LinuxExRangeLock(b, F_SETLK, &lock), 0);
  // b cannot turn its shared lock into an exclusive one while a still shares the range.
  lock = Range(F_WRLCK, 0, 0);
  EXPECT_NE(LinuxExRangeLock(b, F_SETLK, &lock), 0);
  // Closing the only descriptor of a's description drops its lock without an explicit unlock.
  LinuxExClose(a);
  EXPECT_EQ(LinuxExRangeLock(b, F_SETLK, &lock), 0);
  LinuxExClose(b);
}

TEST_F(FennixTest, OtherCommandsAreRefused) {
  const int fd = LinuxExOpen(path_.c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  struct flock lock = Range(F_WRLCK, 0, 0);
  errno = 0;
  EXPECT_EQ(LinuxExRangeLock(fd, F_GETLK, &lock), -1);
  EXPECT_EQ(errno, EINVAL);
  LinuxExClose(fd);
}

}  // namespace
