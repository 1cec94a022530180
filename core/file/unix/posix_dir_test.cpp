// The POSIX directory on a temporary directory: opening, changing operations with their errors,
// special directories, locations, drive sizes and control requests.
#include "core/file/unix/posix_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/file/file_test_util.h"
#include "core/include/file/ioctl.h"

namespace {

using file_test::CauseCode;
using file_test::Code;
using file_test::Message;
using file_test::Param;
using file_test::ParamNames;
using file_test::PosixErrno;

// Gives each test its own posix_dir on the temporary directory dir_. Names passed to `dir` are
// relative to it, while Path() builds the matching path for checking the disk with plain system
// calls. The directory object holds its last error between calls, so tests take or replace that
// error before they judge the next call.
class PosixDirTest : public file_test::TempDirTest {
 protected:
  // dir_ is read here without calling a base SetUp, so it has to be filled in by the time the base
  // object is constructed.
  void SetUp() override { dir = std::make_unique<posix_dir>(dir_); }

  std::unique_ptr<posix_dir> dir;
};

// The working directory is remembered from the first request in the process, so a later chdir does
// not move it. The comparison with `cwd` also relies on no earlier test having left the process in
// another directory.
TEST_F(PosixDirTest, WorkingDirectoryIsTheFirstOne) {
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  std::unique_ptr<posix_dir> first(CreateWorkingDir());
  ASSERT_EQ(chdir(dir_.c_str()), 0);
  std::unique_ptr<posix_dir> later(CreateWorkingDir());
  // The working directory belongs to the whole process, so it is put back before the checks and
  // later tests start from the same place.
  ASSERT_EQ(chdir(cwd), 0);
  EXPECT_EQ(first->GetPath(), cwd);
  EXPECT_EQ(later->GetPath(), cwd);
  // GetDirPath ends in a slash, while GetPath above equals the plain getcwd result.
  EXPECT_EQ(std::u16string(later->GetDirPath()).back(), u'/');
}

TEST_F(PosixDirTest, NamesBecomePathsRelativeToTheDirectory) {
  ASSERT_EQ(mkdir(Path("sub").c_str(), 0755), 0);
  // A relative name is added to the directory's own path and `..` is folded away, so sub/.. gives
  // dir_ itself. An absolute name replaces the base: /etc/../ ends up as / wherever it is opened
  // from.
  std::unique_ptr<posix_dir> sub(dir->OpenDir(u"sub"));
  std::unique_ptr<posix_dir> up(sub->OpenDir(u".."));
  std::unique_ptr<posix_dir> root(sub->OpenDir(u"/etc/../"));
  std::unique_ptr<i_dir> same(sub->Duplicate());
  EXPECT_EQ(sub->GetPath(), Path("sub"));
  EXPECT_EQ(up->GetPath(), dir_);
  EXPECT_EQ(root->GetPath(), "/");
  EXPECT_EQ(static_cast<posix_dir*>(same.get())->GetPath(), Path("sub"));

  const char16_t* path = u"sub/inner/file";
  // OpenParentDir splits at the last slash and moves the caller's pointer on: sub/inner becomes
  // the directory and `path` is left at "file". Nothing named sub/inner exists on disk, so the
  // split works on the text alone.
  std::unique_ptr<rio_dir> parent(dir->OpenParentDir(path));
  EXPECT_EQ(static_cast<posix_dir*>(parent.get())->GetPath(), Path("sub/inner"));
  EXPECT_EQ(std::u16string(path), u"file");

  // OpenDir checks nothing on disk; a name that yields no path is an open error.
  std::unique_ptr<posix_dir> missing(dir->OpenDir(u"missing"));
  EXPECT_NE(missing, nullptr);
  EXPECT_EQ(dir->OpenDir(u""), nullptr);
  EXPECT_EQ(Code(dir->TakeLastError()), kFileErrorOpen);
}

// While a failure is held, the open and create calls return null and keep that first error, so a
// chain of calls can be checked once at its end. The changing operations and IOCTL behave
// differently: they replace a held failure with their own outcome.
TEST_F(PosixDirTest, OpeningWithAFailureHeldTouchesNothing) {
  WriteFile("f", "x");
  dir->SetLastError(Common::Error(kFileErrorRead, Common::MakeLineTag("t", "t", 1)));
  // f exists, so a null here is not down to a missing file.
  EXPECT_EQ(dir->OpenFile(u"f", true), nullptr);
  EXPECT_EQ(dir->Create(u"new", true, nullptr), nullptr);
  EXPECT_EQ(dir->OpenDir(u"sub"), nullptr);
  EXPECT_EQ(Code(dir->GetLastError()), kFileErrorRead);
  EXPECT_NE(access(Path("f").c_str(), F_OK), -1);
  EXPECT_EQ(access(Path("new").c_str(), F_OK), -1);
}

// A failed Create gives a chain of errors: the create error on top, a not-found error holding the
// path as its cause, and the system's ENOENT beneath.
TEST_F(PosixDirTest, CreateInAMissingDirectoryIsACreateError) {
  EXPECT_EQ(dir->Create(u"missing/f", true, nullptr), nullptr);
  const Common::Error error = dir->TakeLastError();
  EXPECT_EQ(Code(error), kFileErrorCreate);
  EXPECT_EQ(Message(error), u"Error occurred while creating the file.");
  // Has to be an ASSERT, since the next lines follow the cause pointer and must not run without
  // one.
  ASSERT_EQ(CauseCode(error), kFileErrorNotFound);
  // `open` is reached through the record of `error`, so `error` has to stay alive while it is
  // read.
  const Common::ErrorRecord* open = error.GetRecord()->cause;
  EXPECT_STREQ(open->kind->GetStringParam(open, "path"), Path("missing/f").c_str());
  EXPECT_EQ(PosixErrno(error), ENOENT);
}

// Each row makes one call that must fail, then checks the code, message, paths and errno it
// stored. As every call fails, the layout made here stays the same and rows can share names such
// as sub and target.
TEST_F(PosixDirTest, ChangingOperationsStoreTheirErrors) {
  ASSERT_EQ(mkdir(Path("sub").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(Path("full").c_str(), 0755), 0);
  WriteFile("full/f", "");
  WriteFile("target", "");
  ASSERT_EQ(symlink("target", Path("link").c_str()), 0);
  ASSERT_EQ(chmod(Path("target").c_str(), 0640), 0);
  // A high surrogate without its partner is not valid UTF-16, so there is no file name to hand to
  // the system. Those rows therefore expect no path and no errno.
  const std::u16string nothing = std::u16string(1, char16_t{0xD800});  // yields no path

  // The calls take the directory as a parameter, so rows need not capture the fixture. Two-path
  // errors keep the argument order of the call: the hard link row has the new name h as path1 and
  // the existing sub as path2.
  struct Case {
    const char* what;
    std::function<void(posix_dir&)> call;
    uint32_t code;
    const char16_t* message;
    std::string path;   // "path", or "path1" of a two-path error
    std::string path2;  // empty for one path
    int errnoValue;     // -1: no system cause
  } cases[] = {
      {"remove missing", [](posix_dir& d) { d.Remove(u"missing"); }, kFileErrorNotFound,
       u"The specified file does not exist.", Path("missing"), "", ENOENT},
      {"remove a directory", [](posix_dir& d) { d.Remove(u"sub"); }, kFileErrorDelete,
       u"Error occurred while deleting the file.", Path("sub"), "", EISDIR},
      {"remove nothing", [&](posix_dir& d) { d.Remove(nothing.c_str()); }, kFileErrorDelete,
       u"Error occurred while deleting the file.", "", "", -1},
      {"remove full directory", [](posix_dir& d) { d.RemoveDir(u"full"); }, kFileErrorDelete,
       u"Error occurred while deleting the file.", Path("full"), "", ENOTEMPTY},
      {"rename missing", [](posix_dir& d) { d.Rename(u"missing", u"x"); }, kFileErrorNotFound,
       u"The specified file does not exist.", Path("missing"), Path("x"), ENOENT},
      {"rename into itself", [](posix_dir& d) { d.Rename(u"sub", u"sub/in"); }, kFileErrorRename,
       u"Error occurred while renaming the file.", Path("sub"), Path("sub/in"), EINVAL},
      {"create existing directory", [](posix_dir& d) { d.CreateDir(u"sub", nullptr); },
       kFileErrorExists, u"The file (folder) already exists.", Path("sub"), "", EEXIST},
      {"create directory in missing", [](posix_dir& d) { d.CreateDir(u"no/sub", nullptr); },
       kFileErrorNotFound, u"The specified file does not exist.", Path("no/sub"), "", ENOENT},
      {"hard link to a directory", [](posix_dir& d) { d.CreateHardLink(u"h", u"sub"); },
       kFileErrorAccessDenied, u"Access to the file is denied.", Path("h"), Path("sub"), EPERM},
      {"symbolic link over a file", [](posix_dir& d) { d.CreateSymLink(u"target", u"x"); },
       kFileErrorExists, u"The file (folder) already exists.", Path("target"), "", EEXIST},
      {"device node of no kind", [](posix_dir& d) { d.CreateDeviceNode(u"n", 9, 0644, 0, 0); },
       kFileErrorCreate, u"Error occurred while creating the file.", "", "", -1},
      {"owner of missing", [](posix_dir& d) { d.SetUnixOwner(u"missing", 0, 0); },
       kFileErrorNotFound, u"The specified file does not exist.", Path("missing"), "", ENOENT},
      {"owner of nothing", [&](posix_dir& d) { d.SetUnixOwner(nothing.c_str(), 0, 0); },
       kFileErrorOpen, u"Error occurred while opening the file.", "", "", -1},
      {"permissions of missing", [](posix_dir& d) { d.SetUnixPermissions(u"missing", 0600); },
       kFileErrorNotFound, u"The specified file does not exist.", Path("missing"), "", ENOENT},
      {"permissions of a link", [](posix_dir& d) { d.SetUnixPermissions(u"link", 0600); },
       kFileErrorNotSupported, u"The operation is not supported.", "", "", -1},
      {"permissions of nothing", [&](posix_dir& d) { d.SetUnixPermissions(nothing.c_str(), 0); },
       kFileErrorOpen, u"Error occurred while opening the file.", "", "", -1},
      {"DOS attributes", [](posix_dir& d) { d.SetDOSAttributes(u"target", 1); },
       kFileErrorNotSupported, u"The operation is not supported.", "", "", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Starts each row without a failure, so the error taken below can only come from this call.
    dir->SetLastError(Common::Error());
    c.call(*dir);
    const Common::Error error = dir->TakeLastError();
    EXPECT_EQ(Code(error), c.code);
    EXPECT_EQ(Message(error), c.message);
    // Rows without a path also come through here, where Param has to give an empty string.
    if (c.path2.empty()) {
      EXPECT_EQ(Param(error, "path"), c.path);
    } else {
      EXPECT_EQ(ParamNames(error), "path1,path2,$module");
      EXPECT_EQ(Param(error, "path1"), c.path);
      EXPECT_EQ(Param(error, "path2"), c.path2);
    }
    EXPECT_EQ(PosixErrno(error), c.errnoValue);
  }
  // Had the permissions call on `link` followed it, the mode would now be 0600 instead of 0640.
  struct stat status;
  ASSERT_EQ(stat(Path("target").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0640u);  // the link's target was left alone
}

TEST_F(PosixDirTest, ChangingOperationsSucceed) {
  WriteFile("f", "data");
  // The second value is the mode that ends up on disk: 0700 for d, and for hard further down.
  const uint32_t rights[] = {0, 0700};
  dir->SetLastError(Common::Error(kFileErrorRead, Common::MakeLineTag("t", "t", 1)));
  dir->CreateDir(u"d", rights);
  EXPECT_FALSE(dir->Failed());  // success replaces an earlier failure
  // The order matters: d must exist before f can move into it, and the links need d/g in place.
  // Both link calls take the new name first and the existing one second.
  dir->Rename(u"f", u"d/g");
  dir->CreateHardLink(u"hard", u"d/g");
  dir->CreateSymLink(u"soft", u"d/g");
  // Kind 3 makes a FIFO, which needs no special privilege, so the test also runs for ordinary
  // users. Setting the owner to the current user and group below works for the same reason.
  dir->CreateDeviceNode(u"fifo", 3, 0600, 0, 0);
  dir->SetAccessRights(u"hard", rights);
  dir->SetUnixOwner(u"soft", getuid(), getgid());
  EXPECT_FALSE(dir->Failed()) << Param(dir->GetLastError(), "path");

  struct stat status;
  ASSERT_EQ(stat(Path("d").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0700u);
  // hard and d/g are two names of one file. That gives a link count of 2, and the rights set
  // through hard show up on d/g.
  ASSERT_EQ(stat(Path("d/g").c_str(), &status), 0);
  EXPECT_EQ(status.st_nlink, 2u);
  EXPECT_EQ(status.st_mode & 0777, 0700u);
  char target[64] = {};
  // readlink writes no terminator; the zeroed array and the byte held back keep `target` a valid
  // string.
  ASSERT_GT(readlink(Path("soft").c_str(), target, sizeof target - 1), 0);
  EXPECT_STREQ(target, "d/g");  // stored as given
  ASSERT_EQ(lstat(Path("fifo").c_str(), &status), 0);
  EXPECT_TRUE(S_ISFIFO(status.st_mode));

  // d/g has to go before RemoveDir, which refuses a directory that still has entries.
  dir->Remove(u"hard");
  dir->Remove(u"soft");
  dir->Remove(u"d/g");
  dir->RemoveDir(u"d");
  EXPECT_FALSE(dir->Failed());
  EXPECT_EQ(access(Path("d").c_str(), F_OK), -1);
}

// Ids 143, 149 and 156 give fixed paths even with HOME unset. Ids 144 and 145 give HOME, and 144
// is refused with an open error when HOME is unset or, like home/u, not absolute. Id 150 is not
// supported even with a usable HOME.
TEST_F(PosixDirTest, SpecialDirectories) {
  const char* savedHome = getenv("HOME");
  // Copied because setenv and unsetenv may invalidate the pointer from getenv. The optional keeps
  // an unset HOME apart from an empty one.
  const std::optional<std::string> home =
      savedHome ? std::optional<std::string>(savedHome) : std::nullopt;
  struct Case {
    uint32_t id;
    const char* home;  // null: unset
    const char* path;  // null: refused
    uint32_t code;
  } cases[] = {
      {143, nullptr, "/var/lib", 0},
      {149, nullptr, "/tmp", 0},
      {156, nullptr, "/var/log", 0},
      {144, "/home/u", "/home/u", 0},
      {145, "/home/u", "/home/u", 0},
      {144, nullptr, nullptr, kFileErrorOpen},
      {144, "home/u", nullptr, kFileErrorOpen},
      {150, "/home/u", nullptr, kFileErrorNotSupported},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    if (c.home) {
      setenv("HOME", c.home, 1);
    } else {
      unsetenv("HOME");
    }
    std::unique_ptr<i_dir> special(dir->OpenSpecialDir(c.id));
    // Taking the error also clears it; a failure still held would make the next OpenSpecialDir
    // refuse.
    EXPECT_EQ(Code(dir->TakeLastError()), c.code);
    if (c.path) {
      ASSERT_NE(special, nullptr);
      EXPECT_EQ(static_cast<posix_dir*>(special.get())->GetPath(), c.path);
    } else {
      EXPECT_EQ(special, nullptr);
    }
  }
  if (home) {
    setenv("HOME", home->c_str(), 1);
  } else {
    unsetenv("HOME");
  }
}

// The result is 0 for the same place, 1 when the argument lies inside this directory and 2
// otherwise, including for a parent or null. A trailing slash makes no difference. A match must
// end at a slash: /ab begins with /a but is not inside it, while for the root the slash is already
// part of the path.
TEST_F(PosixDirTest, CompareLocation) {
  posix_dir a("/a");
  posix_dir aSlash("/a/");
  posix_dir ab("/ab");
  posix_dir inner("/a/b");
  posix_dir root("/");
  EXPECT_EQ(a.CompareLocation(&a), 0u);
  EXPECT_EQ(a.CompareLocation(&aSlash), 0u);
  EXPECT_EQ(a.CompareLocation(&inner), 1u);
  EXPECT_EQ(a.CompareLocation(&ab), 2u);
  EXPECT_EQ(inner.CompareLocation(&a), 2u);
  EXPECT_EQ(root.CompareLocation(&inner), 1u);
  EXPECT_EQ(a.CompareLocation(nullptr), 2u);
}

TEST_F(PosixDirTest, DriveSize) {
  uint64_t total = 0, free = 0, available = 0;
  dir->GetDriveSize(&total, &free, &available);
  EXPECT_FALSE(dir->Failed());
  EXPECT_GT(total, 0u);
  EXPECT_LE(free, total);
  // File systems may reserve blocks for the superuser, so the space available to ordinary users
  // can be less than the free space.
  EXPECT_LE(available, free);

  posix_dir missing(Path("missing"));
  missing.GetDriveSize(&total, &free, &available);
  EXPECT_EQ(Code(missing.GetLastError()), kFileErrorNotFound);
  EXPECT_EQ(Param(missing.GetLastError(), "path"), Path("missing"));
  // The three variables still held the first call's numbers, so the zero sum shows that a failing
  // call clears its outputs.
  EXPECT_EQ(total + free + available, 0u);
}

TEST_F(PosixDirTest, EntryTimesRequest) {
  WriteFile("f", "");
  ASSERT_EQ(symlink("f", Path("link").c_str()), 0);
  // Times before 1970 are the two's complement of their count; their milliseconds count forwards.
  const struct {
    // Seconds are rounded down, since tv_nsec cannot be negative. For -500 ms, plain division
    // would give 0 s and a remainder of -500 ms; rounding down gives -1 s plus 500 ms. An exact
    // -1000 ms must stay at -1 s with nothing left over.
    int64_t milliseconds;
    time_t seconds;
    long nanoseconds;
  } times[] = {
      {1'600'000'000'250, 1'600'000'000, 250'000'000},
      {-315'619'199'750, -315'619'200, 250'000'000},
      {-500, -1, 500'000'000},
      {-1000, -1, 0},
  };
  IoctlEntryTimesRequest request = {};
  struct stat status;
  for (const auto& t : times) {
    SCOPED_TRACE(t.milliseconds);
    // The third value comes back as the modification time and the last one as the access time:
    // 1'500'000'000'000 ms is read below as 1'500'000'000 s.
    request = {kIoctlSetEntryTimes, u"f", static_cast<uint64_t>(t.milliseconds), 0,
               1'500'000'000'000};
    dir->IOCTL(&request);
    EXPECT_FALSE(dir->Failed());
    ASSERT_EQ(stat(Path("f").c_str(), &status), 0);
    EXPECT_EQ(status.st_mtim.tv_sec, t.seconds);
    EXPECT_EQ(status.st_mtim.tv_nsec, t.nanoseconds);
    EXPECT_EQ(status.st_atim.tv_sec, 1'500'000'000);
  }

  // The request is used again with only its name changed. A symbolic link is refused instead of
  // having the times of its target changed.
  request.name = u"link";
  dir->IOCTL(&request);
  EXPECT_EQ(Code(dir->TakeLastError()), kFileErrorNotSupported);
  request.name = u"missing";
  dir->IOCTL(&request);
  const Common::Error error = dir->TakeLastError();
  EXPECT_EQ(Code(error), kFileErrorNotFound);
  EXPECT_EQ(Param(error, "path"), Path("missing"));
}

TEST_F(PosixDirTest, FileSystemAndDeviceRequests) {
  posix_dir proc("/proc");
  IoctlFileSystemRequest fileSystem = {kIoctlGetFileSystem, {}};
  proc.IOCTL(&fileSystem);
  EXPECT_FALSE(proc.Failed());
  EXPECT_EQ(std::u16string(fileSystem.name), u"PROCFS");

  posix_dir missing(Path("missing"));
  missing.IOCTL(&fileSystem);
  EXPECT_EQ(Code(missing.GetLastError()), kFileErrorNotFound);
  // This request reports the path with a trailing slash, unlike GetDriveSize, which reports the
  // same directory without one.
  EXPECT_EQ(Param(missing.GetLastError(), "path"), Path("missing/"));

  // A directory that does not exist yet answers the device of its nearest existing parent.
  posix_dir deep(Path("no/such/dir"));
  IoctlDeviceRequest device = {kIoctlGetDevice, nullptr, 0, 0};
  deep.IOCTL(&device);
  EXPECT_FALSE(deep.Failed());
  struct stat status;
  // None of no/such/dir exists, so the nearest existing parent is the temporary directory, and its
  // device is the expected answer.
  ASSERT_EQ(stat(dir_.c_str(), &status), 0);
  EXPECT_EQ(device.major, major(status.st_dev));
  EXPECT_EQ(device.minor, minor(status.st_dev));
  // The path in the answer is that of the directory asked, not of the parent whose device was
  // found.
  EXPECT_EQ(device.path, deep.GetDirPath());
}

TEST_F(PosixDirTest, OtherRequestsAreRefusedReplacingAFailure) {
  // Backup and restore are answered (core_file_backup_test); unknown codes are not.
  for (uint64_t code : {FourCharCode('Z', 'Z', 'Z', 'Z'), FourCharCode('G', 'M', 'F', 'N')}) {
    // The held read error must give way to the refusal, so IOCTL neither skips its work because of
    // an earlier failure nor leaves that failure in place.
    dir->SetLastError(Common::Error(kFileErrorRead, Common::MakeLineTag("t", "t", 1)));
    // A request starts with its code, from which IOCTL tells what it was given; the remaining
    // elements are zero.
    uint64_t request[8] = {code};
    dir->IOCTL(request);
    EXPECT_EQ(Code(dir->TakeLastError()), kFileErrorNotSupported);
  }
}

}  // namespace
