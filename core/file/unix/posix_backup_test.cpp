// Backup and restore through the POSIX directory: round trips of every entry kind with their
// metadata, the restore's own rules, and hostile streams that must leave nothing behind.
#include "core/file/unix/posix_backup.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/common/testing/seed_corpus.h"
#include "core/file/backup_test_util.h"
#include "core/file/file_test_util.h"
#include "core/file/fuzz/restore_input.h"
#include "core/file/restore_stream.h"
#include "core/file/unix/posix_dir.h"
#include "core/include/file/file_error.h"

namespace {

using namespace std::string_literals;
using backup_test::Chunk;
using backup_test::LinkExtra;
using backup_test::MemorySink;
using backup_test::MemorySource;
using backup_test::Stream;
using backup_test::TestCallback;
using backup_test::U32;
using backup_test::U64;
using backup_test::UnixRecord;
using backup_test::WinntHeader;
using backup_test::XattrRecord;
using file_test::CauseCode;
using file_test::Code;
using file_test::PosixErrno;

// Serves as both the uid and the gid a child takes on in AsNobody, and as the expected owner of
// what such a child makes when the tests themselves run as root.
constexpr uid_t kNobody = 65534;
// Owner and group differ from each other, from root and from kNobody, so a swapped pair or an
// owner left at the restoring process shows up in a comparison.
constexpr uint32_t kOwner = 1234;
constexpr uint32_t kGroup = 5678;
// A code no file error has: what a child reports when its own checks failed.
constexpr unsigned kChildCheckFailed = 0xC0DE;

// 1960-01-01 00:00:00.250 UTC and half a second before 1970, in milliseconds.
constexpr int64_t k1960 = -315'619'199'750;
constexpr int64_t kJustBefore1970 = -500;

// Goes by the effective uid. Tests use it to widen their checks under root to devices, foreign
// owners and trusted attributes, and otherwise work with the caller's own ids.
bool IsRoot() { return geteuid() == 0; }

// What stat and getfattr tell of an entry.
struct Entry {
  // Stays false when lstat fails; the other fields then keep their zero values, so look at this
  // one before reading anything into them.
  bool exists = false;
  mode_t mode = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  off_t size = 0;
  // In milliseconds because that is the unit of the stream's times; anything finer is cut off, so
  // a round trip can be compared exactly.
  int64_t mtimeMs = 0;
  // Tells a file left alone from one replaced by an equal copy: a file renamed over the name
  // brings another inode number.
  ino_t ino = 0;
  dev_t rdev = 0;
  // Counted in units of 512 bytes whatever the block size of the file system, so 2048 stands for
  // one megabyte of allocated space.
  blkcnt_t blocks = 0;
  std::string link;
  std::map<std::string, std::string> xattrs;
};

// Built from the calls that do not follow links (lstat, llistxattr, lgetxattr), so a symbolic link
// is described itself and a dangling one still counts as existing.
Entry Snap(const std::string& path) {
  Entry entry;
  struct stat status;
  if (lstat(path.c_str(), &status) != 0) return entry;
  entry.exists = true;
  entry.mode = status.st_mode;
  entry.uid = status.st_uid;
  entry.gid = status.st_gid;
  entry.size = status.st_size;
  // tv_nsec counts forwards even before 1970: a time of -500 ms is stored as -1 s and 500000000
  // ns, and the sum -1000 + 500 gives -500 again.
  entry.mtimeMs = status.st_mtim.tv_sec * 1000 + status.st_mtim.tv_nsec / 1000000;
  entry.ino = status.st_ino;
  entry.rdev = status.st_rdev;
  entry.blocks = status.st_blocks;
  if (S_ISLNK(status.st_mode)) {
    char target[4096];
    // readlink writes no terminating NUL, so the target is taken by the returned length.
    const ssize_t n = readlink(path.c_str(), target, sizeof target);
    if (n > 0) entry.link.assign(target, static_cast<size_t>(n));
  }
  char names[4096];
  // The names come back to back, each ended by a NUL: for "user.k" and "user.empty" the offsets
  // are 0 and 7, and the size 18 ends the loop. A failing call returns -1, so the loop does not
  // run and the map stays empty.
  const ssize_t size = llistxattr(path.c_str(), names, sizeof names);
  for (ssize_t at = 0; at < size; at += static_cast<ssize_t>(strlen(names + at)) + 1) {
    char value[4096];
    // A value that cannot be read, for instance one longer than the buffer, is left out of the map
    // instead of being entered as empty. An attribute that really is empty has length 0 and does
    // get its entry.
    const ssize_t length = lgetxattr(path.c_str(), names + at, value, sizeof value);
    if (length >= 0) entry.xattrs[names + at] = std::string(value, static_cast<size_t>(length));
  }
  return entry;
}

// A set makes two listings comparable whatever order readdir returns. A directory that cannot be
// opened gives the same empty set as one without entries.
std::set<std::string> Listing(const std::string& dir) {
  std::set<std::string> names;
  if (DIR* handle = opendir(dir.c_str())) {
    while (dirent* e = readdir(handle)) {
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.insert(e->d_name);
    }
    closedir(handle);
  }
  return names;
}

void SetTimes(const std::string& path, int64_t ms) {
  // Rounded down: the nanoseconds of a time before 1970 count forwards too.
  const int64_t seconds = ms / 1000 - (ms % 1000 < 0 ? 1 : 0);
  const long nanoseconds = static_cast<long>((ms - seconds * 1000) * 1000000);
  const struct timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
  // Dates a symbolic link itself and not its target. A failed ASSERT in this helper leaves the
  // helper alone; the calling test runs on, already marked as failed.
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// A string parameter of the first record of the chain that has one; empty when none has.
std::string ParamInChain(const Common::Error& error, const char* name) {
  // The walk goes from the outermost record towards the root cause. A restore wraps its failure in
  // a general recovery error, so the path or attribute name may sit further down the chain.
  for (const Common::ErrorRecord* r = error.GetRecord(); r; r = r->cause) {
    if (const char* value = r->kind->GetStringParam(r, name)) return value;
  }
  return "";
}

// A file capability as the kernel stores it: CAP_NET_RAW permitted and effective.
std::string NetRawCapability() {
  vfs_cap_data data = {};
  data.magic_etc = VFS_CAP_REVISION_2 | VFS_CAP_FLAGS_EFFECTIVE;
  // CAP_NET_RAW is number 13, below 32, so its bit belongs in the first of the two 32-bit words;
  // the second word stays zero.
  data.data[0].permitted = 1u << CAP_NET_RAW;
  return std::string(reinterpret_cast<const char*>(&data), XATTR_CAPS_SZ_2);
}

// Reads just a window, so the test can look into a file of more than 4 GiB without loading it. A
// failed open or read gives an empty string, and a window reaching past the end gives only the
// bytes up to the end.
std::string ReadAt(const std::string& path, off_t offset, size_t size) {
  std::string bytes(size, '\0');
  const int fd = open(path.c_str(), O_RDONLY);
  const ssize_t n = fd >= 0 ? pread(fd, bytes.data(), size, offset) : -1;
  if (fd >= 0) close(fd);
  bytes.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return bytes;
}

// Each test works with two sibling directories, one to back up from and one to restore into.
// Backup and Restore send a request through the IOCTL of a fresh posix_dir and then take the error
// from that directory, so no error carries over from one call to the next.
class PosixBackupTest : public file_test::TempDirTest {
 protected:
  void SetUp() override {
    ASSERT_EQ(mkdir(src_.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(dst_.c_str(), 0777), 0);
    // The mode given to mkdir is cut down by the umask; chmod is not. Without the full 0777 a
    // child running as kNobody could not create entries here when root owns the directory.
    ASSERT_EQ(chmod(dst_.c_str(), 0777), 0);
    // Children that drop their privileges must reach the scratch directory.
    ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  }

  // The outcome is what TakeLastError hands over after the IOCTL; the chunks written are left in
  // the caller's `sink` for inspection or for a later restore.
  static Common::Error Backup(const std::string& dir, const char16_t* name, MemorySink& sink,
                              uint32_t flags = 0) {
    posix_dir directory(dir);
    BackupRequest request = {kIoctlBackup, {&sink}, nullptr, flags, 0, name};
    directory.IOCTL(&request);
    return directory.TakeLastError();
  }

  static Common::Error Restore(const std::string& dir, const char16_t* name, MemorySource& source,
                               BackupCallback* callback = nullptr, uint32_t flags = 0) {
    posix_dir directory(dir);
    BackupRequest request = {kIoctlRestore, {nullptr}, callback, flags, 0, name};
    // The request's stream was initialised through its first member, the sink of a backup; a
    // restore sets the `source` member instead.
    request.stream.source = &source;
    directory.IOCTL(&request);
    return directory.TakeLastError();
  }
  // Takes the stream by value and moves it into its own source, so a test can restore the same
  // stream several times and still own it. The target is the test's destination directory.
  Common::Error Restore(const char16_t* name, Stream stream, BackupCallback* callback = nullptr,
                        uint32_t flags = 0) {
    MemorySource source(std::move(stream));
    return Restore(dst_, name, source, callback, flags);
  }

  // Backs `name` of the source directory up and restores it into the destination.
  Common::Error RoundTrip(const std::string& name) {
    MemorySink sink;
    // Widens the name character by character, which is correct for the plain ASCII names used here
    // and for nothing else.
    const std::u16string wide(name.begin(), name.end());
    Common::Error error = Backup(src_, wide.c_str(), sink);
    // A failed backup comes back as it is and nothing is restored, so the caller sees the first
    // error of the pair.
    if (Code(error) != 0) return error;
    MemorySource source(std::move(sink.chunks));
    return Restore(dst_, wide.c_str(), source);
  }

  // Runs `body` in a child process that has given up root (when it had it; then its groups are
  // `groups`), and returns what it wrote through Report (an error code and its cause). The child
  // ends itself after 30 seconds.
  std::pair<unsigned, unsigned> AsNobody(const std::function<Common::Error()>& body,
                                         bool dropRoot = true,
                                         const std::vector<gid_t>& groups = {}) {
    // The pipe carries two numbers and nothing more. What the body changes in captured variables,
    // and any EXPECT that fails in it, stays in the child; a body that checks something itself
    // must therefore report it as a special error code. Its changes to the file system are visible
    // to the parent.
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    const pid_t pid = fork();
    if (pid == 0) {
      close(fds[0]);
      alarm(30);
      // The order matters: groups first, then the gid, the uid last, because after setuid the
      // process no longer has the privilege to change its groups. A child that could not drop
      // everything exits with 3 instead of running the body with too many rights.
      if (dropRoot && IsRoot() &&
          (setgroups(groups.size(), groups.data()) != 0 || setgid(kNobody) != 0 ||
           setuid(kNobody) != 0)) {
        _exit(3);
      }
      const Common::Error error = body();
      const unsigned result[2] = {Code(error), CauseCode(error)};
      // _exit skips destructors of the surrounding test, exit handlers and the flushing of
      // inherited output buffers, all of which belong to the parent. Exit code 4 means that the
      // report could not be written.
      _exit(write(fds[1], result, sizeof result) == sizeof result ? 0 : 4);
    }
    // The parent must give up its own write end before reading: if the child dies without a
    // report, read then returns 0, whereas with that end still open it would wait forever.
    close(fds[1]);
    // Stays in place when no report arrives, so the returned pair matches neither success nor an
    // expected error code.
    unsigned result[2] = {~0u, ~0u};
    const ssize_t got = read(fds[0], result, sizeof result);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_EQ(got, static_cast<ssize_t>(sizeof result));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    return {result[0], result[1]};
  }

  const std::string src_ = Path("src");
  const std::string dst_ = Path("dst");
};

// A stream of a regular file as the backup writes it.
Stream FileStream(const std::string& data, uint32_t mode = 0100644, uint32_t owner = 0xFFFFFFFF,
                  uint32_t group = 0xFFFFFFFF) {
  // Tests count on these positions: 0 is the attributes chunk, 1 the data, 2 the times, 3 the Unix
  // record. The times chunk holds the modification time followed by a creation time of 0. The
  // default owner and group of 0xFFFFFFFF mean that none was given.
  return {Chunk(1, U32(0)), Chunk(4, data), Chunk(5, U64(1600000000123) + U64(0)),
          Chunk(6, UnixRecord(0, mode, "", owner, group))};
}

// Prepares one entry of each kind, gives all of them the same owner and date, and only then copies
// them one by one and compares snapshots of both sides. Without root the entries keep the caller's
// ids, and devices and trusted attributes are left out.
TEST_F(PosixBackupTest, RoundTripsKeepKindDataTimesPermissionsOwnerAndAttributes) {
  const bool root = IsRoot();
  const uint32_t owner = root ? kOwner : geteuid();
  const uint32_t group = root ? kGroup : getegid();
  const int64_t mtime = 1500000000456;

  // A sparse file of more than 4 GiB with data at its start, inside, and a hole at its end.
  const std::string file = src_ + "/file";
  {
    const int fd = open(file.c_str(), O_WRONLY | O_CREAT, 0640);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, "head", 4, 0), 4);
    ASSERT_EQ(pwrite(fd, "middle", 6, off_t{1} << 30), 6);
    // The length exceeds 32 bits and ends 3 bytes past a multiple of 4096, so a size cut to 32
    // bits or rounded to whole pages would be noticed. Nothing is written at the end, so the last
    // stretch is a hole.
    ASSERT_EQ(ftruncate(fd, (off_t{4} << 30) + 4099), 0);
    close(fd);
  }
  // The mode passed to open went through the umask; this sets exactly the bits compared later. The
  // directory, the FIFO and the socket below get the same treatment.
  ASSERT_EQ(chmod(file.c_str(), 0640), 0);
  // Probes whether the scratch file system takes user attributes. If not, the attribute steps are
  // left out and the later comparison is between attribute lists that lack them.
  const bool xattrs = setxattr(file.c_str(), "user.k", "value", 5, 0) == 0;
  if (xattrs) {
    ASSERT_EQ(setxattr(file.c_str(), "user.empty", "", 0, 0), 0);
    if (root) {
      ASSERT_EQ(setxattr(file.c_str(), "trusted.t", "tv", 2, 0), 0);
    }
  }
  ASSERT_EQ(mkdir((src_ + "/dir").c_str(), 0750), 0);
  ASSERT_EQ(chmod((src_ + "/dir").c_str(), 0750), 0);
  if (xattrs) {
    ASSERT_EQ(setxattr((src_ + "/dir").c_str(), "user.d", "v", 1, 0), 0);
  }
  ASSERT_EQ(mkfifo((src_ + "/fifo").c_str(), 0620), 0);
  ASSERT_EQ(chmod((src_ + "/fifo").c_str(), 0620), 0);
  {
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    const std::string path = src_ + "/sock";
    // sun_path is a small fixed array. The strict comparison leaves room for the NUL that strcpy
    // adds, and a long scratch path fails the test here instead of overrunning the array.
    ASSERT_LT(path.size(), sizeof address.sun_path);
    strcpy(address.sun_path, path.c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // bind has created the entry in the directory, and closing the socket does not remove it, so
    // it is left to be backed up.
    close(fd);
    ASSERT_EQ(chmod(path.c_str(), 0751), 0);
  }
  // The target does not exist, so the link can only come through if its text is copied and never
  // resolved.
  ASSERT_EQ(symlink("../elsewhere/target", (src_ + "/link").c_str()), 0);
  std::vector<std::string> names = {"file", "dir", "fifo", "sock", "link"};
  if (root) {
    ASSERT_EQ(mknod((src_ + "/dev").c_str(), S_IFCHR | 0604, makedev(1, 3)), 0);
    ASSERT_EQ(mknod((src_ + "/blk").c_str(), S_IFBLK | 0600, makedev(7, 200)), 0);
    const std::string setuid = src_ + "/setuid";
    WriteFile("src/setuid", "#!/bin/sh\n");
    ASSERT_EQ(lchown(setuid.c_str(), kOwner, kGroup), 0);
    ASSERT_EQ(chmod(setuid.c_str(), 06755), 0);
    names.insert(names.end(), {"dev", "blk", "setuid"});
  }
  for (const std::string& name : names) {
    ASSERT_EQ(lchown((src_ + "/" + name).c_str(), owner, group), 0) << name;
    // The date is set after the contents are written, since writing would move the modification
    // time again.
    SetTimes(src_ + "/" + name, mtime);
  }

  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    ASSERT_EQ(Code(RoundTrip(name)), 0u);
    const Entry before = Snap(src_ + "/" + name);
    const Entry after = Snap(dst_ + "/" + name);
    ASSERT_TRUE(after.exists);
    EXPECT_EQ(after.mode, before.mode);
    EXPECT_EQ(after.uid, before.uid);
    EXPECT_EQ(after.gid, before.gid);
    EXPECT_EQ(after.rdev, before.rdev);
    EXPECT_EQ(after.link, before.link);
    if (!S_ISDIR(before.mode)) {
      EXPECT_EQ(after.mtimeMs, mtime);  // directories carry no times in the stream
    }
    if (S_ISREG(before.mode)) {
      EXPECT_EQ(after.size, before.size);
      EXPECT_EQ(after.xattrs, before.xattrs);
    } else {
      EXPECT_TRUE(after.xattrs.empty());  // only regular files take attributes back
    }
  }
  const std::string restored = dst_ + "/file";
  EXPECT_EQ(ReadAt(restored, 0, 6), std::string("head\0\0", 6));
  // The window starts two bytes before the data at 1 GiB: two zeros of the hole, the six letters,
  // then two zeros behind them.
  EXPECT_EQ(ReadAt(restored, (off_t{1} << 30) - 2, 10), std::string("\0\0middle\0\0", 10));
  // Asks for 20 bytes at 4 GiB + 4090, but the file ends at 4 GiB + 4099, so exactly 9 zeros come
  // back. This checks the size and the last hole at once.
  EXPECT_EQ(ReadAt(restored, (off_t{4} << 30) + 4090, 20), std::string(9, '\0'));
  // The holes stayed holes: far less than a megabyte is allocated.
  EXPECT_LT(Snap(restored).blocks, 2048);
}

TEST_F(PosixBackupTest, RestoreRulesOfTheStream) {
  // No chunk at all: an empty regular file.
  ASSERT_EQ(Code(Restore(u"empty", {})), 0u);
  EXPECT_TRUE(S_ISREG(Snap(dst_ + "/empty").mode));
  EXPECT_EQ(Snap(dst_ + "/empty").size, 0);

  // Only a FIFO record: a FIFO.
  ASSERT_EQ(Code(Restore(u"fifo", {Chunk(6, UnixRecord(3, 010640))})), 0u);
  EXPECT_EQ(Snap(dst_ + "/fifo").mode, static_cast<mode_t>(010640));

  // A directory at once, also into one that exists already; data for it is skipped.
  ASSERT_EQ(mkdir((dst_ + "/old").c_str(), 0700), 0);
  WriteFile("dst/old/keep", "k");
  for (const char16_t* name : {u"new", u"old"}) {
    ASSERT_EQ(Code(Restore(name, {Chunk(1, U32(0x10)), Chunk(4, "ignored"),
                                  Chunk(6, UnixRecord(128, 040751))})),
              0u);
  }
  EXPECT_EQ(Snap(dst_ + "/new").mode, static_cast<mode_t>(040751));
  EXPECT_EQ(Snap(dst_ + "/old").mode, static_cast<mode_t>(040751));
  // Restoring onto an existing directory changes its mode from 0700 to 0751 but must not touch
  // what is inside.
  EXPECT_TRUE(Snap(dst_ + "/old/keep").exists);

  // A regular file there is replaced.
  WriteFile("dst/replaced", "old contents");
  ASSERT_EQ(Code(Restore(u"replaced", FileStream("new"))), 0u);
  EXPECT_EQ(ReadFile("dst/replaced"), "new");

  // Times: ignored with the flag; a modification time of 0 takes the creation time.
  ASSERT_EQ(
      Code(Restore(u"t1", {Chunk(5, U64(1000000000000) + U64(0))}, nullptr, kRestoreIgnoreTimes)),
      0u);
  EXPECT_NE(Snap(dst_ + "/t1").mtimeMs, 1000000000000);
  ASSERT_EQ(Code(Restore(u"t2", {Chunk(5, U64(0) + U64(1200000000789))})), 0u);
  struct stat status;
  ASSERT_EQ(lstat((dst_ + "/t2").c_str(), &status), 0);
  EXPECT_EQ(Snap(dst_ + "/t2").mtimeMs, 1200000000789);
  // The access time takes the creation time as well: 1200000000789 ms are 1200000000 whole
  // seconds.
  EXPECT_EQ(status.st_atim.tv_sec, 1200000000);

  // Windows streams: data, then a sparse block that only sets the size.
  const std::string winnt = WinntHeader(1, 10) + "0123456789" + WinntHeader(9, 8) + U64(4096) +
                            WinntHeader(5, 3, 2) + "nm" + "abc";  // an unknown stream is skipped
  ASSERT_EQ(Code(Restore(u"w", {Chunk(2, winnt)})), 0u);
  // The length 8 of the sparse block covers just its own 64-bit offset, so no data follows and the
  // offset 4096 becomes the file size: 10 bytes of data and 4086 zeros.
  EXPECT_EQ(Snap(dst_ + "/w").size, 4096);
  EXPECT_EQ(ReadFile("dst/w"), "0123456789" + std::string(4086, '\0'));
  // Here the length is 10: 8 bytes of offset and 2 of data. "abc" fills positions 0 to 2, the gap
  // up to 100 reads as 97 zeros, and "xy" ends the file at 102 bytes.
  const std::string sparse = WinntHeader(1, 3) + "abc" + WinntHeader(9, 8 + 2) + U64(100) + "xy";
  ASSERT_EQ(Code(Restore(u"w2", {Chunk(2, sparse)})), 0u);
  EXPECT_EQ(ReadFile("dst/w2"), "abc" + std::string(97, '\0') + "xy");

  // Mode without set-id bits when the owner was not given.
  ASSERT_EQ(Code(Restore(u"noowner", FileStream("x", 0106755))), 0u);
  EXPECT_EQ(Snap(dst_ + "/noowner").mode, static_cast<mode_t>(0100755));
}

TEST_F(PosixBackupTest, CallbackSeesProgressAndMayCancel) {
  const std::string data(40000, 'd');
  TestCallback callback;
  ASSERT_EQ(Code(Restore(u"f", FileStream(data), &callback)), 0u);
  // Progress counts the bytes of file data, not the bytes of the whole stream: the attributes,
  // times and Unix record add nothing to the sum.
  EXPECT_EQ(callback.progressSum, data.size());
  EXPECT_EQ(ReadFile("dst/f"), data);

  for (uint64_t after : {0u, 1u, 3u}) {
    TestCallback cancelling;
    cancelling.cancelAfter = after;
    // No entry of this name exists beforehand, so after a cancelled restore there must be none
    // either, and the next round starts under the same conditions.
    const Common::Error error = Restore(u"c", FileStream(data), &cancelling);
    EXPECT_EQ(Code(error), kFileErrorRecovery) << after;
    EXPECT_EQ(CauseCode(error), kFileErrorCanceled) << after;
    EXPECT_FALSE(Snap(dst_ + "/c").exists) << after;
  }
}

// Every stream here is refused, and the destination holds exactly what it held before.
TEST_F(PosixBackupTest, HostileStreamsAreRefusedAndLeaveNothingBehind) {
  const std::string big(50000, 'b');
  struct Case {
    const char* what;
    Stream stream;
    unsigned code;
    const char16_t* name = u"victim";
    // Index of the chunk at which the container breaks off. With 2, the attributes and the data of
    // a FileStream have been read and its times are missing; with 0 nothing is read at all.
    // SIZE_MAX leaves the container whole.
    size_t damagedAt = SIZE_MAX;
    // Index of the chunk whose contents stop being readable; 1 is the data of a FileStream.
    // SIZE_MAX switches this off.
    size_t failChunk = SIZE_MAX;
  };
  // Several cases are one number away from valid input. A device needs two 32-bit numbers and gets
  // one; a sparse block needs 8 bytes for its offset and declares 4; a block at offset 5 follows
  // 10 bytes already written; and a length of UINT64_MAX overflows once any position is added to
  // it.
  std::vector<Case> cases = {
      {"container cut after the data", FileStream(big), kFileErrorEndOfFile, u"victim", 2},
      {"container cut before anything", FileStream(big), kFileErrorEndOfFile, u"victim", 0},
      {"data chunk unreadable midway", FileStream(big), kFileErrorRead, u"victim", SIZE_MAX, 1},
      {"Unix record cut short",
       {Chunk(4, "x"), Chunk(6, std::string(10, '\0'))},
       kFileErrorEndOfFile},
      {"times cut short", {Chunk(4, "x"), Chunk(5, U64(5))}, kFileErrorEndOfFile},
      {"attributes cut short", {Chunk(1, "\x10")}, kFileErrorEndOfFile},
      {"record size beyond any record",
       {Chunk(4, "x"), Chunk(6, UnixRecord(0, 0100644, "", 0, 0, 0xFFFFFFFF))},
       kFileErrorCorrupted},
      {"record size below its header",
       {Chunk(6, UnixRecord(3, 010644, "", 0, 0, 12))},
       kFileErrorCorrupted},
      {"device record without its numbers",
       {Chunk(6, UnixRecord(1, 020600, U32(1)))},
       kFileErrorCorrupted},
      {"link record without its target", {Chunk(6, UnixRecord(5, 0120777))}, kFileErrorCorrupted},
      {"link length past the record",
       {Chunk(6, UnixRecord(5, 0120777, backup_test::U16(100) + "a\0b\0"))},
       kFileErrorCorrupted},
      {"link target with a NUL inside",
       {Chunk(6, UnixRecord(5, 0120777, LinkExtra(u"a\0b"s)))},
       kFileErrorCorrupted},
      {"unknown entry kind", {Chunk(6, UnixRecord(7, 0644))}, kFileErrorCorrupted},
      {"two kinds for one entry",
       {Chunk(6, UnixRecord(3, 010644)), Chunk(6, UnixRecord(0, 0644))},
       kFileErrorCorrupted},
      {"reserved chunk first", {Chunk(3, "")}, kFileErrorNotSupported},
      {"attribute value of 2^63 bytes",
       {Chunk(4, "x"),
        Chunk(7, backup_test::U16(7) + U64(uint64_t{1} << 63) + "user.a" + std::string(1, '\0'))},
       kFileErrorCorrupted},
      {"attribute name without its NUL",
       {Chunk(4, "x"), Chunk(7, backup_test::U16(6) + U64(0) + "user.a")},
       kFileErrorCorrupted},
      {"attribute name of length 0",
       {Chunk(4, "x"), Chunk(7, backup_test::U16(0) + U64(0))},
       kFileErrorCorrupted},
      {"attribute name with a NUL inside",
       {Chunk(4, "x"), Chunk(7, backup_test::U16(7) + U64(0) + std::string("us\0r.a\0", 7))},
       kFileErrorCorrupted},
      {"attribute value cut short",
       {Chunk(4, "x"), Chunk(7, XattrRecord("user.a", "0123456789").substr(0, 20))},
       kFileErrorEndOfFile},
      {"attribute the file system refuses",
       {Chunk(4, "x"), Chunk(7, XattrRecord("bogus.x", "1"))},
       kFileErrorNotSupported},
      {"attribute header cut short",
       {Chunk(4, "x"), Chunk(7, "\x07\x00\x01")},
       kFileErrorEndOfFile},
      {"sparse offset past any file",
       {Chunk(2, WinntHeader(9, 9) + U64(uint64_t{1} << 63) + "z")},
       kFileErrorCorrupted},
      {"sparse length wrapping around",
       {Chunk(2, WinntHeader(1, 1) + "a" + WinntHeader(9, UINT64_MAX) + U64(16))},
       kFileErrorCorrupted},
      {"sparse block going backwards",
       {Chunk(2, WinntHeader(1, 10) + "0123456789" + WinntHeader(9, 8) + U64(5))},
       kFileErrorCorrupted},
      {"sparse header shorter than its offset",
       {Chunk(2, WinntHeader(9, 4) + "abcd")},
       kFileErrorCorrupted},
      {"skipped stream wrapping around",
       {Chunk(2, WinntHeader(4, UINT64_MAX, 2) + "ab")},
       kFileErrorCorrupted},
      {"stream header cut short", {Chunk(2, WinntHeader(1, 1).substr(0, 7))}, kFileErrorEndOfFile},
      {"stream data cut short", {Chunk(2, WinntHeader(1, 100) + "abc")}, kFileErrorEndOfFile},
  };
  for (const char16_t* name : {u"a/b", u"..", u".", u"", u"/etc"}) {
    cases.push_back({"a name that is no single entry", FileStream("x"), kFileErrorCreate, name});
  }
  cases.push_back({"no name", FileStream("x"), kFileErrorCreate, nullptr});
  // With this directory in place, "a/b" names a spot that could be written to, so the refusal has
  // to come from the rule on names and not from a missing parent. The listing of it below must
  // stay empty.
  ASSERT_EQ(mkdir((dst_ + "/a").c_str(), 0777), 0);
  // Taken after the directory "a" is made, so that it belongs to the expected contents.
  const std::set<std::string> before = Listing(dst_);
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    MemorySource source(std::move(c.stream));
    source.damagedAt = c.damagedAt;
    source.failChunk = c.failChunk;
    // Lies inside the 50000 bytes of `big`, so the failing read comes when part of the data has
    // already been handed over and there is something to clean up.
    source.failAt = 20000;
    const Common::Error error = Restore(dst_, c.name, source);
    EXPECT_EQ(Code(error), kFileErrorRecovery);
    // The outer code is the same for each failed restore; the reason is looked for anywhere in the
    // chain because it may be wrapped more than once.
    EXPECT_TRUE(Common::ChainHasCode(error, c.code)) << std::hex << CauseCode(error);
    EXPECT_EQ(Listing(dst_), before);
    EXPECT_TRUE(Listing(dst_ + "/a").empty());
  }
}

TEST_F(PosixBackupTest, NothingOfTheStreamFollowsALink) {
  const std::string outside = Path("outside");
  ASSERT_EQ(mkdir(outside.c_str(), 0700), 0);
  WriteFile("outside/secret", "keep");
  ASSERT_EQ(chmod((outside + "/secret").c_str(), 0600), 0);
  // Link targets are resolved from the directory that holds the link, so both links lead from dst_
  // to the sibling directory "outside".
  ASSERT_EQ(symlink("../outside/secret", (dst_ + "/victim").c_str()), 0);
  ASSERT_EQ(symlink("../outside", (dst_ + "/victimdir").c_str()), 0);
  WriteFile("dst/linked", "shared");
  // Gives the file a second name outside the destination. Both names share one inode, so writing
  // into the file in place would change the outside name too; the restore is expected to refuse.
  ASSERT_EQ(link((dst_ + "/linked").c_str(), (outside + "/other").c_str()), 0);
  const Entry secret = Snap(outside + "/secret");
  const Entry outsideDir = Snap(outside);

  const std::set<std::string> before = Listing(dst_);
  struct Case {
    const char16_t* name;
    Stream stream;
  };
  // Were the links followed, the first stream would overwrite the secret and make it set-uid and
  // writable for everyone, and the directory stream would open "outside" to all. The modes of both
  // are compared with their snapshots afterwards.
  const Case cases[] = {
      {u"victim", FileStream("evil", 0104777, 0, 0)},
      {u"victim", {Chunk(6, UnixRecord(3, 010666))}},
      {u"victim", {Chunk(6, UnixRecord(5, 0120777, LinkExtra(u"x")))}},
      {u"victimdir", {Chunk(1, U32(0x10)), Chunk(6, UnixRecord(128, 040777, "", 0, 0))}},
      {u"linked", FileStream("evil")},
  };
  for (const Case& c : cases) {
    const Common::Error error = Restore(c.name, c.stream);
    EXPECT_EQ(Code(error), kFileErrorRecovery);
    EXPECT_TRUE(Common::ChainHasCode(error, kFileErrorExists) ||
                Common::ChainHasCode(error, kFileErrorOpen))
        << std::hex << CauseCode(error);
  }
  EXPECT_EQ(Listing(dst_), before);
  EXPECT_EQ(ReadFile("outside/secret"), "keep");
  EXPECT_EQ(Snap(outside + "/secret").mode, secret.mode);
  EXPECT_EQ(Snap(outside).mode, outsideDir.mode);
  EXPECT_EQ(ReadFile("dst/linked"), "shared");
  // The link itself must survive as well: a refused restore neither replaces nor removes it.
  EXPECT_EQ(Snap(dst_ + "/victim").link, "../outside/secret");
}

TEST_F(PosixBackupTest, WithoutRootNothingEscalates) {
  const uid_t restorer = IsRoot() ? kNobody : geteuid();
  // Set-id bits of a root-owned program: the owner is refused (ignored without a callback), the
  // bits are dropped, the file stays the restorer's.
  auto [code, cause] = AsNobody([&] { return Restore(u"suid", FileStream("x", 0106755, 0, 0)); });
  EXPECT_EQ(code, 0u);
  Entry entry = Snap(dst_ + "/suid");
  // Of 06755 only 0755 is left: the set-id bits would otherwise turn a file owned by the restorer
  // into a program that claims root's saved rights.
  EXPECT_EQ(entry.mode, static_cast<mode_t>(0100755));
  EXPECT_EQ(entry.uid, restorer);

  // Devices are refused; nothing is made.
  std::tie(code, cause) =
      AsNobody([&] { return Restore(u"dev", {Chunk(6, UnixRecord(1, 020666, U32(1) + U32(3)))}); });
  EXPECT_EQ(code, kFileErrorRecovery);
  EXPECT_EQ(cause, kFileErrorAccessDenied);
  EXPECT_FALSE(Snap(dst_ + "/dev").exists);

  // FIFOs and sockets are fine.
  std::tie(code, cause) =
      AsNobody([&] { return Restore(u"fifo", {Chunk(6, UnixRecord(3, 010600))}); });
  EXPECT_EQ(code, 0u);
  EXPECT_TRUE(S_ISFIFO(Snap(dst_ + "/fifo").mode));

  // What the kernel refuses a restorer without privileges fails the entry with the refusal,
  // naming the attribute; nothing is left. User attributes come back.
  const struct {
    const char* attribute;
    std::string value;
    unsigned cause;
  } attributes[] = {
      {"trusted.t", "1", kFileErrorAccessDenied},
      {"security.s", "2", kFileErrorAccessDenied},
      {"security.capability", NetRawCapability(), kFileErrorAccessDenied},
      {"user.u", "3", 0},
  };
  for (const auto& a : attributes) {
    SCOPED_TRACE(a.attribute);
    Stream stream = FileStream("x");
    // The attribute chunk follows data, times and Unix record, so a refusal comes when the file is
    // almost finished and still has to be taken away.
    stream.push_back(Chunk(7, XattrRecord(a.attribute, a.value)));
    // The parameter naming the attribute cannot cross the pipe, which carries two codes, so it is
    // compared in the child; a mismatch returns a code that no expectation below accepts.
    std::tie(code, cause) = AsNobody([&] {
      Common::Error error = Restore(u"attrs", stream);
      if (error.GetCode() != 0 && ParamInChain(error, "path2") != a.attribute) {
        return Common::Error(kChildCheckFailed, Common::LineTag{});
      }
      return error;
    });
    if (a.cause != 0) {
      EXPECT_EQ(code, kFileErrorRecovery);
      EXPECT_EQ(cause, a.cause);
      EXPECT_FALSE(Snap(dst_ + "/attrs").exists);
    } else {
      EXPECT_EQ(code, 0u);
      EXPECT_EQ(Snap(dst_ + "/attrs").xattrs,
                (std::map<std::string, std::string>{{"user.u", "3"}}));
    }
  }

  // A callback that answers 0 to the refused owner fails the restore and removes the file.
  std::tie(code, cause) = AsNobody([&] {
    TestCallback callback;
    callback.securityAnswer = 0;
    Common::Error error = Restore(u"asked", FileStream("x", 0100644, 0, 0), &callback);
    // The question must be asked once, with the general security code outside, the refusal as its
    // cause and the final path of the entry. These values live in the child, so a mismatch is
    // turned into error 1, which the expectations below reject.
    if (callback.securityQuestions != 1 || callback.askedCode != kFileErrorSecurity ||
        callback.askedCause != kFileErrorAccessDenied ||
        callback.askedPath.find(u"/dst/asked") == std::u16string::npos) {
      return Common::Error(1, Common::LineTag{});
    }
    return error;
  });
  EXPECT_EQ(code, kFileErrorRecovery);
  EXPECT_EQ(cause, kFileErrorAccessDenied);
  EXPECT_FALSE(Snap(dst_ + "/asked").exists);

  // As root the saved owner and set-id bits come back.
  if (!IsRoot()) return;
  // A change of owner clears set-id bits on an executable file, so 06755 together with a foreign
  // owner is possible only when the mode is set after the owner.
  ASSERT_EQ(Code(Restore(u"rootsuid", FileStream("x", 0106755, kOwner, kGroup))), 0u);
  entry = Snap(dst_ + "/rootsuid");
  EXPECT_EQ(entry.mode, static_cast<mode_t>(0106755));
  EXPECT_EQ(entry.uid, kOwner);
  EXPECT_EQ(entry.gid, kGroup);
}

TEST_F(PosixBackupTest, AFullDiskFailsTheRestoreAndRemovesTheFile) {
  const std::string data(100000, 'f');
  // The restore itself keeps the process alive past the file-size limit, and leaves SIGXFSZ
  // ignored for the rest of the process.
  auto [code, cause] = AsNobody(
      [&] {
        // The default action of SIGXFSZ ends the process. Restoring that default first makes sure
        // that it is the restore which ignores the signal, not a setting inherited from the test
        // runner.
        signal(SIGXFSZ, SIG_DFL);
        // 4096 bytes stand in for a full disk against 100000 bytes of data. The limit also binds
        // root and cannot be raised again without privileges, which is why it is set in a child;
        // the report still gets through because the limit does not apply to pipes.
        const struct rlimit limit = {4096, 4096};
        setrlimit(RLIMIT_FSIZE, &limit);
        Common::Error error = Restore(u"full", FileStream(data));
        struct sigaction action;
        if (sigaction(SIGXFSZ, nullptr, &action) != 0 || action.sa_handler != SIG_IGN) {
          return Common::Error(kChildCheckFailed, Common::LineTag{});
        }
        return error;
      },
      false);
  EXPECT_EQ(code, kFileErrorRecovery);
  EXPECT_EQ(cause, kFileErrorDiskFull);
  EXPECT_FALSE(Snap(dst_ + "/full").exists);

  // A missing destination directory is reported before anything happens.
  MemorySource source(FileStream("x"));
  const Common::Error error = Restore(Path("missing"), u"f", source);
  EXPECT_EQ(Code(error), kFileErrorRecovery);
  EXPECT_TRUE(Common::ChainHasCode(error, kFileErrorNotFound));
}

// Cancels once the whole data has been reported written.
class CancelAfterData : public TestCallback {
 public:
  explicit CancelAfterData(uint64_t size) : size_(size) {}
  // Turns true at the first question after the last data byte was reported. The data is then
  // complete while the later chunks are still to come, which is the latest point at which the file
  // could be swapped in too early.
  bool IsCancelled() override { return progressSum >= size_; }

 private:
  uint64_t size_;
};

// However the restore of a regular file fails, a regular file that was at its name stays exactly
// as it was, and no temporary file is left beside it.
TEST_F(PosixBackupTest, AFailedRestoreLeavesTheFileThatWasThere) {
  const std::string data(50000, 'n');
  // Builds a valid file stream and appends further chunks behind its Unix record, so the failure
  // they cause comes after everything else was accepted.
  const auto with = [&](std::vector<Chunk> more) {
    Stream stream = FileStream(data);
    for (Chunk& chunk : more) stream.push_back(std::move(chunk));
    return stream;
  };
  Stream damagedRecord = FileStream(data);
  // Position 3 is the Unix record. Its replacement declares a size of 0xFFFFFFFF, so the stream
  // goes wrong only after the data and times were taken.
  damagedRecord[3] = Chunk(6, UnixRecord(0, 0100644, "", 0, 0, 0xFFFFFFFF));
  struct Case {
    const char* what;
    Stream stream;
    unsigned cause;  // in the chain; for a child, the first cause
    size_t damagedAt = SIZE_MAX;
    size_t failChunk = SIZE_MAX;
    bool cancel = false;
    // Where the restore runs: in the test process, in a child that keeps its rights but may get a
    // file-size limit, or in a child that has given up root.
    enum { kHere, kChild, kNobody } where = kHere;
    rlim_t sizeLimit = RLIM_INFINITY;
  };
  const Case cases[] = {
      {"damaged Unix record after the data", damagedRecord, kFileErrorCorrupted},
      {"stream cut after the data", FileStream(data), kFileErrorEndOfFile, 2},
      {"data unreadable midway", FileStream(data), kFileErrorRead, SIZE_MAX, 1},
      {"cancelled after the data", FileStream(data), kFileErrorCanceled, SIZE_MAX, SIZE_MAX, true},
      {"attribute chunk cut short",
       with({Chunk(7, XattrRecord("user.a", "0123456789").substr(0, 20))}), kFileErrorEndOfFile},
      {"attribute the file system refuses", with({Chunk(7, XattrRecord("bogus.x", "1"))}),
       kFileErrorNotSupported},
      {"disk full", FileStream(data), kFileErrorDiskFull, SIZE_MAX, SIZE_MAX, false, Case::kChild,
       4096},
      {"owner refused", FileStream(data, 0100644, 0, 0), kFileErrorAccessDenied, SIZE_MAX, SIZE_MAX,
       false, Case::kNobody},
      {"trusted attribute refused", with({Chunk(7, XattrRecord("trusted.t", "1"))}),
       kFileErrorAccessDenied, SIZE_MAX, SIZE_MAX, false, Case::kNobody},
  };
  const std::string victim = dst_ + "/victim";
  const std::string old = "old contents\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Starts each round with a new file, so its owner, attributes and inode do not depend on the
    // round before.
    unlink(victim.c_str());
    WriteFile("dst/victim", old);
    ASSERT_EQ(chmod(victim.c_str(), 0640), 0);
    const bool xattrs = setxattr(victim.c_str(), "user.old", "o", 1, 0) == 0;
    SetTimes(victim, 1234567890123);
    const Entry before = Snap(victim);

    // Builds the source and the callbacks anew on each call, inside whichever process runs it. The
    // refusing callback answers 0 to a security question, so a refused owner ends the restore;
    // without a callback it would be passed over.
    const auto restore = [&] {
      MemorySource source(c.stream);
      source.damagedAt = c.damagedAt;
      source.failChunk = c.failChunk;
      source.failAt = 20000;
      CancelAfterData cancelling(data.size());
      TestCallback refusing;
      refusing.securityAnswer = 0;
      BackupCallback* callback = c.cancel ? &cancelling : &refusing;
      return Restore(dst_, u"victim", source, callback);
    };
    if (c.where == Case::kHere) {
      const Common::Error error = restore();
      EXPECT_EQ(Code(error), kFileErrorRecovery);
      EXPECT_TRUE(Common::ChainHasCode(error, c.cause)) << std::hex << CauseCode(error);
    } else {
      auto [code, cause] = AsNobody(
          [&] {
            signal(SIGXFSZ, SIG_DFL);
            const struct rlimit limit = {c.sizeLimit, c.sizeLimit};
            setrlimit(RLIMIT_FSIZE, &limit);
            return restore();
          },
          c.where == Case::kNobody);
      EXPECT_EQ(code, kFileErrorRecovery);
      EXPECT_EQ(cause, c.cause) << std::hex << cause;
    }
    const Entry after = Snap(victim);
    EXPECT_EQ(ReadAt(victim, 0, 4096), old);
    // The same inode number shows that the old file itself is still there, not an equal copy put
    // in its place.
    EXPECT_EQ(after.ino, before.ino);
    EXPECT_EQ(after.mode, before.mode);
    EXPECT_EQ(after.uid, before.uid);
    EXPECT_EQ(after.mtimeMs, before.mtimeMs);
    EXPECT_EQ(after.xattrs, before.xattrs);
    if (xattrs) {
      EXPECT_EQ(after.xattrs.count("user.old"), 1u);
    }
    // The data is first written beside the name, so a temporary file that was not removed would
    // appear here as a second entry.
    EXPECT_EQ(Listing(dst_), std::set<std::string>{"victim"});
  }

  // The same stream whole replaces the file, and leaves nothing else either.
  ASSERT_EQ(Code(Restore(u"victim", FileStream(data))), 0u);
  EXPECT_EQ(ReadFile("dst/victim"), data);
  // The old file carried "user.old"; its absence shows that the new file takes the place of the
  // old one and inherits no attributes from it.
  EXPECT_TRUE(Snap(victim).xattrs.empty());
  EXPECT_EQ(Listing(dst_), std::set<std::string>{"victim"});
}

// Times before 1970 travel as the two's complement of their count and come back exactly.
TEST_F(PosixBackupTest, DatesBefore1970SurviveARoundTrip) {
  ASSERT_EQ(mkfifo((src_ + "/fifo").c_str(), 0600), 0);
  WriteFile("src/file", "old");
  ASSERT_EQ(symlink("file", (src_ + "/link").c_str()), 0);
  for (const int64_t date : {k1960, kJustBefore1970}) {
    SCOPED_TRACE(date);
    for (const char* name : {"file", "link", "fifo"}) {
      SCOPED_TRACE(name);
      SetTimes(src_ + "/" + name, date);
      MemorySink sink;
      const std::u16string wide(name, name + strlen(name));
      ASSERT_EQ(Code(Backup(src_, wide.c_str(), sink)), 0u);
      const Chunk* times = sink.Find(kChunkTimes);
      ASSERT_NE(times, nullptr);
      // The modification time comes first in the chunk. The date -500 is stored as 2^64 - 500,
      // that is 18446744073709551116, and the cast produces the same value for the comparison.
      EXPECT_EQ(backup_test::ReadU64(times->Flat(), 0), static_cast<uint64_t>(date));
      // Removes the entry restored for the previous date, so the check below cannot be satisfied
      // or disturbed by it.
      unlink((dst_ + "/" + name).c_str());
      MemorySource source(std::move(sink.chunks));
      ASSERT_EQ(Code(Restore(dst_, wide.c_str(), source)), 0u);
      EXPECT_EQ(Snap(dst_ + "/" + name).mtimeMs, date);
    }
  }
}

// The kernel drops a file capability whenever the owner is set or the data written; a root
// restore sets it after both.
TEST_F(PosixBackupTest, ARootRestoreKeepsFileCapabilities) {
  if (!IsRoot()) GTEST_SKIP() << "setting a file capability needs root";
  const std::string program = src_ + "/program";
  WriteFile("src/program", "#!/bin/sh\n");
  // Owner and mode are set before the capability, because the change of owner would drop it again.
  ASSERT_EQ(lchown(program.c_str(), kOwner, kGroup), 0);
  ASSERT_EQ(chmod(program.c_str(), 0755), 0);
  const std::string capability = NetRawCapability();
  if (setxattr(program.c_str(), "security.capability", capability.data(), capability.size(), 0) !=
      0) {
    GTEST_SKIP() << "the file system takes no capability: " << strerror(errno);
  }
  const Entry saved = Snap(program);
  ASSERT_EQ(saved.xattrs.count("security.capability"), 1u);
  MemorySink sink;
  ASSERT_EQ(Code(Backup(src_, u"program", sink)), 0u);
  // As backed up, and with the data split around the attributes.
  Stream split;
  for (const Chunk& chunk : sink.chunks) {
    if (chunk.type == kChunkXattrs) {
      // The backup writes the types 1, 4, 5, 6, 7. When the attributes arrive, the list already
      // holds type 1 and both halves of the data, so inserting at index 2 puts them between the
      // halves: 1, 4, 7, 4, 5, 6. Writing the second half would drop a capability set too early.
      split.insert(split.begin() + 2, chunk);
    } else if (chunk.type == kChunkData) {
      split.push_back(Chunk(kChunkData, "#!/bin"));
      split.push_back(Chunk(kChunkData, "/sh\n"));
    } else {
      split.push_back(chunk);
    }
  }
  // Makes sure the rearrangement worked; otherwise the second round might repeat the first without
  // anyone noticing.
  ASSERT_EQ(split[2].type, kChunkXattrs);
  const Stream streams[] = {sink.chunks, split};
  for (const Stream& stream : streams) {
    SCOPED_TRACE(&stream == &streams[0] ? "as backed up" : "split");
    unlink((dst_ + "/program").c_str());
    ASSERT_EQ(Code(Restore(u"program", stream)), 0u);
    const Entry restored = Snap(dst_ + "/program");
    EXPECT_EQ(restored.uid, kOwner);
    EXPECT_EQ(restored.gid, kGroup);
    EXPECT_EQ(restored.mode, saved.mode);
    EXPECT_EQ(restored.xattrs, saved.xattrs);
    EXPECT_EQ(ReadFile("dst/program"), "#!/bin/sh\n");
  }
}

// Without privileges a set-id bit stays where it grants nothing the restorer lacks: its own
// entry, in one of its groups. Everywhere else the bits go.
TEST_F(PosixBackupTest, SetIdBitsStayWhereTheyGrantNothingNew) {
  const bool root = IsRoot();
  const uint32_t user = root ? kNobody : geteuid();
  const uint32_t group = root ? kNobody : getegid();
  uint32_t member = root ? kGroup : group;  // a second group of the restorer, where it has one
  if (!root) {
    // A first call with size 0 returns the number of groups. The failure value -1 is raised to 0
    // and gives an empty list.
    std::vector<gid_t> groups(static_cast<size_t>(std::max(getgroups(0, nullptr), 0)));
    const int count = getgroups(static_cast<int>(groups.size()), groups.data());
    for (int i = 0; i < count; ++i) {
      // Picks a group other than the effective one; when there are several the last wins, and when
      // there is none `member` stays the restorer's own group.
      if (groups[i] != group) member = groups[i];
    }
  }
  constexpr uint32_t kStranger = 54321;  // a group the restorer is not in
  const struct {
    const char16_t* name;
    Stream stream;
    mode_t mode;
  } cases[] = {
      {u"own", FileStream("x", 0106755, user, group), 0106755},
      {u"ownInSecondGroup", FileStream("x", 0102750, user, member), 0102750},
      {u"ownDirectory",
       {Chunk(1, U32(0x10)), Chunk(6, UnixRecord(128, 042775, "", user, member))},
       042775},
      {u"strangeGroup", FileStream("x", 0106755, user, kStranger), 0100755},
      {u"rootsProgram", FileStream("x", 0104755, 0, group), 0100755},
      {u"noOwner", FileStream("x", 0106755), 0100755},
  };
  // The child is given kGroup as a supplementary group, which makes `member` one of its groups
  // under root. No callback is passed, so a refused owner does not end a restore; the first
  // restore that fails for another reason stops the loop and is reported.
  auto [code, cause] = AsNobody(
      [&] {
        for (const auto& c : cases) {
          Common::Error error = Restore(c.name, c.stream);
          if (error.GetCode() != 0) return error;
        }
        return Common::Error();
      },
      true, {kNobody, kGroup});
  EXPECT_EQ(code, 0u) << std::hex << cause;
  for (const auto& c : cases) {
    const std::u16string name(c.name);
    const Entry entry = Snap(dst_ + "/" + std::string(name.begin(), name.end()));
    EXPECT_EQ(entry.mode, c.mode) << std::string(name.begin(), name.end());
    // Whatever owner the stream names, the entry belongs to the restorer, even for the program
    // saved as root's.
    EXPECT_EQ(entry.uid, user);
  }
}

#if defined(__x86_64__)
// System call numbers differ between architectures, so the filter first compares this value with
// the one the kernel gives for the call and lets calls of another architecture pass.
constexpr uint32_t kAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr uint32_t kAuditArch = AUDIT_ARCH_AARCH64;
#else
// Makes FailAttributeLists return false before it installs anything, so the test that depends on
// it is skipped.
constexpr uint32_t kAuditArch = 0;
#endif

// Makes every llistxattr of this process that asks for the bytes (`onlyWithBuffer`) or any
// llistxattr fail with `error`. False when the kernel takes no filter.
bool FailAttributeLists(int error, bool onlyWithBuffer) {
  constexpr uint32_t kArch = offsetof(seccomp_data, arch);
  constexpr uint32_t kNumber = offsetof(seccomp_data, nr);
  // The size is the third argument of llistxattr. Arguments are 64 bits wide, so it starts 16
  // bytes into the array, and on the two little-endian architectures above its low half comes
  // first.
  constexpr uint32_t kSize = offsetof(seccomp_data, args) + 2 * sizeof(uint64_t);
  const uint32_t fail = SECCOMP_RET_ERRNO | (static_cast<uint32_t>(error) & SECCOMP_RET_DATA);
  // A jump names how many statements to skip when the comparison holds and when it does not. A
  // matching architecture or call number skips the ALLOW behind it. A size of 0 falls through to
  // the statement that depends on `onlyWithBuffer`; any other size skips that one and reaches the
  // final failure.
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kArch),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kNumber),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_llistxattr, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      // The low half of the size argument: 0 asks for the size only.
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kSize),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, onlyWithBuffer ? SECCOMP_RET_ALLOW : fail),
      BPF_STMT(BPF_RET | BPF_K, fail),
  };
  const sock_fprog program = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]),
                              filter};
  // Without special rights the kernel takes a filter only from a process that has renounced new
  // privileges, so that step comes first. Neither step can be undone, which is why this is called
  // in a child.
  return kAuditArch != 0 && prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// An attribute list that cannot be read fails the backup; only a file system without attributes
// gives an empty attribute chunk.
TEST_F(PosixBackupTest, AFailingAttributeListFailsTheBackup) {
  WriteFile("src/file", "data");
  const bool xattrs = setxattr((src_ + "/file").c_str(), "user.k", "v", 1, 0) == 0;
  // Lets the child say that no filter could be installed, so the parent skips the test instead of
  // counting it as a failure.
  constexpr unsigned kNoFilter = 0xF1F1;
  const struct {
    const char* what;
    int error;
    bool onlyWithBuffer;
    unsigned code;  // 0: the backup succeeds with an empty attribute chunk
  } cases[] = {
      {"input/output error", EIO, false, kFileErrorRead},
      {"permission refused", EACCES, false, kFileErrorAccessDenied},
      {"the list grows at every reading", ERANGE, true, kFileErrorRead},
      {"no attributes on this file system", ENOTSUP, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.onlyWithBuffer && !xattrs) continue;  // an empty list is read without a buffer
    auto [code, cause] = AsNobody(
        [&] {
          if (!FailAttributeLists(c.error, c.onlyWithBuffer)) {
            return Common::Error(kNoFilter, Common::LineTag{});
          }
          MemorySink sink;
          Common::Error error = Backup(src_, u"file", sink);
          const Chunk* attributes = sink.Find(kChunkXattrs);
          // Success is not enough: the attribute chunk must be present and empty, because a chunk
          // that is missing altogether would hide that nothing was read.
          if (error.GetCode() == 0 && (!attributes || attributes->Size() != 0)) {
            return Common::Error(kChildCheckFailed, Common::LineTag{});
          }
          // A failing call must be reported with its errno and the path of the file. In the ERANGE
          // case asking for the size still works and only the reading fails, so the backup has to
          // give up by itself, and no errno is expected in the chain.
          if (error.GetCode() != 0 && (PosixErrno(error) != (c.onlyWithBuffer ? -1 : c.error) ||
                                       ParamInChain(error, "path") != src_ + "/file")) {
            return Common::Error(kChildCheckFailed, Common::LineTag{});
          }
          return error;
        },
        false);
    if (code == kNoFilter) GTEST_SKIP() << "the kernel takes no system call filter";
    EXPECT_EQ(code, c.code) << std::hex << code;
  }
}

// The platform-neutral processor works through any writable directory by name.
TEST_F(PosixBackupTest, TheCommonProcessorRestoresThroughTheDirectoryOperations) {
  posix_dir directory(dst_);
  {
    MemorySource source(FileStream("plain", 0100600));
    BackupRequest request = {kIoctlRestore, {nullptr}, nullptr, 0, 0, u"plain"};
    request.stream.source = &source;
    RestoreHelpers::CommonRestoreChunkProcessor processor(&directory, u"plain");
    // Called directly and not through the IOCTL, so its errors arrive without the general recovery
    // error around them; the second block therefore expects the corruption code itself.
    EXPECT_EQ(Code(processor.DoRestore(request)), 0u);
  }
  EXPECT_EQ(ReadFile("dst/plain"), "plain");
  EXPECT_EQ(Snap(dst_ + "/plain").mode, static_cast<mode_t>(0100600));
  EXPECT_EQ(Snap(dst_ + "/plain").mtimeMs, 1600000000123);
  {
    // The first record alone is enough to make a FIFO. The second contradicts it with a regular
    // file, so the restore fails after something may have been created, and that must be gone at
    // the end.
    MemorySource source({Chunk(6, UnixRecord(3, 010644)), Chunk(6, UnixRecord(0, 0100644))});
    BackupRequest request = {kIoctlRestore, {nullptr}, nullptr, 0, 0, u"fifo"};
    request.stream.source = &source;
    RestoreHelpers::CommonRestoreChunkProcessor processor(&directory, u"fifo");
    EXPECT_EQ(Code(processor.DoRestore(request)), kFileErrorCorrupted);
  }
  EXPECT_FALSE(Snap(dst_ + "/fifo").exists);
}

// The fuzz target's seeds: each makes the entry or fails leaving nothing.
TEST_F(PosixBackupTest, RestoreCorpusMakesTheEntryOrLeavesNothing) {
  const std::vector<Testing::Seed> seeds =
      Testing::ReadSeedCorpus("core/file/testdata/restore_corpus");
  for (const Testing::Seed& seed : seeds) {
    EXPECT_TRUE(RestoreFromBytes(seed.data(), seed.size(), dst_)) << seed.name;
  }
  // An empty corpus would let the loop pass without testing anything.
  EXPECT_GT(seeds.size(), 0u);
}

}  // namespace
