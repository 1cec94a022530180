// File errors: errno refinement, the path-carrying records and the catalogue texts.
#include "core/include/file/file_error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>

#include "core/common/catalogue.h"
#include "core/file/file_test_util.h"

namespace {

using file_test::CauseCode;
using file_test::Code;
using file_test::Message;
using file_test::Param;
using file_test::ParamNames;
using file_test::PosixErrno;

// One fixed tag for all errors made here, so that a test can compare a record's tag and line with
// known values.
constexpr Common::LineTag kTag = Common::MakeLineTag("core/file/file_error_test", "Test", 1);

// Runs MakeFileError as if a system call had just failed with `errnoValue`. MakeFileError reads
// errno on entry, but LookupMessage is evaluated between the assignment and that read, so the
// lookup must leave errno alone.
Common::Error Make(int errnoValue, uint32_t code, unsigned message, const char* path1,
                   const char* path2 = nullptr) {
  errno = errnoValue;
  return MakeFileError(code, Common::LookupMessage(message), path1, path2, kTag);
}

// Each row goes through Refine with one path. For example, EPERM passed with kFileErrorDelete
// comes back as kFileErrorAccessDenied with the catalogue's access text, while EIO matches no case
// there and keeps kFileErrorRead and its message. A new case in Refine needs a row here.
TEST(FileErrorTest, ErrnoRefinesCodeAndMessage) {
  using Common::Msg::FileCreateError;
  using Common::Msg::FileDeleteError;
  using Common::Msg::FileLockFailed;
  using Common::Msg::FileOpenError;
  using Common::Msg::FileReadError;
  using Common::Msg::FileSeekError;
  using Common::Msg::FileWriteError;
  // `passed` and `passedMessage` are what the caller hands in; `code` and `message` are what the
  // finished error must hold.
  struct Case {
    int errnoValue;
    uint32_t passed;
    unsigned passedMessage;
    uint32_t code;
    const char16_t* message;
  } cases[] = {
      {EPERM, kFileErrorDelete, FileDeleteError, kFileErrorAccessDenied,
       u"Access to the file is denied."},
      {EACCES, kFileErrorDelete, FileDeleteError, kFileErrorAccessDenied,
       u"Access to the file is denied."},
      {ETXTBSY, kFileErrorOpen, FileOpenError, kFileErrorAccessDenied,
       u"Access to the file is denied."},
      // A lock refused for access reasons stays a lock failure.
      {EACCES, kFileErrorLock, FileLockFailed, kFileErrorLock, u"Failed to lock the file."},
      {EPERM, kFileErrorLock, FileLockFailed, kFileErrorLock, u"Failed to lock the file."},
      {ENOENT, kFileErrorOpen, FileOpenError, kFileErrorNotFound,
       u"The specified file does not exist."},
      {ENOMEM, kFileErrorRead, FileReadError, kFileErrorOutOfMemory,
       u"Not enough memory to complete the operation."},
      {EBUSY, kFileErrorDelete, FileDeleteError, kFileErrorDriveNotReady,
       u"The drive is not ready."},
      {ENODEV, kFileErrorOpen, FileOpenError, kFileErrorDriveNotReady, u"The drive is not ready."},
      {ENOMEDIUM, kFileErrorOpen, FileOpenError, kFileErrorDriveNotReady,
       u"The drive is not ready."},
      {EEXIST, kFileErrorCreate, FileCreateError, kFileErrorExists,
       u"The file (folder) already exists."},
      {ENOSPC, kFileErrorWrite, FileWriteError, kFileErrorDiskFull, u"The disk is full."},
      {EROFS, kFileErrorWrite, FileWriteError, kFileErrorReadOnly, u"The file is read-only."},
      {EOPNOTSUPP, kFileErrorCreate, FileCreateError, kFileErrorNotSupported,
       u"The operation is not supported."},
      // Anything else keeps what the caller passed.
      {EIO, kFileErrorRead, FileReadError, kFileErrorRead,
       u"Error occurred while reading the file."},
      {EINVAL, kFileErrorSeek, FileSeekError, kFileErrorSeek,
       u"Error occurred while searching in the file."},
  };
  for (const Case& c : cases) {
    // Names the errno in a failure's output. EPERM and EACCES each have two rows, so for them the
    // expected code is needed as well to tell which row failed.
    SCOPED_TRACE(c.errnoValue);
    const Common::Error error = Make(c.errnoValue, c.passed, c.passedMessage, "/x");
    EXPECT_EQ(Code(error), c.code);
    EXPECT_EQ(Message(error), c.message);
    EXPECT_EQ(Param(error, "path"), "/x");
    // 0xFFF1 is the code of the posix record. It must be the direct cause in every row, refined or
    // not, because the refined code alone no longer tells EPERM from EACCES or EBUSY from ENODEV.
    EXPECT_EQ(CauseCode(error), 0xFFF1u);
    EXPECT_EQ(PosixErrno(error), c.errnoValue);
  }
}

// With a single path the record gets the one-path kind, whose parameter is called "path". ENOENT
// also turns the passed open error into kFileErrorNotFound.
TEST(FileErrorTest, OnePathRecordAnswersPathOnly) {
  const Common::Error error = Make(ENOENT, kFileErrorOpen, Common::Msg::FileOpenError, "/x");
  EXPECT_EQ(Code(error), kFileErrorNotFound);
  EXPECT_EQ(ParamNames(error), "path,$module");
  EXPECT_EQ(Param(error, "path"), "/x");
  // "path1" belongs to the two-path kind only. Param turns a null answer into an empty string, so
  // an unknown name shows up here as "".
  EXPECT_EQ(Param(error, "path1"), "");
  EXPECT_EQ(Param(error, "$module"), Common::kModuleId);
  EXPECT_EQ(error.GetRecord()->tag, kTag.tag);
  EXPECT_EQ(error.GetRecord()->line, kTag.line);
}

// EXDEV is not among the values Refine handles, so the rename code and message stay as passed and
// only the cause shows the errno. The paths must keep the caller's order, source before target.
TEST(FileErrorTest, TwoPathRecordAnswersBothPaths) {
  const Common::Error error =
      Make(EXDEV, kFileErrorRename, Common::Msg::FileRenameError, "/a/from", "/b/to");
  EXPECT_EQ(Code(error), kFileErrorRename);
  EXPECT_EQ(Message(error), u"Error occurred while renaming the file.");
  EXPECT_EQ(ParamNames(error), "path1,path2,$module");
  EXPECT_EQ(Param(error, "path1"), "/a/from");
  EXPECT_EQ(Param(error, "path2"), "/b/to");
  EXPECT_EQ(Param(error, "path"), "");
  EXPECT_EQ(PosixErrno(error), EXDEV);
}

// Without paths, MakePathError falls back to a plain Common::Error, so "$module" is the only
// parameter name left. MakeFileError adds the posix cause after that choice, so it is there all
// the same.
TEST(FileErrorTest, NoPathGivesAnOrdinaryRecordWithTheCause) {
  const Common::Error error = Make(EIO, kFileErrorRead, Common::Msg::FileReadError, nullptr);
  EXPECT_EQ(Code(error), kFileErrorRead);
  EXPECT_EQ(ParamNames(error), "$module");
  EXPECT_EQ(PosixErrno(error), EIO);
}

// Copied texts are stored as offsets into the record's own block, and PathAt adds the offset to
// the address of the record it is asked about. The texts must therefore still resolve when the
// block is duplicated by a clone or rebuilt from a blob at another address.
TEST(FileErrorTest, CopiedTextsSurviveCloneAndBlob) {
  // A message outside the catalogue is copied into the record after the paths' fields.
  errno = EIO;
  Common::Error error = MakeFileError(kFileErrorRead, u"own text", "/p1", "/p2", kTag);
  // This second handle is what makes the record shared; without it SetCause would have no reason
  // to clone.
  const Common::Error shared = error;
  error.SetCause(Common::Error(9, kTag));  // shared first record: the handle moves to a clone
  // An ASSERT, since with both handles on one record the checks below would say nothing about a
  // clone.
  ASSERT_NE(error.GetRecord(), shared.GetRecord());
  EXPECT_EQ(Message(error), u"own text");
  EXPECT_EQ(Param(error, "path1"), "/p1");
  EXPECT_EQ(Param(error, "path2"), "/p2");

  // The blob is made from `shared`, which still has the posix cause that MakeFileError attached,
  // so the last check also covers the cause chain.
  uint32_t size = 0;
  uint8_t* blob = Common::Error::ToBlob(shared, size);
  const Common::Error back = Common::Error::FromBlob(blob, size);
  // Freed before `back` is inspected, so the rebuilt error must not depend on the buffer it was
  // read from.
  delete[] blob;
  EXPECT_EQ(Code(back), kFileErrorRead);
  EXPECT_EQ(Message(back), u"own text");
  EXPECT_EQ(Param(back, "path1"), "/p1");
  EXPECT_EQ(Param(back, "path2"), "/p2");
  EXPECT_EQ(PosixErrno(back), EIO);
}

// EOPNOTSUPP refines to kFileErrorNotSupported, the very code passed in, so Refine returns before
// it replaces the message. Otherwise the hard link text would give way to the general "The
// operation is not supported."
TEST(FileErrorTest, SameCodeKeepsTheCallersMessage) {
  const Common::Error error =
      Make(EOPNOTSUPP, kFileErrorNotSupported, Common::Msg::FileHardLinksNotSupported, "/a", "/b");
  EXPECT_EQ(Code(error), kFileErrorNotSupported);
  EXPECT_EQ(Message(error), u"Hard links are not supported by the file system.");
}

// MakePathError neither reads errno nor adds a posix record, so it suits failures that no system
// call reported; CauseCode gives 0 for the absent cause. The null second path selects the one-path
// kind, hence "path".
TEST(FileErrorTest, PathErrorHasNoSystemCause) {
  const Common::Error error = MakePathError(
      kFileErrorRead, Common::LookupMessage(Common::Msg::FileReadError), "/d", nullptr, kTag);
  EXPECT_EQ(Param(error, "path"), "/d");
  EXPECT_EQ(CauseCode(error), 0u);
}

// Pins the exact wording behind each message id. Refine takes its replacement texts from the same
// catalogue, so a changed text has to be updated in the errno table above too.
TEST(FileErrorTest, EveryCodeHasItsCatalogueText) {
  struct Case {
    unsigned message;
    const char16_t* text;
  } cases[] = {
      {Common::Msg::FileReadError, u"Error occurred while reading the file."},
      {Common::Msg::FileEndOfFile, u"The end of the file has been reached."},
      {Common::Msg::FileWriteError, u"Error occurred while writing to the file."},
      {Common::Msg::FileDiskFull, u"The disk is full."},
      {Common::Msg::FileSeekError, u"Error occurred while searching in the file."},
      {Common::Msg::FileOutOfMemory, u"Not enough memory to complete the operation."},
      {Common::Msg::FileOpenError, u"Error occurred while opening the file."},
      {Common::Msg::FileDeleteError, u"Error occurred while deleting the file."},
      {Common::Msg::FileRenameError, u"Error occurred while renaming the file."},
      {Common::Msg::FileCreateError, u"Error occurred while creating the file."},
      {Common::Msg::FileDriveNotReady, u"The drive is not ready."},
      {Common::Msg::FileReadOnly, u"The file is read-only."},
      {Common::Msg::FileNotSupported, u"The operation is not supported."},
      {Common::Msg::FileHardLinksNotSupported, u"Hard links are not supported by the file system."},
      {Common::Msg::FileSymLinksNotSupported,
       u"Symbolic links are not supported by the file system."},
      {Common::Msg::FileNotFound, u"The specified file does not exist."},
      {Common::Msg::FileAlreadyExists, u"The file (folder) already exists."},
      {Common::Msg::FileAccessDenied, u"Access to the file is denied."},
      {Common::Msg::FileLockFailed, u"Failed to lock the file."},
      {Common::Msg::FileCorrupted, u"The file is corrupted."},
      {Common::Msg::FileCanceled, u"Canceled."},
      {Common::Msg::FileRecoveryError, u"Error occurred while recovering."},
      {Common::Msg::FileSecurityError,
       u"Security error occurred while opening the file for writing."},
  };
  // The std::u16string makes the comparison look at the characters; two bare pointers would be
  // compared by address.
  for (const Case& c : cases) EXPECT_EQ(std::u16string(Common::LookupMessage(c.message)), c.text);
}

}  // namespace
