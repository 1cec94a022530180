// The defaults of the file and directory interfaces and the entry identifiers, over small fakes.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/file/file_test_util.h"
#include "core/include/file/dir.h"
#include "core/include/file/dir_iterator.h"
#include "core/include/file/file.h"

namespace {

using file_test::Code;
using file_test::Message;

// Small fakes supply just enough of the file and directory interfaces to run the code those
// interfaces provide themselves: exact reads and writes, GetSize, refusals, OpenParentDir and
// ResolveSymLinks. StringFile and SmallSink give short counts, and RecordingDir notes the names
// passed to OpenDir. An error stays stored in its object until TakeLastError removes it, so the
// tests take or inspect it before the next step. Where sharing or identity matters, they compare
// record or name pointers instead of contents.
constexpr Common::LineTag kTag = Common::MakeLineTag("core/file/interfaces_test", "Test", 1);

// A readable random-access file over a string; `failSeekEnd` makes the end unreachable.
class StringFile : public ri_file {
 public:
  explicit StringFile(std::string bytes) : bytes_(std::move(bytes)) {}

  // Coming up short is no error here: a read at the end just gives 0. Turning a short count into
  // an end-of-file error is left to the inherited exact Read.
  void Read(void* buffer, uint64_t size, uint64_t* got) override {
    *got = 0;
    if (Failed() || position_ >= bytes_.size()) return;
    *got = std::min<uint64_t>(size, bytes_.size() - position_);
    std::memcpy(buffer, bytes_.data() + position_, *got);
    position_ += *got;
  }
  uint64_t Seek(int64_t position) override { return position_ = position; }
  uint64_t SeekCurrent(int64_t delta) override { return position_ += delta; }
  uint64_t SeekEnd(int64_t delta) override {
    // The failure leaves position_ alone, so the test can expect the old position afterwards.
    if (failSeekEnd) {
      SetLastError(Common::Error(kFileErrorSeek, kTag));
      return 0;
    }
    return position_ = bytes_.size() + delta;
  }
  using i_file::Read;

  bool failSeekEnd = false;

 private:
  std::string bytes_;
  uint64_t position_ = 0;
};

// Writes at most `room` bytes in all.
class SmallSink : public o_file {
 public:
  explicit SmallSink(uint64_t room) : room_(room) {}
  // With room for 4 bytes, two writes of 3 give counts of 3 and 1; the sink itself stores no
  // error.
  void Write(const void*, uint64_t size, uint64_t* written) override {
    *written = std::min(size, room_);
    room_ -= *written;
  }
  using o_file::Write;

 private:
  uint64_t room_;
};

// A read-side directory that only records the names it is asked to open.
class RecordingDir : public i_dir {
 public:
  ri_file* OpenFile(const char16_t*, bool) override { return nullptr; }
  ri_file* OpenFile(iterator*, bool) override { return nullptr; }
  ri_file* OpenFile(file_identifier*, bool) override { return nullptr; }
  // The name is recorded even when the open then fails. On success the caller owns a fresh
  // directory with an empty list of its own.
  i_dir* OpenDir(const char16_t* name) override {
    opened.push_back(name);
    if (failOpenDir) {
      SetLastError(Common::Error(kFileErrorOpen, kTag));
      return nullptr;
    }
    return new RecordingDir;
  }
  i_dir* OpenDir(iterator*) override { return nullptr; }
  i_dir* OpenDir(file_identifier*) override { return nullptr; }
  iterator* GetIterator() override { return nullptr; }
  iterator* GetIterator(const char16_t*) override { return nullptr; }
  iterator* GetIterator(file_identifier*) override { return nullptr; }
  iterator* GetSelfIterator() override { return nullptr; }
  uint32_t CompareLocation(i_dir*) override { return 2; }
  int32_t CompareIdentifiers(file_identifier*, file_identifier*) override { return 0; }

  std::vector<std::u16string> opened;
  bool failOpenDir = false;
};

// The tag must be the source's constant plus the line, and the subtraction undoes that sum. The
// record is asserted to exist before the lines that dereference it, because a failed ASSERT leaves
// this helper.
void ExpectNotSupported(const Common::Error& error, const char* source, const char* function) {
  EXPECT_EQ(Code(error), kFileErrorNotSupported);
  EXPECT_EQ(Message(error), u"The operation is not supported.");
  ASSERT_NE(error.GetRecord(), nullptr);
  EXPECT_STREQ(error.GetRecord()->file, source);
  EXPECT_STREQ(error.GetRecord()->function, function);
  EXPECT_EQ(error.GetRecord()->tag - error.GetRecord()->line, Common::SourceConstant(source));
}

TEST(FileInterfacesTest, ExactReadStoresEndOfFileAndKeepsWhatArrived) {
  StringFile file("0123456789");
  char buffer[20] = {};
  file.Read(buffer, sizeof buffer);
  const Common::Error error = file.TakeLastError();
  EXPECT_EQ(Code(error), kFileErrorEndOfFile);
  EXPECT_EQ(Message(error), u"The end of the file has been reached.");
  EXPECT_STREQ(error.GetRecord()->file, "core/include/file/file");
  EXPECT_STREQ(error.GetRecord()->function, "Read");
  EXPECT_EQ(error.GetRecord()->line, 27u);
  // The 20-byte buffer starts zeroed, so the 10 bytes that arrived are followed by a NUL and
  // compare as a string.
  EXPECT_EQ(std::string(buffer), "0123456789");
  EXPECT_FALSE(file.Failed());  // taking the error leaves success

  // Exactly enough, or a read of nothing, stores nothing.
  file.Rewind();
  file.Read(buffer, 10);
  // The position is now at the end, yet asking for 0 bytes and getting 0 is a full read.
  file.Read(buffer, 0);
  EXPECT_FALSE(file.Failed());
}

TEST(FileInterfacesTest, ExactWriteStoresDiskFullWhenShort) {
  SmallSink sink(4);
  sink.Write("abc", 3);
  EXPECT_FALSE(sink.Failed());
  sink.Write("abc", 3);
  EXPECT_EQ(Code(sink.GetLastError()), kFileErrorDiskFull);
  EXPECT_EQ(Message(sink.GetLastError()), u"The disk is full.");
}

TEST(FileInterfacesTest, GetSizeLeavesPositionAndEarlierError) {
  StringFile file("0123456789");
  file.Seek(3);
  const Common::Error earlier(kFileErrorRead, kTag);
  file.SetLastError(earlier);
  // GetSize has to work despite the stored error and put the position back to 3. Comparing record
  // pointers shows that the very same error is still there, not an equal one.
  EXPECT_EQ(file.GetSize(), 10u);
  EXPECT_EQ(file.SeekCurrent(0), 3u);
  EXPECT_EQ(file.GetLastError().GetRecord(), earlier.GetRecord());
}

TEST(FileInterfacesTest, GetSizeThatCannotBeTakenIsAFailureNotANumber) {
  StringFile file("0123456789");
  file.Seek(4);
  file.failSeekEnd = true;
  // Zero is also the size of an empty file, so only the stored error tells the two apart.
  EXPECT_EQ(file.GetSize(), 0u);
  EXPECT_EQ(Code(file.GetLastError()), kFileErrorSeek);
  EXPECT_EQ(file.SeekCurrent(0), 4u);
}

// Each default runs twice: on a fresh file, where it must store its refusal, and on one that has
// already failed, where the first failure must stay. IOCTL has a different expected source because
// its refusal is tagged with another one than the lock calls.
TEST(FileInterfacesTest, FileDefaultsRefuseButKeepAnEarlierFailure) {
  struct Case {
    const char* function;
    const char* source;
    void (*call)(StringFile&);
  } cases[] = {
      {"IOCTL", "core/common/file_object",
       [](StringFile& f) {
         uint64_t request = 0;
         f.IOCTL(&request);
       }},
      {"LockShared", "core/include/file/file", [](StringFile& f) { f.LockShared(0, 0, false); }},
      {"Unlock", "core/include/file/file", [](StringFile& f) { f.Unlock(0, 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.function);
    StringFile file("x");
    c.call(file);
    ExpectNotSupported(file.TakeLastError(), c.source, c.function);

    const Common::Error earlier(kFileErrorRead, kTag);
    file.SetLastError(earlier);
    c.call(file);
    EXPECT_EQ(file.GetLastError().GetRecord(), earlier.GetRecord());
  }
}

// Unlike the file defaults, these overwrite a stored error. Each refusal is taken before the next
// call, so that it is plain which call stored it.
TEST(FileInterfacesTest, DirectoryDefaultsRefuseAndReplaceAnEarlierError) {
  RecordingDir dir;
  dir.SetLastError(Common::Error(kFileErrorRead, kTag));
  uint64_t request = 0;
  dir.IOCTL(&request);
  ExpectNotSupported(dir.TakeLastError(), "core/include/file/dir", "IOCTL");

  EXPECT_EQ(dir.OpenSpecialDir(144), nullptr);
  ExpectNotSupported(dir.TakeLastError(), "core/include/file/dir", "OpenSpecialDir");
  dir.EnableNotification(nullptr);
  ExpectNotSupported(dir.TakeLastError(), "core/include/file/dir", "EnableNotification");

  uint64_t total = 7, free = 7, available = 7;
  dir.GetDriveSize(&total, &free, &available);
  ExpectNotSupported(dir.TakeLastError(), "core/file/dir", "GetDriveSize");
  // Three untouched sevens make 21: a refusal must not write to the output values.
  EXPECT_EQ(total + free + available, 21u);
  char16_t label[4];
  dir.GetVolumeLabel(label, 4);
  ExpectNotSupported(dir.TakeLastError(), "core/file/dir", "GetVolumeLabel");

  EXPECT_EQ(dir.Duplicate(), nullptr);
  EXPECT_EQ(dir.GetDirPath(), nullptr);
  EXPECT_EQ(dir.GetDirFlags(), 137u);
  EXPECT_TRUE(dir.IsPathSeparator(u'\\'));
  EXPECT_TRUE(dir.IsPathSeparator(u'/'));
  EXPECT_EQ(dir.GetPathSeparator(), u'\\');
  EXPECT_FALSE(dir.IsPosixDir());
}

// The path pointer is an in-out argument that moves past the last slash on success. A bare name
// opens ".", "/c" opens "/" rather than an empty name, and a trailing slash leaves an empty rest.
TEST(FileInterfacesTest, OpenParentDirSplitsAtTheLastSlash) {
  struct Case {
    const char16_t* path;
    const char16_t* opened;
    const char16_t* rest;
  } cases[] = {
      {u"a/b/c", u"a/b", u"c"},
      {u"c", u".", u"c"},
      {u"/c", u"/", u"c"},
      {u"a/", u"a", u""},
  };
  for (const Case& c : cases) {
    RecordingDir dir;
    const char16_t* path = c.path;
    std::unique_ptr<i_dir> parent(dir.OpenParentDir(path));
    ASSERT_NE(parent, nullptr);
    ASSERT_EQ(dir.opened.size(), 1u);
    EXPECT_EQ(dir.opened[0], c.opened);
    EXPECT_EQ(std::u16string(path), c.rest);
  }

  RecordingDir failing;
  failing.failOpenDir = true;
  const char16_t* path = u"a/b";
  EXPECT_EQ(failing.OpenParentDir(path), nullptr);
  // A failed open leaves the caller's pointer at the full path.
  EXPECT_EQ(std::u16string(path), u"a/b");
}

TEST(FileInterfacesTest, ResolveSymLinksAnswersDotAndAClone) {
  RecordingDir dir;
  // The size 6 counts the five bytes of the name and its NUL.
  std::unique_ptr<the_identifier> id(the_identifier::Create(u"entry", "entry", 6));
  auto [where, entry] = dir.ResolveSymLinks(id.get());
  std::unique_ptr<i_dir> whereOwner(where);
  std::unique_ptr<file_identifier> entryOwner(entry);
  EXPECT_NE(where, nullptr);
  EXPECT_EQ(dir.opened, std::vector<std::u16string>{u"."});
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(static_cast<the_identifier*>(entry)->GetName(), id->GetName());

  // Without an identifier the directory still comes back and belongs to the caller, so it has to
  // be deleted.
  auto [noDir, noEntry] = dir.ResolveSymLinks(nullptr);
  delete noDir;
  EXPECT_EQ(noEntry, nullptr);

  dir.failOpenDir = true;
  auto [failedDir, failedEntry] = dir.ResolveSymLinks(id.get());
  EXPECT_EQ(failedDir, nullptr);
  // When the directory fails there must be no clone either, as a caller seeing the failure would
  // leak it.
  EXPECT_EQ(failedEntry, nullptr);
  EXPECT_EQ(Code(dir.GetLastError()), kFileErrorOpen);
}

TEST(FileIdentifierTest, EmptyIdentifiersShareOneRecordAndClonesShareTheirs) {
  std::unique_ptr<the_identifier> a(the_identifier::Create(nullptr, nullptr, 0));
  std::unique_ptr<the_identifier> b(the_identifier::Create(u"", nullptr, 0));
  // A null name and an empty one must lead to the same record, which only the equal pointers can
  // show.
  EXPECT_EQ(a->GetName(), b->GetName());
  EXPECT_EQ(std::u16string(a->GetName()), u"");
  EXPECT_EQ(a->GetBytes(), nullptr);

  std::unique_ptr<the_identifier> named(the_identifier::Create(u"n\u00e4me", "n\xc3\xa4me", 6));
  std::unique_ptr<the_identifier> clone(named->Clone());
  EXPECT_EQ(clone->GetName(), named->GetName());
  EXPECT_EQ(clone->GetBytes(), named->GetBytes());
  named.reset();  // the record lives on in the clone
  EXPECT_EQ(std::u16string(clone->GetName()), u"n\u00e4me");
  EXPECT_STREQ(static_cast<const char*>(clone->GetBytes()), "n\xc3\xa4me");

  the_identifier copy = *clone;
  // Assignment must leave the record shared with clone and join that of a.
  copy = *a;
  EXPECT_EQ(copy.GetName(), a->GetName());
}

}  // namespace
