// The POSIX directory: paths of names, opening files and sub-directories, special directories,
// locations and drive sizes.
#include "core/file/unix/posix_dir.h"

#include <fcntl.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/common/assert.h"
#include "core/common/module_path.h"
#include "core/file/unix/file_name.h"
#include "core/file/unix/posix_dir_iterator.h"
#include "core/file/unix/posix_file.h"
#include "core/include/file/file_error.h"
#include "platform/fennix/fennix.h"

namespace {

constexpr char kSource[] = "core/file/unix/posix_dir";

// Set once SIGXFSZ is ignored, so that writing past the file-size limit fails with EFBIG instead
// of killing the process. Never reset.
std::atomic<bool> gFileSizeSignalIgnored{false};

Common::LineTag Tag(const char* function, uint32_t line) {
  return Common::MakeLineTag(kSource, function, line);
}

// For failures where no path could be built from the name, entry or identifier. No system call has
// failed at that point, so neither errno nor a path goes into the error.
Common::Error OpenError(const char* function, uint32_t line) {
  return FileError(kFileErrorOpen, Common::Msg::FileOpenError, Tag(function, line));
}

// The open error of a failed system call on `path`; call it right after, as it reads errno.
Common::Error OpenFailure(const std::string& path, const char* function, uint32_t line) {
  return MakeFileError(kFileErrorOpen, Common::LookupMessage(Common::Msg::FileOpenError),
                       path.c_str(), nullptr, Tag(function, line));
}

Common::Error OutOfMemory(const char* function, uint32_t line) {
  return FileError(kFileErrorOutOfMemory, Common::Msg::FileOutOfMemory, Tag(function, line));
}

}  // namespace

// Adds a slash only when the last character is not one: "/tmp" becomes "/tmp/", "/" stays "/", and
// an empty path becomes "/".
std::string WithTrailingSlash(const std::string& path) {
  if (!path.empty() && path.back() == '/') return path;
  return path + '/';
}

// Returns a new object that the caller must delete, or nullptr if the allocation fails.
posix_dir* CreateWorkingDir() {
  // The lambda runs once, on the first call. A later chdir is therefore not noticed, and each call
  // yields the same directory.
  static const std::string workingDir = [] {
    char buffer[4096];
    // getcwd also fails when the path and its terminating null do not fit into the 4096 bytes; the
    // root directory is used then.
    return std::string(getcwd(buffer, sizeof buffer) ? buffer : "/");
  }();
  return new (std::nothrow) posix_dir(workingDir);
}

// The PathOf overloads return false for input they cannot use and leave both `path` and the last
// error alone, so the caller has to report the failure. Here that means a null name or one that
// converts to no bytes.
bool posix_dir::PathOf(const char16_t* name, std::string& path) const {
  if (!name) return false;
  const std::string bytes = ToFileName(name);
  if (bytes.empty()) return false;
  path = Common::NormalizePath(path_, bytes);
  return true;
}

// The cast yields null for a null entry and for an iterator of another i_dir implementation, so
// both are refused, as is an empty name. The raw name goes into the path as bytes, without a
// detour through char16_t.
bool posix_dir::PathOf(i_dir::iterator* entry, std::string& path) const {
  auto statEntry = dynamic_cast<stat_iterator*>(entry);
  const char* raw = statEntry ? statEntry->GetRawName() : nullptr;
  if (!raw || !*raw) return false;
  path = Common::NormalizePath(path_, raw);
  return true;
}

// Works like the iterator overload: the identifier's bytes are read as a null-terminated name
// relative to this directory.
bool posix_dir::PathOf(file_identifier* id, std::string& path) const {
  auto identifier = dynamic_cast<the_identifier*>(id);
  auto raw = identifier ? static_cast<const char*>(identifier->GetBytes()) : nullptr;
  if (!raw || !*raw) return false;
  path = Common::NormalizePath(path_, raw);
  return true;
}

// For callers that do not need to know which step failed; the last error still tells them the
// reason.
posix_file* posix_dir::Open(const std::string& path, uint32_t flags, bool rangeLocks,
                            uint32_t mode) {
  OpenStep failed;
  return OpenAt(path, flags, rangeLocks, mode, failed);
}

// Opens the descriptor, marks it close-on-exec, locks it unless `rangeLocks` is set, wraps it in a
// posix_file and truncates last. Each failure returns nullptr with the last error set and `failed`
// naming the step; success clears the last error.
posix_file* posix_dir::OpenAt(const std::string& path, uint32_t flags, bool rangeLocks,
                              uint32_t mode, OpenStep& failed) {
  failed = OpenStep::kNone;
  // A file that somebody else holds locked is never truncated: truncate once the lock is ours.
  bool truncateAfterLock = false;
  // With `rangeLocks` no lock is taken here, so O_TRUNC stays in the flags and open itself empties
  // the file.
  if (!rangeLocks && (flags & O_TRUNC)) {
    flags &= ~static_cast<uint32_t>(O_TRUNC);
    truncateAfterLock = true;
  }
  // The access mode is a field of values, not single bits, and O_RDONLY is 0 on Linux, so it must
  // be masked out before comparing: O_RDWR | O_CREAT gives O_RDWR.
  const uint32_t access = flags & O_ACCMODE;
  if (access != O_RDONLY && !gFileSizeSignalIgnored.load()) {
    // The signal disposition applies to the whole process. The flag is stored only after this
    // call, so a thread that reads true can rely on the signal being ignored already. Two threads
    // may both get here, and both then set the same SIG_IGN.
    signal(SIGXFSZ, SIG_IGN);
    gFileSizeSignalIgnored.store(true);
  }

  const int descriptor = LinuxExOpen(path.c_str(), static_cast<int>(flags), static_cast<int>(mode));
  if (descriptor == -1) {
    failed = OpenStep::kOpen;
    SetLastError(OpenFailure(path, "Open", __LINE__));
    return nullptr;
  }
  // Keeps the descriptor from staying open in a program that this process starts through exec.
  if (fcntl(descriptor, F_SETFD, FD_CLOEXEC) == -1) {
    failed = OpenStep::kOpen;
    // The error is built before the descriptor is closed, because closing may change the errno
    // that OpenFailure reads.
    SetLastError(OpenFailure(path, "Open", __LINE__));
    Common::SafeClose(descriptor);
    return nullptr;
  }
  if (!rangeLocks) {
    // The lock call is told whether the descriptor was opened for writing: false for O_RDONLY,
    // true for O_WRONLY and O_RDWR.
    Common::Error lock = DoLockFileHandle(true, descriptor, access != O_RDONLY, false, 0, 0);
    if (lock.GetCode() != 0) {
      // Any lock failure is reported as access denied, with the lock's own error as the cause. The
      // separate step value lets Create pass this error on unchanged.
      failed = OpenStep::kLock;
      Common::Error denied =
          FileError(kFileErrorAccessDenied, Common::Msg::FileAccessDenied, Tag("Open", __LINE__));
      denied.SetCause(lock);
      SetLastError(std::move(denied));
      LinuxExClose(descriptor);
      return nullptr;
    }
  }

  // From here on the descriptor belongs to the file object. That is why the truncation failure
  // below deletes the file and does not close the descriptor itself.
  auto file = new (std::nothrow) posix_file(descriptor, rangeLocks);
  if (!file) {
    failed = OpenStep::kOpen;
    LinuxExClose(descriptor);
    SetLastError(OutOfMemory("Open", __LINE__));
    return nullptr;
  }
  if (truncateAfterLock) {
    file->Truncate(0);
    if (file->Failed()) {
      failed = OpenStep::kOpen;
      Common::Error error = OpenFailure(path, "Open", __LINE__);
      error.SetCause(file->TakeLastError());
      SetLastError(std::move(error));
      delete file;
      return nullptr;
    }
  }
  SetLastError(Common::Error());
  return file;
}

// The type of `entry` selects the PathOf overload, so names, iterators and identifiers share one
// way of opening. `line` is that of the public method, which makes the error tag point there.
template <class Entry>
posix_file* posix_dir::OpenEntry(Entry entry, uint32_t flags, bool rangeLocks, const char* function,
                                 uint32_t line) {
  std::string path;
  if (!PathOf(entry, path)) SetLastError(OpenError(function, line));
  if (Failed()) return nullptr;
  // The mode matters only when a file is created, and none of the callers passes O_CREAT, so 0
  // will do.
  return Open(path, flags, rangeLocks, 0);
}

ri_file* posix_dir::OpenFile(const char16_t* name, bool rangeLocks) {
  return OpenEntry(name, O_RDONLY, rangeLocks, "OpenFile", __LINE__);
}

ri_file* posix_dir::OpenFile(i_dir::iterator* entry, bool rangeLocks) {
  return OpenEntry(entry, O_RDONLY, rangeLocks, "OpenFile", __LINE__);
}

ri_file* posix_dir::OpenFile(file_identifier* id, bool rangeLocks) {
  return OpenEntry(id, O_RDONLY, rangeLocks, "OpenFile", __LINE__);
}

// Neither O_CREAT nor O_TRUNC is passed: a missing file is an error, and an existing one keeps its
// content. The same holds for OpenFileReadWrite.
ro_file* posix_dir::OpenFileWrite(const char16_t* name, bool rangeLocks) {
  return OpenEntry(name, O_WRONLY, rangeLocks, "OpenFile", __LINE__);
}

ro_file* posix_dir::OpenFileWrite(i_dir::iterator* entry, bool rangeLocks) {
  return OpenEntry(entry, O_WRONLY, rangeLocks, "OpenFile", __LINE__);
}

ro_file* posix_dir::OpenFileWrite(file_identifier* id, bool rangeLocks) {
  return OpenEntry(id, O_WRONLY, rangeLocks, "OpenFile", __LINE__);
}

rio_file* posix_dir::OpenFileReadWrite(const char16_t* name, bool rangeLocks) {
  return OpenEntry(name, O_RDWR, rangeLocks, "OpenFile", __LINE__);
}

rio_file* posix_dir::OpenFileReadWrite(i_dir::iterator* entry, bool rangeLocks) {
  return OpenEntry(entry, O_RDWR, rangeLocks, "OpenFile", __LINE__);
}

rio_file* posix_dir::OpenFileReadWrite(file_identifier* id, bool rangeLocks) {
  return OpenEntry(id, O_RDWR, rangeLocks, "OpenFile", __LINE__);
}

// Creates the file or empties an existing one. The permission bits come from the second element of
// `access`, so a non-null array needs at least two elements; with null they are 0644.
rio_file* posix_dir::Create(const char16_t* name, bool rangeLocks, const uint32_t* access) {
  std::string path;
  if (!PathOf(name, path)) SetLastError(OpenError("Create", __LINE__));
  if (Failed()) return nullptr;
  OpenStep failed;
  posix_file* file =
      OpenAt(path, O_RDWR | O_CREAT | O_TRUNC, rangeLocks, access ? access[1] : 0644, failed);
  // Only failures of the open step are wrapped in a create error. A missing parent directory gives
  // a create error caused by the open error, while a file locked elsewhere stays a plain
  // access-denied error.
  if (!file && failed == OpenStep::kOpen) {
    Common::Error error =
        FileError(kFileErrorCreate, Common::Msg::FileCreateError, Tag("Create", __LINE__));
    error.SetCause(TakeLastError());
    SetLastError(std::move(error));
  }
  return file;
}

// Only builds the path and never asks the file system, so a directory that does not exist still
// yields an object. Its absence shows later, for example when GetIterator calls opendir.
template <class Entry>
posix_dir* posix_dir::OpenDirEntry(Entry entry, const char* function, uint32_t line) {
  std::string path;
  if (!PathOf(entry, path)) SetLastError(OpenError(function, line));
  if (Failed()) return nullptr;
  auto dir = new (std::nothrow) posix_dir(std::move(path));
  if (!dir) SetLastError(OutOfMemory(function, line));
  return dir;
}

posix_dir* posix_dir::OpenDir(const char16_t* name) {
  return OpenDirEntry(name, "OpenDir", __LINE__);
}

posix_dir* posix_dir::OpenDir(i_dir::iterator* entry) {
  return OpenDirEntry(entry, "OpenDir", __LINE__);
}

posix_dir* posix_dir::OpenDir(file_identifier* id) { return OpenDirEntry(id, "OpenDir", __LINE__); }

// Maps a fixed set of ids to directories without checking that they exist; any other id gives the
// not-supported error. The caller owns the result.
i_dir* posix_dir::OpenSpecialDir(uint32_t id) {
  std::string path;
  switch (id) {
    case 143:
      path = "/var/lib";
      break;
    case 144:
    case 145: {
      const char* home = getenv("HOME");
      // Only an absolute path is accepted. With HOME unset, empty or set to "work" the call fails
      // instead of returning a path that depends on the working directory.
      if (!home || home[0] != '/') {
        SetLastError(OpenError("OpenSpecialDir", __LINE__));
        return nullptr;
      }
      path = home;
      break;
    }
    case 149:
      path = "/tmp";
      break;
    case 156:
      path = "/var/log";
      break;
    default:
      SetLastError(FileNotSupported(Tag("OpenSpecialDir", __LINE__)));
      return nullptr;
  }
  auto dir = new (std::nothrow) posix_dir(std::move(path));
  SetLastError(dir ? Common::Error() : OutOfMemory("OpenSpecialDir", __LINE__));
  return dir;
}

i_dir::iterator* posix_dir::GetIterator() {
  DIR* handle = opendir(path_.c_str());
  if (!handle) {
    SetLastError(OpenFailure(path_, "GetIterator", __LINE__));
    return nullptr;
  }
  // On success the iterator takes over the handle; it is closed here only if no iterator could be
  // allocated.
  iterator* entries = MakeIterator(path_.c_str(), handle);
  if (!entries) {
    closedir(handle);
    SetLastError(OutOfMemory("GetIterator", __LINE__));
    return nullptr;
  }
  SetLastError(Common::Error());
  return entries;
}

// Yields an iterator for the single entry at `path`, as opposed to one that walks a directory's
// content.
i_dir::iterator* posix_dir::SelfIteratorAt(const std::string& path) {
  self_iterator* entry = MakeSelfIterator(path.c_str());
  if (!entry) {
    SetLastError(OutOfMemory("GetIterator", __LINE__));
    return nullptr;
  }
  // The constructor cannot return a failure, so the iterator records it. It is copied to this
  // directory before the iterator is deleted, and the caller never receives an iterator that
  // failed to start.
  SetLastError(entry->GetLastError());
  if (Failed()) {
    delete entry;
    return nullptr;
  }
  return entry;
}

i_dir::iterator* posix_dir::GetIterator(const char16_t* name) {
  std::string path;
  if (!PathOf(name, path)) {
    SetLastError(OpenError("GetIterator", __LINE__));
    return nullptr;
  }
  return SelfIteratorAt(path);
}

i_dir::iterator* posix_dir::GetIterator(file_identifier* id) {
  std::string path;
  if (!PathOf(id, path)) {
    SetLastError(OpenError("GetIterator", __LINE__));
    return nullptr;
  }
  return SelfIteratorAt(path);
}

i_dir::iterator* posix_dir::GetSelfIterator() { return SelfIteratorAt(path_); }

// Returns nullptr when memory runs out and sets no error; that is left to the caller, which also
// still has the handle to close.
posix_dir::iterator* posix_dir::MakeIterator(const char* path, DIR* handle) {
  return new (std::nothrow) iterator(path, handle);
}

posix_dir::self_iterator* posix_dir::MakeSelfIterator(const char* path) {
  return new (std::nothrow) self_iterator(path);
}

// Converted on the first call and kept. The pointer refers to the member string, so it must not be
// used after this directory is deleted.
const char16_t* posix_dir::GetDirPath() {
  if (dirPath_.empty()) dirPath_ = FromFileName(WithTrailingSlash(path_).c_str());
  return dirPath_.c_str();
}

// Returns 0 for the same location, 1 if `other` lies below this directory, and 2 otherwise,
// including when `other` is the parent, null or another implementation. Only the path text is
// compared; symbolic links are not resolved.
uint32_t posix_dir::CompareLocation(i_dir* other) {
  auto dir = dynamic_cast<posix_dir*>(other);
  if (!dir) return 2;
  if (dir == this) return 0;
  // The closing slash makes the prefix test respect whole names: "/var/lib/" is a prefix of
  // "/var/lib/x/" but not of "/var/library/".
  const std::string mine = WithTrailingSlash(path_);
  const std::string theirs = WithTrailingSlash(dir->path_);
  if (mine == theirs) return 0;
  return theirs.compare(0, mine.size(), mine) == 0 ? 1 : 2;
}

// Orders identifiers by their bytes, so "B" comes before "a". One that is null or of a foreign
// type sorts before any usable one, and two such compare equal.
int32_t posix_dir::CompareIdentifiers(file_identifier* a, file_identifier* b) {
  const auto bytesOf = [](file_identifier* id) -> const char* {
    auto identifier = dynamic_cast<the_identifier*>(id);
    return identifier ? static_cast<const char*>(identifier->GetBytes()) : nullptr;
  };
  const char* left = bytesOf(a);
  const char* right = bytesOf(b);
  if (!left || !right) return left ? 1 : right ? -1 : 0;
  const int order = std::strcmp(left, right);
  return order < 0 ? -1 : order > 0 ? 1 : 0;
}

// Describes the file system that holds this directory. `available` counts the blocks open to
// unprivileged users and can be smaller than `free`. Counts are widened to 64 bits before
// multiplying; 1000 blocks of 4096 bytes give 4096000. All three pointers must be valid, as
// failures write zeros through them.
void posix_dir::GetDriveSize(uint64_t* total, uint64_t* free, uint64_t* available) {
  struct statfs info;
  if (statfs(path_.c_str(), &info) != 0) {
    SetLastError(MakeFileError(kFileErrorRead, Common::LookupMessage(Common::Msg::FileReadError),
                               path_.c_str(), nullptr, Tag("GetDriveSize", __LINE__)));
    *total = *free = *available = 0;
    return;
  }
  // The block counts are in fragment units; older kernels leave the fragment size 0.
  const uint64_t blockSize = info.f_frsize ? info.f_frsize : info.f_bsize;
  // statfs succeeded here, so errno says nothing about this case. Without the check, all sizes
  // would come out as 0 and look like a valid answer.
  if (blockSize == 0) {
    SetLastError(MakePathError(kFileErrorRead, Common::LookupMessage(Common::Msg::FileReadError),
                               path_.c_str(), nullptr, Tag("GetDriveSize", __LINE__)));
    *total = *free = *available = 0;
    return;
  }
  *total = static_cast<uint64_t>(info.f_blocks) * blockSize;
  *free = static_cast<uint64_t>(info.f_bfree) * blockSize;
  *available = static_cast<uint64_t>(info.f_bavail) * blockSize;
  SetLastError(Common::Error());
}
