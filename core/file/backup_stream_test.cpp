// The backup writer: which chunks an entry gives under each flag, the bytes of the Unix and
// attribute records, cancellation and failing sinks.
#include "core/file/backup_stream.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "core/file/backup_test_util.h"
#include "core/file/file_test_util.h"
#include "core/file/unix/posix_dir.h"
#include "core/include/file/file_error.h"

namespace {

using backup_test::MemorySink;
using backup_test::ReadU32;
using backup_test::ReadU64;
using backup_test::TestCallback;
using file_test::CauseCode;
using file_test::Code;

// Runs backups of entries in a temporary directory. Backup goes through the directory's control
// request, which adds chunks such as 7 to those of the common writer; tests that want only the
// common chunks call CommonBackupFile directly.
class BackupStreamTest : public file_test::TempDirTest {
 protected:
  // Backs the entry up through the directory's control request, as a caller does.
  Common::Error Backup(const char16_t* name, MemorySink& sink, uint32_t flags = 0,
                       BackupCallback* callback = nullptr) {
    BackupRequest request = {kIoctlBackup, {&sink}, callback, flags, 0, name};
    dir_object_.IOCTL(&request);
    // The outcome is taken from the directory's stored error, which also clears the way for the
    // next request.
    return dir_object_.TakeLastError();
  }
  posix_dir dir_object_{dir_};
};

TEST_F(BackupStreamTest, ChunksOfARegularFileFollowTheFlags) {
  WriteFile("f", "hello");
  struct Case {
    uint32_t flags;
    std::vector<uint8_t> common;  // the chunks of the platform-neutral writer
  };
  // 0x8 leaves only the data, 0x4 leaves only the metadata, and both together leave nothing, which
  // still counts as success.
  const Case cases[] = {{0, {1, 4, 5, 6}}, {0x8, {4}}, {0x4, {1, 5, 6}}, {0xC, {}}};
  for (const Case& c : cases) {
    MemorySink sink;
    BackupRequest request = {kIoctlBackup, {&sink}, nullptr, c.flags, 0, u"f"};
    ASSERT_EQ(Code(CommonBackupFile(dir_object_, u"f", request)), 0u) << c.flags;
    EXPECT_EQ(sink.Types(), c.common) << c.flags;
  }
  MemorySink sink;
  ASSERT_EQ(Code(Backup(u"f", sink)), 0u);
  // At least five, not exactly: an inode flags chunk may follow, depending on the file system.
  ASSERT_GE(sink.chunks.size(), 5u);
  const std::vector<uint8_t> types = sink.Types();
  EXPECT_EQ(std::vector<uint8_t>(types.begin(), types.begin() + 5),
            (std::vector<uint8_t>{1, 4, 5, 6, 7}));
  EXPECT_EQ(sink.Find(4)->Flat(), "hello");
  EXPECT_EQ(sink.Find(1)->Flat(), backup_test::U32(0));

  struct stat status;
  ASSERT_EQ(lstat(Path("f").c_str(), &status), 0);
  const std::string& record = sink.Find(6)->Flat();
  // Five 32-bit fields: size, type, owner, group and mode.
  ASSERT_EQ(record.size(), 20u);
  EXPECT_EQ(ReadU32(record, 0), 20u);
  EXPECT_EQ(ReadU32(record, 4), 0u);
  EXPECT_EQ(ReadU32(record, 8), status.st_uid);
  EXPECT_EQ(ReadU32(record, 12), status.st_gid);
  EXPECT_EQ(ReadU32(record, 16), status.st_mode);
  const std::string& times = sink.Find(5)->Flat();
  ASSERT_EQ(times.size(), 16u);
  // Milliseconds since the epoch: 5 s and 250000000 ns would give 5250.
  EXPECT_EQ(ReadU64(times, 0),
            static_cast<uint64_t>(status.st_mtim.tv_sec) * 1000 + status.st_mtim.tv_nsec / 1000000);
  EXPECT_EQ(ReadU64(times, 8), 0u);  // the iterator knows no creation time
}

// Both files are called "f" but differ in content, so a lookup that lost the "sub/" part would
// show "outer".
TEST_F(BackupStreamTest, ANameInsideASubdirectoryIsReadThere) {
  ASSERT_EQ(mkdir(Path("sub").c_str(), 0755), 0);
  WriteFile("sub/f", "inner");
  WriteFile("f", "outer");
  // Not all file systems take user attributes; the data check runs either way.
  const bool xattrs = setxattr(Path("sub/f").c_str(), "user.where", "in", 2, 0) == 0;
  MemorySink sink;
  ASSERT_EQ(Code(Backup(u"sub/f", sink)), 0u);
  EXPECT_EQ(sink.Find(4)->Flat(), "inner");
  if (xattrs) {
    EXPECT_EQ(sink.Find(7)->Flat(), backup_test::XattrRecord("user.where", "in"));
  }
}

// A null name selects the directory's own entry. It gets no data chunk because nothing is opened,
// and no times chunk because it is a directory.
TEST_F(BackupStreamTest, TheDirectoryItselfGivesAttributesAndAUnixRecordOnly) {
  MemorySink sink;
  BackupRequest request = {kIoctlBackup, {&sink}, nullptr, 0, 0, nullptr};
  ASSERT_EQ(Code(CommonBackupFile(dir_object_, nullptr, request)), 0u);
  EXPECT_EQ(sink.Types(), (std::vector<uint8_t>{1, 6}));
  EXPECT_EQ(sink.Find(1)->Flat(), backup_test::U32(0x10));
  // 128 is the type stored for a directory.
  EXPECT_EQ(ReadU32(sink.Find(6)->Flat(), 4), 128u);
}

TEST_F(BackupStreamTest, LinkRecordsCarryTheTargetAndItsNul) {
  // The target does not exist, so the backup can succeed only by reading the link itself.
  ASSERT_EQ(symlink("ab", Path("l").c_str()), 0);
  MemorySink sink;
  ASSERT_EQ(Code(Backup(u"l", sink)), 0u);
  EXPECT_EQ(sink.Find(4), nullptr);  // a link is never opened
  const std::string& record = sink.Find(6)->Flat();
  // 20 bytes of header, 2 of length, 4 for the two units of "ab" and 2 for the NUL.
  ASSERT_EQ(record.size(), 28u);
  EXPECT_EQ(ReadU32(record, 0), 28u);
  EXPECT_EQ(ReadU32(record, 4), 5u);
  EXPECT_EQ(record.substr(20), backup_test::LinkExtra(u"ab"));
}

// No process holds the other end, so an attempt to open the pipe for reading would hang the test.
TEST_F(BackupStreamTest, AFifoIsNeverOpened) {
  ASSERT_EQ(mkfifo(Path("p").c_str(), 0640), 0);
  MemorySink sink;
  ASSERT_EQ(Code(Backup(u"p", sink)), 0u);  // opening it would block
  EXPECT_EQ(sink.Find(4), nullptr);
  EXPECT_EQ(ReadU32(sink.Find(6)->Flat(), 4), 3u);
  // A pipe has neither device numbers nor a target, so its record is the bare header.
  EXPECT_EQ(sink.Find(6)->Flat().size(), 20u);
}

TEST_F(BackupStreamTest, AttributeRecordsHoldNameNulAndValue) {
  WriteFile("x", "");
  if (setxattr(Path("x").c_str(), "user.a", "1", 1, 0) != 0) GTEST_SKIP() << "no user xattrs";
  ASSERT_EQ(setxattr(Path("x").c_str(), "user.b", "", 0, 0), 0);
  MemorySink sink;
  ASSERT_EQ(Code(Backup(u"x", sink)), 0u);
  const std::string& chunk = sink.Find(7)->Flat();
  const std::string a = backup_test::XattrRecord("user.a", "1");
  const std::string b = backup_test::XattrRecord("user.b", "");
  // The name takes 6 bytes, its NUL 1 and the value 1 or 0, which leaves 10 bytes of fixed fields
  // in both records.
  EXPECT_EQ(a.size(), 18u);
  EXPECT_EQ(b.size(), 17u);
  // The order in which the system lists attributes is not fixed, so both orders are accepted.
  EXPECT_TRUE(chunk == a + b || chunk == b + a) << chunk.size();

  // An entry without attributes still gets its (empty) chunk.
  WriteFile("y", "");
  MemorySink plain;
  ASSERT_EQ(Code(Backup(u"y", plain)), 0u);
  ASSERT_NE(plain.Find(7), nullptr);
  EXPECT_EQ(plain.Find(7)->Flat(), "");
}

TEST_F(BackupStreamTest, InodeFlagsOfAFileAreSaved) {
  WriteFile("f", "x");
  MemorySink sink;
  ASSERT_EQ(Code(Backup(u"f", sink)), 0u);
  const backup_test::Chunk* flags = sink.Find(8);
  // Some file systems have no inode flags; chunk 8 is then absent and there is nothing to check.
  if (!flags) GTEST_SKIP() << "the file system keeps no inode flags here";
  EXPECT_EQ(flags->Flat().size(), 4u);
  EXPECT_NE(ReadU32(flags->Flat(), 0), 0u);
  EXPECT_EQ(sink.Find(10), nullptr);  // the POSIX directory has no mode flags
}

TEST_F(BackupStreamTest, LargeFilesMoveInBlocksWithARunningTotal) {
  std::string data(100000, '\0');
  // The values repeat only every 256 bytes, so a block shifted by less than that would fail the
  // comparison.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  WriteFile("big", data);
  MemorySink sink;
  TestCallback callback;
  ASSERT_EQ(Code(Backup(u"big", sink, 0, &callback)), 0u);
  EXPECT_EQ(sink.Find(4)->Flat(), data);
  // 100000 is 6 * 16384 + 1696, hence six full blocks and a short one. The final empty read
  // reports nothing.
  EXPECT_EQ(callback.progressCalls, 7u);  // 16384-byte blocks
  EXPECT_EQ(callback.lastProgress, data.size());
}

TEST_F(BackupStreamTest, CancellingReportsCanceledInsideTheBackupError) {
  // 50000 bytes need four blocks, and the copy loop asks about cancellation twice for each, so the
  // cancel falls inside the copy.
  WriteFile("big", std::string(50000, 'x'));
  MemorySink sink;
  TestCallback callback;
  callback.cancelAfter = 2;
  const Common::Error error = Backup(u"big", sink, 0, &callback);
  // The outer code is the backup error; the cancellation is found one level down, as its cause.
  EXPECT_EQ(Code(error), kFileErrorBackup);
  EXPECT_EQ(CauseCode(error), kFileErrorCanceled);
  EXPECT_EQ(file_test::ParamNames(error), "path,name,$module");
  const Common::ErrorRecord* record = error.GetRecord();
  ASSERT_NE(record, nullptr);
  // The parameters come back through BackupWide, which reads them out of the record, so `error`
  // must stay alive meanwhile.
  EXPECT_EQ(std::u16string(record->kind->GetWideParam(record, "name")), u"big");
  EXPECT_EQ(std::u16string(record->kind->GetWideParam(record, "path")),
            std::u16string(dir_object_.GetDirPath()));
  EXPECT_EQ(file_test::Message(error), u"Error occurred while backing up.");
}

TEST_F(BackupStreamTest, FailingSinksAndChunksFailTheBackup) {
  WriteFile("f", std::string(40000, 'y'));
  // `refuseAt` counts chunks from 0 in the order 1, 4, 5, 6, 7, so 3 hits the Unix record.
  // SIZE_MAX refuses none and leaves the failure to `chunkLimit`.
  struct Case {
    size_t refuseAt;
    uint64_t chunkLimit;
    unsigned cause;
  };
  // In the last row a first block of 16384 bytes fits into 20000 but a second would make 32768, so
  // the copy fails midway.
  const Case cases[] = {
      {0, UINT64_MAX, kFileErrorWrite},       // no chunk at all
      {1, UINT64_MAX, kFileErrorWrite},       // no data chunk
      {3, UINT64_MAX, kFileErrorWrite},       // no Unix record
      {4, UINT64_MAX, kFileErrorWrite},       // no attribute chunk (after the common writer)
      {SIZE_MAX, 20000, kFileErrorDiskFull},  // a data chunk that fills up
  };
  for (const Case& c : cases) {
    MemorySink sink;
    sink.refuseAt = c.refuseAt;
    sink.chunkLimit = c.chunkLimit;
    const Common::Error error = Backup(u"f", sink);
    EXPECT_NE(Code(error), 0u) << c.refuseAt;
    // The cause is looked for in the whole chain because the failure arrives wrapped in other
    // errors.
    EXPECT_TRUE(Common::ChainHasCode(error, c.cause)) << c.refuseAt;
  }
  // A sink that makes no chunk for the inode flags ends the backup too.
  MemorySink whole;
  // A complete run tells how many chunks this file system gives; the second run then refuses the
  // last of them.
  ASSERT_EQ(Code(Backup(u"f", whole)), 0u);
  if (whole.Find(8)) {
    MemorySink refusing;
    refusing.refuseAt = whole.chunks.size() - 1;
    EXPECT_TRUE(Common::ChainHasCode(Backup(u"f", refusing), kFileErrorWrite));
  }
  // Neither a missing entry nor a missing sink passes as success.
  MemorySink sink;
  EXPECT_TRUE(Common::ChainHasCode(Backup(u"missing", sink), kFileErrorNotFound));
  // The null sink is noticed only by the chunk writer, after the entry has been found and opened.
  BackupRequest request = {kIoctlBackup, {nullptr}, nullptr, 0, 0, u"f"};
  dir_object_.IOCTL(&request);
  EXPECT_TRUE(Common::ChainHasCode(dir_object_.TakeLastError(), kFileErrorWrite));
}

}  // namespace
