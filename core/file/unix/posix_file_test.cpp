// The disk file on real files in a temporary directory: reading, writing, sizes, seeks, locks and
// control requests, with the errors each can store.
#include "core/file/unix/posix_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <memory>
#include <string>

#include "core/file/file_test_util.h"
#include "core/file/unix/posix_dir.h"
#include "core/include/file/ioctl.h"

namespace {

using file_test::CauseCode;
using file_test::Code;
using file_test::Message;
using file_test::Param;
using file_test::PosixErrno;

// Runs the disk file against real files, a directory, a pipe, a device and the running test
// program, and checks the returned counts, the stored errors and the content left on disk. The
// fixture wraps the temporary directory in a posix_dir, and files are opened through such an
// object; a failed open returns null and leaves its error in the directory object, not in a file.
// TakeLastError clears an error so that the next step starts fresh, while GetLastError leaves it
// held and so keeps later operations blocked. Hole punching and sector mapping depend on the file
// system, so their tests accept a refusal.
class PosixFileTest : public file_test::TempDirTest {
 protected:
  void SetUp() override { dir_object_ = std::make_unique<posix_dir>(dir_); }

  // Takes ownership of the raw pointer the directory returns. `access` may be null, which leaves
  // the mode to the default.
  std::unique_ptr<rio_file> Create(const char16_t* name, bool rangeLocks = true,
                                   const uint32_t* access = nullptr) {
    return std::unique_ptr<rio_file>(dir_object_->Create(name, rangeLocks, access));
  }
  std::unique_ptr<rio_file> OpenReadWrite(const char16_t* name, bool rangeLocks = true) {
    return std::unique_ptr<rio_file>(dir_object_->OpenFileReadWrite(name, rangeLocks));
  }
  // Rewinds first because the position may be anywhere, and trims the string to the bytes really
  // read. The position is left behind the last byte read.
  std::string ReadAll(rio_file& file) {
    std::string out(file.GetSize(), '\0');
    file.Rewind();
    uint64_t got = 0;
    file.Read(out.data(), out.size(), &got);
    out.resize(got);
    return out;
  }

  std::unique_ptr<posix_dir> dir_object_;
};

TEST_F(PosixFileTest, WriteReadSizeSeekAndTruncate) {
  auto file = Create(u"f");
  ASSERT_NE(file, nullptr) << file_test::Param(dir_object_->GetLastError(), "path");
  EXPECT_FALSE(dir_object_->Failed());
  file->Write("hello world", 11);
  EXPECT_FALSE(file->Failed());
  EXPECT_EQ(file->GetSize(), 11u);
  EXPECT_EQ(file->SeekCurrent(0), 11u);  // the size did not move the position

  char buffer[16] = {};
  EXPECT_EQ(file->Seek(6), 6u);
  file->Read(buffer, 5);
  EXPECT_EQ(std::string(buffer, 5), "world");
  // Reading five bytes from 6 left the position at 11, so five back is 6 again; one before the end
  // of the 11 bytes is 10.
  EXPECT_EQ(file->SeekCurrent(-5), 6u);
  EXPECT_EQ(file->SeekEnd(-1), 10u);

  // The position stays at 10, now beyond the end; ReadAll works because it rewinds.
  file->Truncate(5);
  file->Flush();
  EXPECT_FALSE(file->Failed());
  EXPECT_EQ(file->GetSize(), 5u);
  EXPECT_EQ(ReadAll(*file), "hello");
  EXPECT_EQ(ReadFile("f"), "hello");

  // A short read at the end stores nothing.
  file->Rewind();
  // Starts at a wrong value, so that the check shows Read itself sets the count.
  uint64_t got = 99;
  file->Read(buffer, sizeof buffer, &got);
  EXPECT_EQ(got, 5u);
  EXPECT_FALSE(file->Failed());
}

TEST_F(PosixFileTest, CreateTruncatesAndTakesTheMode) {
  WriteFile("old", "previous content");
  // A fixed mask makes the resulting modes predictable: 022 takes nothing from 0600 and leaves
  // 0644 of 0666. The mask belongs to the whole process, so it is put back before the first
  // assertion that could leave the test.
  const mode_t previous = umask(022);
  // The second element is the mode, as the check for 0600 below shows.
  const uint32_t access[] = {0, 0600};
  auto truncated = Create(u"old");
  auto withMode = Create(u"new", true, access);
  auto byDefault = Create(u"default");
  umask(previous);
  ASSERT_TRUE(truncated && withMode && byDefault);
  EXPECT_EQ(truncated->GetSize(), 0u);
  struct stat status;
  ASSERT_EQ(stat(Path("new").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(Path("default").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0644u);
}

TEST_F(PosixFileTest, ReadOfNothingAndAfterAFailure) {
  WriteFile("empty", "");
  auto file = OpenReadWrite(u"empty");
  ASSERT_NE(file, nullptr);
  char buffer[4];
  uint64_t got = 7;
  file->Read(buffer, sizeof buffer, &got);
  EXPECT_EQ(got, 0u);
  EXPECT_FALSE(file->Failed());

  WriteFile("data", "abcd");
  file = OpenReadWrite(u"data");
  EXPECT_EQ(file->Seek(-1), 0u);  // a failed seek stores its error; positioning still works
  EXPECT_EQ(Code(file->GetLastError()), kFileErrorSeek);
  EXPECT_EQ(PosixErrno(file->GetLastError()), EINVAL);
  // The held seek error stops this read before it reaches the descriptor, and the count still
  // drops from 7's successor value to 0.
  file->Read(buffer, sizeof buffer, &got);
  EXPECT_EQ(got, 0u);
  // Neither call may touch the file while the error is held; the content check below would show an
  // x or an empty file.
  file->Write("x", 1);
  file->Truncate(0);
  EXPECT_EQ(Code(file->GetLastError()), kFileErrorSeek);
  EXPECT_EQ(ReadFile("data"), "abcd");
  // Clearing the error makes the file usable again. The refused seek never moved the position from
  // 0, so all four bytes are read.
  file->TakeLastError();
  file->Read(buffer, sizeof buffer, &got);
  EXPECT_EQ(got, 4u);
}

TEST_F(PosixFileTest, FailingReadAndTruncateStoreTheirErrors) {
  ASSERT_EQ(mkdir(Path("sub").c_str(), 0755), 0);
  // A directory can be opened for reading, but read on its descriptor fails with EISDIR, which
  // gives a read error that does not depend on hardware.
  std::unique_ptr<ri_file> directory(dir_object_->OpenFile(u"sub", true));
  ASSERT_NE(directory, nullptr);
  char buffer[4];
  uint64_t got = 9;
  directory->Read(buffer, sizeof buffer, &got);
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(Code(directory->GetLastError()), kFileErrorRead);
  EXPECT_EQ(Message(directory->GetLastError()), u"Error occurred while reading the file.");
  EXPECT_EQ(PosixErrno(directory->GetLastError()), EISDIR);

  WriteFile("f", "abc");
  std::unique_ptr<ro_file> file(dir_object_->OpenFileWrite(u"f", true));
  ASSERT_NE(file, nullptr);
  // The kernel refuses a negative length with EINVAL before it changes anything, so the content
  // survives.
  file->Truncate(-1);
  EXPECT_EQ(Code(file->GetLastError()), kFileErrorWrite);
  EXPECT_EQ(Message(file->GetLastError()), u"Error occurred while writing to the file.");
  EXPECT_EQ(PosixErrno(file->GetLastError()), EINVAL);
  EXPECT_EQ(ReadFile("f"), "abc");
}

TEST_F(PosixFileTest, OpeningAMissingFileStoresNotFoundWithThePath) {
  EXPECT_EQ(dir_object_->OpenFile(u"missing", true), nullptr);
  const Common::Error error = dir_object_->TakeLastError();
  EXPECT_EQ(Code(error), kFileErrorNotFound);
  EXPECT_EQ(Message(error), u"The specified file does not exist.");
  EXPECT_EQ(Param(error, "path"), Path("missing"));
  EXPECT_EQ(PosixErrno(error), ENOENT);
}

TEST_F(PosixFileTest, OpeningARunningProgramForWritingIsDenied) {
  // Root passes every permission check; a busy executable refuses writers all the same.
  char self[4096];
  // readlink writes no terminating zero, so the string is built from the returned length.
  const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(length, 0);
  const std::string path(self, static_cast<size_t>(length));
  posix_dir programDir(path.substr(0, path.rfind('/')));
  const std::string name = path.substr(path.rfind('/') + 1);
  // Widens the name byte by byte, which is right only while the program's name is plain ASCII.
  const std::u16string name16(name.begin(), name.end());
  EXPECT_EQ(programDir.OpenFileWrite(name16.c_str(), true), nullptr);
  const Common::Error error = programDir.TakeLastError();
  EXPECT_EQ(Code(error), kFileErrorAccessDenied);
  EXPECT_EQ(Message(error), u"Access to the file is denied.");
  EXPECT_EQ(Param(error, "path"), path);
  // The kernel's reason stays readable as ETXTBSY beneath the general access-denied code.
  EXPECT_EQ(PosixErrno(error), ETXTBSY);
}

TEST_F(PosixFileTest, SeekFailuresAreErrorsNeverAHugePosition) {
  WriteFile("f", "0123456789");
  auto file = OpenReadWrite(u"f");
  ASSERT_NE(file, nullptr);
  // From the end this asks for 10 - 100 = -90, which lseek refuses. The position is still 0, so
  // the relative seek below asks for -100 and is refused too.
  EXPECT_EQ(file->SeekEnd(-100), 0u);
  EXPECT_EQ(Code(file->TakeLastError()), kFileErrorSeek);
  EXPECT_EQ(file->SeekCurrent(-100), 0u);
  EXPECT_EQ(Code(file->TakeLastError()), kFileErrorSeek);

  // A pipe has no size: GetSize fails instead of answering a position of -1.
  ASSERT_EQ(mkfifo(Path("pipe").c_str(), 0644), 0);
  // On Linux a FIFO opened for both reading and writing does not wait for a peer, so the test
  // cannot hang here.
  auto pipe = OpenReadWrite(u"pipe");
  ASSERT_NE(pipe, nullptr);
  EXPECT_EQ(pipe->GetSize(), 0u);
  EXPECT_EQ(Code(pipe->GetLastError()), kFileErrorSeek);
  EXPECT_EQ(Message(pipe->GetLastError()), u"Error occurred while searching in the file.");
  EXPECT_EQ(PosixErrno(pipe->GetLastError()), ESPIPE);
}

TEST_F(PosixFileTest, SizeBeyondFourGigabytesIsExact) {
  auto file = Create(u"sparse");
  ASSERT_NE(file, nullptr);
  // 5,368,709,123 bytes; cut to 32 bits it would read 1,073,741,827. Growing by Truncate writes no
  // data, so the test needs hardly any disk space.
  const uint64_t size = (uint64_t{5} << 30) + 3;
  file->Truncate(static_cast<int64_t>(size));
  ASSERT_FALSE(file->Failed());
  EXPECT_EQ(file->GetSize(), size);
}

TEST_F(PosixFileTest, RunningOutOfSpaceOnlyShortensTheCount) {
  posix_dir dev("/dev");
  // Linux answers writes to /dev/full with ENOSPC, so a full disk can be tested without filling
  // one.
  std::unique_ptr<ro_file> full(dev.OpenFileWrite(u"full", true));
  ASSERT_NE(full, nullptr);
  uint64_t written = 9;
  full->Write("abc", 3, &written);
  EXPECT_EQ(written, 0u);
  EXPECT_FALSE(full->Failed());
  // The two-argument form has no count to hand back, so here the short write becomes a stored
  // error.
  full->Write("abc", 3);
  EXPECT_EQ(Code(full->GetLastError()), kFileErrorDiskFull);
  EXPECT_EQ(Message(full->GetLastError()), u"The disk is full.");
}

TEST_F(PosixFileTest, WritingPastTheFileSizeLimitFailsInsteadOfKillingTheProcess) {
  auto file = Create(u"limited");
  ASSERT_NE(file, nullptr);
  struct sigaction action;
  // A null new action only queries the handler. By default SIGXFSZ ends the process; ignored, it
  // lets write fail with EFBIG instead.
  ASSERT_EQ(sigaction(SIGXFSZ, nullptr, &action), 0);
  EXPECT_EQ(action.sa_handler, SIG_IGN);

  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  struct rlimit limited = saved;
  // Only the soft limit is lowered, since an unprivileged process may raise it again up to the
  // hard limit.
  limited.rlim_cur = 10;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
  uint64_t written = 0;
  file->Write("0123456789abcdefghij", 20, &written);
  // Restored before the results are checked, so that output written to a file by a failing check
  // is not cut off as well.
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
  EXPECT_EQ(written, 10u);
  EXPECT_FALSE(file->Failed());
}

TEST_F(PosixFileTest, RangeLocksOfTwoOpensConflict) {
  WriteFile("f", "0123456789");
  // Both opens are in one process, so the conflicts below show that a lock belongs to the open
  // file and not to the process.
  auto a = OpenReadWrite(u"f");
  auto b = OpenReadWrite(u"f");
  ASSERT_TRUE(a && b);
  a->LockExclusive(0, 10, false);
  EXPECT_FALSE(a->Failed());

  // Byte 5 lies inside the locked bytes 0 to 9, so even one shared byte is refused.
  b->LockShared(5, 1, false);
  Common::Error error = b->TakeLastError();
  EXPECT_EQ(Code(error), kFileErrorLock);
  EXPECT_EQ(Message(error), u"Failed to lock the file.");
  // POSIX allows either errno for a conflicting lock that is not waited for.
  EXPECT_TRUE(PosixErrno(error) == EAGAIN || PosixErrno(error) == EACCES);
  b->LockExclusive(5, 1, false);
  EXPECT_EQ(Code(b->TakeLastError()), kFileErrorLock);

  b->LockExclusive(10, 0, false);  // from 10 to the end is free
  EXPECT_FALSE(b->Failed());
  a->Unlock(0, 10);
  EXPECT_FALSE(a->Failed());
  // With waiting on, a range still held by `a` would block this single thread for good, so
  // returning at all proves that the unlock worked.
  b->LockShared(0, 10, true);
  EXPECT_FALSE(b->Failed());
}

TEST_F(PosixFileTest, WholeFileLockAtOpenRefusesWithoutTruncating) {
  WriteFile("f", "keep me");
  auto holder = OpenReadWrite(u"f");
  ASSERT_NE(holder, nullptr);
  // Start 0 and length 0 cover the whole file, so this range lock meets the whole-file locks that
  // the opens below ask for.
  holder->LockShared(0, 0, false);
  ASSERT_FALSE(holder->Failed());

  // Readers share the lock; a writer is refused and the file keeps its content.
  std::unique_ptr<ri_file> reader(dir_object_->OpenFile(u"f", false));
  EXPECT_NE(reader, nullptr);
  EXPECT_EQ(Create(u"f", false), nullptr);
  const Common::Error error = dir_object_->TakeLastError();
  EXPECT_EQ(Code(error), kFileErrorAccessDenied);
  EXPECT_EQ(Message(error), u"Access to the file is denied.");
  // The lock failure is kept as the cause of the access error, which tells a busy file from
  // missing permissions.
  EXPECT_EQ(CauseCode(error), kFileErrorLock);
  EXPECT_EQ(ReadFile("f"), "keep me");

  // Both shared locks have to go before the exclusive one can be had; deleting the objects closes
  // their descriptors and frees them.
  holder.reset();
  reader.reset();
  auto locked = Create(u"f", false);
  ASSERT_NE(locked, nullptr);
  EXPECT_EQ(locked->GetSize(), 0u);  // truncated once the lock was held
  // With the whole file locked, the range operations do nothing and succeed.
  locked->LockShared(0, 0, false);
  locked->LockExclusive(0, 0, false);
  locked->Unlock(0, 0);
  EXPECT_FALSE(locked->Failed());
  auto other = OpenReadWrite(u"f");
  ASSERT_NE(other, nullptr);
  // A file opened with range locks still collides with the whole-file lock `locked` holds from its
  // open.
  other->LockShared(0, 0, false);
  EXPECT_EQ(Code(other->GetLastError()), kFileErrorLock);
}

TEST_F(PosixFileTest, ControlRequests) {
  auto file = Create(u"f");
  ASSERT_NE(file, nullptr);
  file->Write("abcd", 4);

  // S F T M sets both times; milliseconds keep their remainder.
  IoctlFileTimesRequest times = {kIoctlSetFileTimes, 1'600'000'000'123, 0, 1'500'000'000'456};
  file->IOCTL(&times);
  EXPECT_FALSE(file->Failed());
  struct stat status;
  ASSERT_EQ(stat(Path("f").c_str(), &status), 0);
  // The block holds the modification time before the access time, the reverse of the order futimes
  // takes.
  EXPECT_EQ(status.st_mtim.tv_sec, 1'600'000'000);
  EXPECT_EQ(status.st_mtim.tv_nsec / 1'000'000, 123);
  EXPECT_EQ(status.st_atim.tv_sec, 1'500'000'000);
  // A time before 1970 is the two's complement of its count, and its milliseconds count forwards.
  times = {kIoctlSetFileTimes, static_cast<uint64_t>(int64_t{-315'619'199'750}), 0,
           static_cast<uint64_t>(int64_t{-1})};
  file->IOCTL(&times);
  EXPECT_FALSE(file->Failed());
  ASSERT_EQ(stat(Path("f").c_str(), &status), 0);
  // -315,619,199,750 ms is 250 ms after second -315,619,200; rounding towards zero would give the
  // second above and a negative rest.
  EXPECT_EQ(status.st_mtim.tv_sec, -315'619'200);
  EXPECT_EQ(status.st_mtim.tv_nsec, 250'000'000);
  EXPECT_EQ(status.st_atim.tv_sec, -1);
  EXPECT_EQ(status.st_atim.tv_nsec, 999'000'000);

  // S A M I: later writes go to the end wherever the position is.
  IoctlAppendRequest append = {kIoctlAppendMode};
  file->IOCTL(&append);
  file->Seek(0);
  // Without append mode this would overwrite the start and leave "efcd".
  file->Write("ef", 2);
  EXPECT_EQ(ReadFile("f"), "abcdef");

  // U I O C reports the raw result and errno and stores nothing.
  IoctlRawRequest raw = {kIoctlRaw, 0, 0, 0, 0};
  // Request 0 is no command a regular file knows, so the kernel answers ENOTTY.
  file->IOCTL(&raw);
  EXPECT_EQ(raw.result, -1);
  EXPECT_EQ(raw.error, ENOTTY);
  EXPECT_FALSE(file->Failed());

  // S D A T frees a range and keeps the size.
  IoctlPunchHoleRequest hole = {kIoctlPunchHole, 0, 4};
  file->IOCTL(&hole);
  // A file system may lack hole punching. Where it works, the first four bytes read as zeros and
  // "ef" stays at offset 4.
  if (!file->Failed()) {
    EXPECT_EQ(ReadFile("f"), std::string(4, '\0') + "ef");
  } else {
    EXPECT_EQ(Code(file->TakeLastError()), kFileErrorWrite);
  }

  // An unknown code is refused, unless a failure is held already.
  uint64_t unknown = FourCharCode('Z', 'Z', 'Z', 'Z');
  file->IOCTL(&unknown);
  EXPECT_EQ(Code(file->TakeLastError()), kFileErrorNotSupported);
  // Leaves a seek error held, so the next request must return before it even looks at the code.
  file->Seek(-1);
  file->IOCTL(&unknown);
  EXPECT_EQ(Code(file->GetLastError()), kFileErrorSeek);
}

TEST_F(PosixFileTest, PhysicalSectorOfThePosition) {
  auto file = Create(u"f");
  ASSERT_NE(file, nullptr);
  const std::string data(8192, 'x');
  file->Write(data.data(), data.size());
  // A file system may delay choosing blocks until the data is written back, so without the flush
  // there might be no physical block to report.
  file->Flush();
  // Byte 5120 is sector 10. With 4096-byte blocks that is sector 2 of the second block, with 6
  // sectors left.
  file->Seek(4096 + 1024);
  IoctlSectorRequest sector = {kIoctlGetSector, 0, 0, 1};
  file->IOCTL(&sector);
  if (Code(file->GetLastError()) == kFileErrorNotSupported) {
    GTEST_SKIP() << "the file system maps no blocks";
  }
  ASSERT_FALSE(file->Failed());
  struct stat status;
  ASSERT_EQ(stat(Path("f").c_str(), &status), 0);
  const uint64_t sectorsPerBlock = static_cast<uint64_t>(status.st_blksize) / 512;
  EXPECT_EQ(sector.sectorsLeft, sectorsPerBlock - 10 % sectorsPerBlock);
  EXPECT_NE(sector.sector, ~uint64_t{0});
  EXPECT_EQ(sector.flag, 0u);

  // A hole maps to no sector.
  file->Truncate(1 << 20);
  // The last sector of the 1 MiB file lies far behind the 8192 bytes written, in a part that never
  // got a block.
  file->Seek((1 << 20) - 512);
  file->IOCTL(&sector);
  ASSERT_FALSE(file->Failed());
  EXPECT_EQ(sector.sector, ~uint64_t{0});
}

}  // namespace
