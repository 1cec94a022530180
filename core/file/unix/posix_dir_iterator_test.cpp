// The cursors of the POSIX directory over a temporary directory: the listing, what each entry
// tells, opening by entry and identifier, and the end and read errors.
#include "core/file/unix/posix_dir_iterator.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <string>

#include "core/file/file_test_util.h"
#include "core/file/unix/file_name.h"

namespace {

using file_test::Code;
using file_test::Message;
using file_test::Param;
using file_test::PosixErrno;

// Dropping the part below a millisecond rounds towards the past even before 1970, since tv_nsec
// counts forward from tv_sec: {-1, 500'000'000} gives -1000 + 500 = -500, held modulo 2^64.
uint64_t Milliseconds(const struct timespec& time) {
  return static_cast<uint64_t>(time.tv_sec) * 1000 + static_cast<uint64_t>(time.tv_nsec) / 1000000;
}

// SetUp does not call the base's SetUp, so it relies on dir_ being filled by the time the fixture
// is constructed.
class PosixDirIteratorTest : public file_test::TempDirTest {
 protected:
  void SetUp() override { dir = std::make_unique<posix_dir>(dir_); }

  // The caller owns the cursor. A cursor moves forward only, so tests call this again whenever
  // they look for another entry: the listing order is unspecified and the entry may already have
  // been passed.
  std::unique_ptr<i_dir::iterator> Entries() {
    return std::unique_ptr<i_dir::iterator>(dir->GetIterator());
  }
  // Moves `entries` onto the entry named `name`; false at the end.
  static bool SeekTo(i_dir::iterator& entries, const std::u16string& name) {
    // The search starts at the current entry, not behind it. A held error stops it at once,
    // whether that is the end or a failed read, so GetName is not asked once there is no entry.
    for (; !entries.Failed(); entries.Next()) {
      if (entries.GetName() == name) return true;
    }
    return false;
  }

  std::unique_ptr<posix_dir> dir;
};

TEST_F(PosixDirIteratorTest, ListsEveryEntryButDotAndDotDot) {
  WriteFile("a", "12345");
  // Guards the filter for "." and "..": comparing just the leading dots would lose this name.
  WriteFile("..x", "");
  WriteFile(".hidden", "");
  ASSERT_EQ(mkdir(Path("d").c_str(), 0755), 0);
  ASSERT_EQ(symlink("a", Path("l").c_str()), 0);
  // The FIFO is listed but must not be opened here: opening one for reading blocks until a writer
  // comes.
  ASSERT_EQ(mkfifo(Path("p").c_str(), 0600), 0);

  std::map<std::u16string, uint32_t> kinds;
  auto entries = Entries();
  ASSERT_NE(entries, nullptr);
  EXPECT_FALSE(dir->Failed());
  // Collecting into a map makes the comparison below independent of the order in which the file
  // system lists the entries.
  for (; !entries->Failed(); entries->Next()) kinds[entries->GetName()] = entries->GetType();
  const Common::Error end = entries->TakeLastError();
  EXPECT_EQ(Code(end), kFileErrorEndOfFile);
  EXPECT_EQ(Message(end), u"The end of the file has been reached.");
  // The cursor keeps the directory's path with a slash behind it, and its own errors carry that
  // form.
  EXPECT_EQ(Param(end, "path"), dir_ + "/");

  const std::map<std::u16string, uint32_t> expected = {
      {u"a", kEntryRegular},   {u"..x", kEntryRegular}, {u".hidden", kEntryRegular},
      {u"d", kEntryDirectory}, {u"l", kEntrySymLink},   {u"p", kEntryFifo}};
  EXPECT_EQ(kinds, expected);
}

TEST_F(PosixDirIteratorTest, EntriesTellTheirStatus) {
  WriteFile("a", "12345");
  WriteFile(".hidden", "");
  ASSERT_EQ(symlink("a", Path("l").c_str()), 0);
  struct stat status;
  // The reference values come from lstat, as the cursor's do, and are taken after the last change
  // to the directory so that both see the same state.
  ASSERT_EQ(lstat(Path("a").c_str(), &status), 0);

  auto entries = Entries();
  ASSERT_TRUE(SeekTo(*entries, u"a"));
  EXPECT_EQ(entries->GetSize(), 5u);
  EXPECT_EQ(entries->GetAllocatedSize(), static_cast<uint64_t>(status.st_blocks) * 512);
  EXPECT_EQ(entries->GetUnixMode(), status.st_mode);
  EXPECT_EQ(entries->GetUnixOwner(), status.st_uid);
  EXPECT_EQ(entries->GetUnixGroup(), status.st_gid);
  EXPECT_EQ(entries->GetLinkCount(), 1u);
  EXPECT_EQ(entries->GetInode(), status.st_ino);
  EXPECT_EQ(entries->GetModificationTime(), Milliseconds(status.st_mtim));
  EXPECT_EQ(entries->GetChangeTime(), Milliseconds(status.st_ctim));
  EXPECT_EQ(entries->GetAccessTime(), Milliseconds(status.st_atim));
  // The POSIX cursors override neither of these two getters, so the inherited answers are checked:
  // 0 for the creation time and all bits set for the attributes.
  EXPECT_EQ(entries->GetCreationTime(), 0u);
  EXPECT_EQ(entries->GetDOSAttributes(), 0xFFFFFFFFu);
  EXPECT_FALSE(entries->IsHidden());
  EXPECT_EQ(entries->GetLinkTarget(), nullptr);
  EXPECT_EQ(std::u16string(entries->GetAlternateName()), u"a");

  entries = Entries();
  ASSERT_TRUE(SeekTo(*entries, u".hidden"));
  EXPECT_TRUE(entries->IsHidden());

  entries = Entries();
  ASSERT_TRUE(SeekTo(*entries, u"l"));
  ASSERT_NE(entries->GetLinkTarget(), nullptr);
  // Asked twice because the cursor's linkPath_ changes its meaning with the first read, from the
  // link's path to its resolved target; the second call must not treat it as a link to read.
  EXPECT_EQ(std::u16string(entries->GetLinkTarget()), u"a");
  EXPECT_EQ(std::u16string(entries->GetLinkTarget()), u"a");  // from the cache
  EXPECT_FALSE(entries->Failed());
}

// A time before 1970 is the two's complement of its count of milliseconds, rounded down.
TEST_F(PosixDirIteratorTest, TimesBefore1970AreNegativeCounts) {
  WriteFile("old", "");
  // The first case traced: -315'619'200 * 1000 + 250 = -315'619'199'750. Cutting towards zero
  // instead of down would turn the third case, -0.000000001 seconds, into 0 rather than -1.
  const struct {
    struct timespec time;
    int64_t milliseconds;
  } cases[] = {
      {{-315'619'200, 250'000'000}, -315'619'199'750},
      {{-1, 500'000'000}, -500},
      {{-1, 999'999'999}, -1},
      {{0, 999'999}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.milliseconds);
    // utimensat takes the access time first and the modification time second; both are set so that
    // both getters can be checked.
    const struct timespec times[2] = {c.time, c.time};
    ASSERT_EQ(utimensat(AT_FDCWD, Path("old").c_str(), times, 0), 0);
    // Each case needs a new cursor, because a cursor keeps its lstat until it moves and would go
    // on telling the previous case's times.
    auto entries = Entries();
    ASSERT_TRUE(SeekTo(*entries, u"old"));
    EXPECT_EQ(entries->GetModificationTime(), static_cast<uint64_t>(c.milliseconds));
    EXPECT_EQ(entries->GetAccessTime(), static_cast<uint64_t>(c.milliseconds));
  }
}

TEST_F(PosixDirIteratorTest, EmptyDirectoryHoldsTheEndAtOnce) {
  auto entries = Entries();
  ASSERT_NE(entries, nullptr);
  // Reaching the end is the cursor's error, not the directory's: an empty directory was opened
  // successfully.
  EXPECT_FALSE(dir->Failed());
  EXPECT_EQ(Code(entries->GetLastError()), kFileErrorEndOfFile);
  EXPECT_EQ(entries->GetName(), nullptr);
  EXPECT_EQ(entries->GetIdentifier(), nullptr);
  EXPECT_EQ(entries->GetSize(), 0u);
  // Moving on from the end is allowed and leaves the cursor there, with the same error.
  entries->Next();
  EXPECT_EQ(Code(entries->GetLastError()), kFileErrorEndOfFile);
}

// Needs a file system that fills in the type of its directory entries. With DT_UNKNOWN the cursor
// falls back to the lstat, which fails once the directory is removed.
TEST_F(PosixDirIteratorTest, TypeComesFromTheListingWithoutAStat) {
  ASSERT_EQ(mkdir(Path("d").c_str(), 0755), 0);
  auto entries = Entries();
  ASSERT_TRUE(SeekTo(*entries, u"d"));
  // Seeking compared names only, so no lstat is held yet; asking for the size before this point
  // would have cached one and hidden the failure expected below.
  ASSERT_EQ(rmdir(Path("d").c_str()), 0);
  // The entry is gone: only the listing can still tell its type.
  EXPECT_EQ(entries->GetType(), kEntryDirectory);
  EXPECT_FALSE(entries->Failed());
  // The first question the listing cannot answer: the lstat runs now, fails, and leaves 0 as the
  // result and the error on the cursor.
  EXPECT_EQ(entries->GetSize(), 0u);
  const Common::Error error = entries->TakeLastError();
  EXPECT_EQ(Code(error), kFileErrorNotFound);
  EXPECT_EQ(Param(error, "path"), Path("d"));
}

TEST_F(PosixDirIteratorTest, OpeningByEntryAndIdentifier) {
  WriteFile("a", "content a");
  WriteFile("b", "content b");
  ASSERT_EQ(mkdir(Path("d").c_str(), 0755), 0);
  auto entries = Entries();
  ASSERT_TRUE(SeekTo(*entries, u"a"));
  std::unique_ptr<file_identifier> a(entries->GetIdentifier());
  std::unique_ptr<ri_file> byEntry(dir->OpenFile(entries.get(), true));
  entries = Entries();
  ASSERT_TRUE(SeekTo(*entries, u"b"));
  // The identifier is used after its cursor has been replaced, so it has to stay valid without it.
  std::unique_ptr<file_identifier> b(entries->GetIdentifier());
  entries = Entries();
  ASSERT_TRUE(SeekTo(*entries, u"d"));
  std::unique_ptr<posix_dir> sub(dir->OpenDir(entries.get()));

  ASSERT_TRUE(a && b && byEntry && sub);
  // Exactly the nine characters of "content a", without a terminator, hence the strings built with
  // an explicit size.
  char buffer[9];
  byEntry->Read(buffer, sizeof buffer);
  EXPECT_EQ(std::string(buffer, sizeof buffer), "content a");
  std::unique_ptr<ri_file> byId(dir->OpenFile(b.get(), true));
  ASSERT_NE(byId, nullptr);
  byId->Read(buffer, sizeof buffer);
  EXPECT_EQ(std::string(buffer, sizeof buffer), "content b");
  EXPECT_EQ(sub->GetPath(), Path("d"));

  EXPECT_EQ(dir->CompareIdentifiers(a.get(), b.get()), -1);
  EXPECT_EQ(dir->CompareIdentifiers(b.get(), a.get()), 1);
  EXPECT_EQ(dir->CompareIdentifiers(a.get(), a.get()), 0);
  std::unique_ptr<the_identifier> empty(the_identifier::Create(nullptr, nullptr, 0));
  // An identifier without bytes sorts before one that has some.
  EXPECT_EQ(dir->CompareIdentifiers(empty.get(), a.get()), -1);

  // An identifier without bytes, or an iterator past its end, names nothing.
  EXPECT_EQ(dir->OpenFile(empty.get(), true), nullptr);
  EXPECT_EQ(Code(dir->TakeLastError()), kFileErrorOpen);
  entries->Next();
  while (!entries->Failed()) entries->Next();
  // The failure is stored in the directory that was asked to open, while the cursor holds its own
  // end error.
  EXPECT_EQ(dir->OpenDir(entries.get()), nullptr);
  const Common::Error error = dir->TakeLastError();
  EXPECT_EQ(Code(error), kFileErrorOpen);
  EXPECT_EQ(Message(error), u"Error occurred while opening the file.");
}

TEST_F(PosixDirIteratorTest, NamesTheCharacterSetCannotSpellStillWork) {
  // The byte 0xFF never occurs in UTF-8. It is expected back as the private use character 0xF8FF,
  // which OpenFile by name must turn into the same byte again to find the file.
  const std::string raw = "x\xFF";
  WriteFile(raw, "odd");
  auto entries = Entries();
  ASSERT_NE(entries, nullptr);
  const std::u16string name = std::u16string(u"x") + char16_t{0xF8FF};
  EXPECT_EQ(entries->GetName(), name);
  std::unique_ptr<ri_file> byEntry(dir->OpenFile(entries.get(), true));
  std::unique_ptr<ri_file> byName(dir->OpenFile(name.c_str(), true));
  std::unique_ptr<file_identifier> id(entries->GetIdentifier());
  std::unique_ptr<ri_file> byId(dir->OpenFile(id.get(), true));
  EXPECT_TRUE(byEntry && byName && byId);
  // Identifiers carry the raw 8-bit name rather than the converted one; the comparison also relies
  // on a terminating zero behind the bytes.
  EXPECT_STREQ(static_cast<const char*>(static_cast<the_identifier*>(id.get())->GetBytes()),
               raw.c_str());
}

TEST_F(PosixDirIteratorTest, SelfIteratorsStandOnOnePath) {
  WriteFile("a", "123");
  std::unique_ptr<i_dir::iterator> self(dir->GetSelfIterator());
  ASSERT_NE(self, nullptr);
  EXPECT_EQ(std::u16string(self->GetName()),
            FromFileName(dir_.substr(dir_.rfind('/') + 1).c_str()));
  EXPECT_EQ(self->GetType(), kEntryDirectory);
  // A cursor on a single path refuses to move with "not supported", so callers can tell this from
  // the end of a listing.
  self->Next();
  EXPECT_EQ(Code(self->GetLastError()), kFileErrorNotSupported);

  std::unique_ptr<i_dir::iterator> named(dir->GetIterator(u"a"));
  ASSERT_NE(named, nullptr);
  EXPECT_EQ(std::u16string(named->GetName()), u"a");
  EXPECT_EQ(named->GetSize(), 3u);
  std::unique_ptr<file_identifier> id(named->GetIdentifier());
  std::unique_ptr<i_dir::iterator> byId(dir->GetIterator(id.get()));
  ASSERT_NE(byId, nullptr);
  EXPECT_EQ(byId->GetSize(), 3u);

  // Nothing follows the last slash of "/", so the name falls back to the slash itself.
  posix_dir root("/");
  std::unique_ptr<i_dir::iterator> top(root.GetSelfIterator());
  ASSERT_NE(top, nullptr);
  EXPECT_EQ(std::u16string(top->GetName()), u"/");

  EXPECT_EQ(dir->GetIterator(u"missing"), nullptr);
  const Common::Error error = dir->TakeLastError();
  EXPECT_EQ(Code(error), kFileErrorNotFound);
  EXPECT_EQ(Param(error, "path"), Path("missing"));
  // The cast picks the overload; a bare nullptr would fit the one taking a name equally well.
  EXPECT_EQ(dir->GetIterator(static_cast<file_identifier*>(nullptr)), nullptr);
  EXPECT_EQ(Code(dir->TakeLastError()), kFileErrorOpen);
}

TEST_F(PosixDirIteratorTest, MissingDirectoryCannotBeListed) {
  posix_dir missing(Path("missing"));
  EXPECT_EQ(missing.GetIterator(), nullptr);
  const Common::Error error = missing.TakeLastError();
  EXPECT_EQ(Code(error), kFileErrorNotFound);
  EXPECT_EQ(Param(error, "path"), Path("missing"));
  EXPECT_EQ(PosixErrno(error), ENOENT);

  // A path that exists but is no directory gives the general open error, unlike the missing one
  // above; the errno kept in the error tells the cause.
  WriteFile("file", "");
  posix_dir notADirectory(Path("file"));
  EXPECT_EQ(notADirectory.GetIterator(), nullptr);
  const Common::Error openError = notADirectory.TakeLastError();
  EXPECT_EQ(Code(openError), kFileErrorOpen);
  EXPECT_EQ(Message(openError), u"Error occurred while opening the file.");
  EXPECT_EQ(Param(openError, "path"), Path("file"));
  EXPECT_EQ(PosixErrno(openError), ENOTDIR);
}

// Swaps a regular file in under the listing's descriptor once the first entries were read.
class BrokenListingDir : public posix_dir {
 public:
  using posix_dir::posix_dir;
  // Remembers the handle before passing it on. The cursor still owns and closes it, so handle_ may
  // be used only while that cursor lives.
  iterator* MakeIterator(const char* path, DIR* handle) override {
    handle_ = handle;
    return posix_dir::MakeIterator(path, handle);
  }
  DIR* handle_ = nullptr;
};

TEST_F(PosixDirIteratorTest, AFailingListingIsAReadErrorNotTheEnd) {
  WriteFile("a", "");
  BrokenListingDir broken(dir_);
  std::unique_ptr<i_dir::iterator> entries(broken.GetIterator());
  ASSERT_NE(entries, nullptr);
  ASSERT_FALSE(entries->Failed());
  const int file = open(Path("a").c_str(), O_RDONLY);
  ASSERT_GE(file, 0);
  // dup2 replaces what the descriptor number refers to, so the DIR stays usable but its next read
  // from the kernel hits a regular file and fails with ENOTDIR.
  ASSERT_GE(dup2(file, dirfd(broken.handle_)), 0);
  close(file);
  while (!entries->Failed()) entries->Next();
  const Common::Error error = entries->TakeLastError();
  EXPECT_EQ(Code(error), kFileErrorRead);
  EXPECT_EQ(Message(error), u"Error occurred while reading the file.");
  EXPECT_EQ(Param(error, "path"), dir_ + "/");
  EXPECT_EQ(PosixErrno(error), ENOTDIR);
}

}  // namespace
