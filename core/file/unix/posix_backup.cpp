// Backup and restore of POSIX entries: extended attributes and inode flags on top of the common
// stream, and a restore that makes every entry relative to one directory descriptor.
#include "core/file/unix/posix_backup.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "core/common/module_path.h"
#include "core/file/backup_stream.h"
#include "core/file/restore_stream.h"
#include "core/file/unix/file_name.h"
#include "core/file/unix/posix_file.h"
#include "core/include/file/dir_iterator.h"
#include "core/include/file/file_error.h"
#include "core/include/file/ioctl.h"

namespace {

using BackupBytes::GetU16;
using BackupBytes::GetU64;
using BackupBytes::PutU16;
using BackupBytes::PutU64;

constexpr char kSource[] = "core/file/unix/posix_backup";
constexpr uint64_t kXattrHeaderSize = 10;
// The attribute that the kernel removes whenever the owner changes: it is set last.
constexpr char kCapabilityXattr[] = "security.capability";
// How often the name list is read again when it changed between its size and its bytes.
constexpr int kXattrListAttempts = 3;
// How many temporary names a restore tries before it gives up.
constexpr int kTemporaryNameAttempts = 16;

Common::LineTag Tag(const char* function, uint32_t line) {
  return Common::MakeLineTag(kSource, function, line);
}

// Call right after the failed system call: reads errno.
Common::Error SystemFailure(uint32_t code, unsigned message, const std::string& path,
                            const char* function, uint32_t line) {
  return MakeFileError(code, Common::LookupMessage(message), path.c_str(), nullptr,
                       Tag(function, line));
}

Common::Error FailureOf(file_object& object, uint32_t code, unsigned message, const char* function,
                        uint32_t line) {
  Common::Error error = object.TakeLastError();
  if (error.GetCode() != 0) return error;
  return FileError(code, message, Tag(function, line));
}

// Opens an entry for reading without following a link and without waiting on a FIFO.
ri_file* OpenNoFollow(posix_dir& directory, const std::string& name) {
  const std::string path = Common::NormalizePath(directory.GetPath(), name);
  return directory.Open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK, true, 0);
}

// The attribute names of `path` in the order the system lists them; none on a file system without
// attributes. A list that cannot be read, or that keeps changing while it is read, is a failure:
// a backup without the attributes would not be the entry.
Common::Error ListXattrs(const std::string& path, std::vector<std::string>& names) {
  const auto failure = [&path](uint32_t line) {
    return MakeFileError(kFileErrorRead, Common::LookupMessage(Common::Msg::FileReadError),
                         path.c_str(), nullptr, Tag("GetXAttrNameList", line));
  };
  for (int attempt = 0; attempt < kXattrListAttempts; ++attempt) {
    const ssize_t size = llistxattr(path.c_str(), nullptr, 0);
    if (size < 0) {
      if (errno == ENOTSUP) return Common::Error();
      return failure(__LINE__);
    }
    if (size == 0) return Common::Error();
    std::vector<char> list(static_cast<size_t>(size) + 1);
    const ssize_t got = llistxattr(path.c_str(), list.data(), static_cast<size_t>(size));
    // ERANGE: the list grew since its size was asked; a shorter one lost a name meanwhile.
    if (got < 0 && errno != ERANGE) return failure(__LINE__);
    if (got != size) continue;
    for (ssize_t start = 0; start < size;) {
      const size_t length = strnlen(list.data() + start, static_cast<size_t>(size - start));
      if (length) names.emplace_back(list.data() + start, length);
      start += static_cast<ssize_t>(length) + 1;
    }
    return Common::Error();
  }
  return MakePathError(kFileErrorRead, Common::LookupMessage(Common::Msg::FileReadError),
                       path.c_str(), nullptr, Tag("GetXAttrNameList", __LINE__));
}

Common::Error BackupXattrs(BackupChunkSink& sink, const std::string& path) {
  std::unique_ptr<BackupChunk> chunk = sink.NewChunk(kChunkXattrs);
  if (!chunk) {
    return FailureOf(sink, kFileErrorWrite, Common::Msg::FileWriteError, "NewChunk", __LINE__);
  }
  std::vector<std::string> names;
  Common::Error listed = ListXattrs(path, names);
  if (listed.GetCode() != 0) return listed;
  for (const std::string& name : names) {
    uint64_t valueSize = 0;
    Common::Error error = GetXattr(path.c_str(), name.c_str(), nullptr, 0, &valueSize);
    if (error.GetCode() != 0) return error;
    const uint64_t nameSize = name.size() + 1;
    std::unique_ptr<raw_data> buffer =
        chunk->AllocateBuffer(kXattrHeaderSize + nameSize + valueSize);
    if (!buffer) {
      return FailureOf(*chunk, kFileErrorOutOfMemory, Common::Msg::FileOutOfMemory,
                       "AllocateBuffer", __LINE__);
    }
    uint8_t* payload = buffer->Payload();
    uint64_t actual = 0;
    error = GetXattr(path.c_str(), name.c_str(), payload + kXattrHeaderSize + nameSize, valueSize,
                     &actual);
    if (error.GetCode() != 0) return error;
    PutU16(payload, static_cast<uint16_t>(nameSize));
    PutU64(payload + 2, actual);
    std::memcpy(payload + kXattrHeaderSize, name.c_str(), nameSize);
    buffer->length = kXattrHeaderSize + nameSize + actual;
    chunk->Write(buffer);
    if (chunk->Failed()) return chunk->TakeLastError();
  }
  return Common::Error();
}

// The process's file-creation mask, read without changing it.
mode_t CurrentUmask() {
  mode_t mask = 022;
  if (FILE* status = std::fopen("/proc/self/status", "re")) {
    char line[256];
    while (std::fgets(line, sizeof line, status)) {
      unsigned value;
      if (std::sscanf(line, "Umask: %o", &value) == 1) {
        mask = static_cast<mode_t>(value & 0777);
        break;
      }
    }
    std::fclose(status);
  }
  return mask;
}

// A descriptor closed on scope exit.
class Descriptor {
 public:
  Descriptor() = default;
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() { Reset(); }
  void Reset(int fd = -1) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }
  int Get() const { return fd_; }

 private:
  int fd_ = -1;
};

// Makes the entry relative to a descriptor of its directory, never by a path that could pass
// through a link, and applies owner, permissions and times to a descriptor of what it made.
class PosixRestoreChunkProcessor : public RestoreHelpers::CommonRestoreChunkProcessor {
 public:
  PosixRestoreChunkProcessor(posix_dir& directory, std::u16string directoryPath,
                             std::u16string name, std::string fileName, int directoryFd)
      : CommonRestoreChunkProcessor(&directory, nullptr),
        directoryPath_(std::move(directoryPath)),
        name_(std::move(name)),
        fileName_(std::move(fileName)),
        directoryFd_(directoryFd),
        display_(Common::NormalizePath(directory.GetPath(), fileName_)) {
    MutableTarget().name = name_.c_str();
  }
  // A half-made entry goes while the directory descriptor it is removed through is open.
  ~PosixRestoreChunkProcessor() override {
    Cleanup();
    Release();
  }

  Common::Error ProcessChunk(uint8_t type, std::unique_ptr<i_file>& chunk,
                             const BackupRequest& request) override;

 protected:
  Common::Error MakeDirectory(bool& made) override;
  Common::Error MakeFile(std::unique_ptr<ro_file>& file) override;
  Common::Error MakeNode(uint32_t type, uint32_t mode, uint32_t major, uint32_t minor) override;
  Common::Error MakeSymLink(const std::u16string& target) override;
  // DOS attributes mean nothing here.
  Common::Error ApplyAttributes(uint32_t) override { return Common::Error(); }
  Common::Error ApplyOwner(uint32_t user, uint32_t group) override;
  Common::Error ApplyPermissions(uint32_t mode) override;
  Common::Error ApplyEntryTimes(uint64_t modified, uint64_t created, uint64_t accessed) override;
  void RemoveMade() override;
  bool IsPrivileged() override { return geteuid() == 0; }
  uint32_t KeptSetIdBits(bool ownerApplied) override;
  // Sets the capability and puts the regular file under its name.
  Common::Error Complete() override;

 private:
  Common::Error RestoreXattrs(i_file& chunk);
  Common::Error SetXattr(const char* name, const void* value, size_t size, uint32_t line);
  // Opens what was just made at the name and checks it is of `kind` (an S_IF* value).
  Common::Error Hold(int flags, mode_t kind, const char* function, uint32_t line);
  std::string ProcPath() const { return "/proc/self/fd/" + std::to_string(entryFd_.Get()); }
  void Release() {
    MutableTarget().FileTarget.reset();
    fileFd_ = -1;
    entryFd_.Reset();
  }
  // Closes what is held and unlinks what was made: the regular file's temporary name, or the
  // name itself; failures are not looked at.
  void RemoveNow(bool directory) {
    Release();
    if (Target().kind == kEntryRegular && temporaryName_.empty()) return;  // it is complete
    const std::string& made = temporaryName_.empty() ? fileName_ : temporaryName_;
    unlinkat(directoryFd_, made.c_str(), directory ? AT_REMOVEDIR : 0);
    temporaryName_.clear();
  }

  std::u16string directoryPath_;
  std::u16string name_;
  std::string fileName_;  // one name inside the directory
  int directoryFd_;       // borrowed from PosixRestoreFile
  std::string display_;   // the entry's path in error texts
  Descriptor entryFd_;    // what was made, for a directory, node or link
  int fileFd_ = -1;       // the regular file's descriptor, owned by FileTarget
  // The regular file is written under this name beside the real one and renamed over it only
  // once complete, so that a failure leaves a file that was there as it was. Empty once renamed.
  std::string temporaryName_;
  // The regular file found at the name when the restore began, which the rename replaces.
  bool replacing_ = false;
  dev_t replacedDevice_ = 0;
  ino_t replacedInode_ = 0;
  // Set after the owner and permissions: changing the owner makes the kernel drop it.
  std::optional<std::vector<uint8_t>> capability_;
};

// A name beside `name` that no restore of another entry uses: a dot (hidden), at most 200 bytes of
// the name, and a random part.
std::string TemporaryNameFor(const std::string& name) {
  uint64_t random = 0;
  if (getrandom(&random, sizeof random, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof random)) {
    // Only a clash costs another try: the name is opened exclusively.
    random = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
             (static_cast<uint64_t>(getpid()) << 40);
  }
  char suffix[32];
  std::snprintf(suffix, sizeof suffix, ".restore-%012llx",
                static_cast<unsigned long long>(random & 0xFFFFFFFFFFFFull));
  return "." + name.substr(0, 200) + suffix;
}

Common::Error PosixRestoreChunkProcessor::Hold(int flags, mode_t kind, const char* function,
                                               uint32_t line) {
  const int fd = openat(directoryFd_, fileName_.c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    return SystemFailure(kFileErrorOpen, Common::Msg::FileOpenError, display_, function, line);
  }
  entryFd_.Reset(fd);
  struct stat status;
  if (fstat(fd, &status) != 0) {
    return SystemFailure(kFileErrorRead, Common::Msg::FileReadError, display_, function, line);
  }
  // Somebody replaced the entry between making it and opening it.
  if ((status.st_mode & S_IFMT) != kind) {
    return MakePathError(kFileErrorAccessDenied,
                         Common::LookupMessage(Common::Msg::FileAccessDenied), display_.c_str(),
                         nullptr, Tag(function, line));
  }
  return Common::Error();
}

Common::Error PosixRestoreChunkProcessor::MakeDirectory(bool& made) {
  made = mkdirat(directoryFd_, fileName_.c_str(), 0700) == 0;
  if (!made && errno != EEXIST) {
    return SystemFailure(kFileErrorCreate, Common::Msg::FileCreateError, display_, "CreateDir",
                         __LINE__);
  }
  // An existing directory is reused; a link to one is not (O_NOFOLLOW refuses it).
  Common::Error error = Hold(O_RDONLY | O_DIRECTORY, S_IFDIR, "CreateDir", __LINE__);
  if (error.GetCode() != 0 && made) {
    unlinkat(directoryFd_, fileName_.c_str(), AT_REMOVEDIR);
    made = false;
  }
  return error;
}

Common::Error PosixRestoreChunkProcessor::MakeFile(std::unique_ptr<ro_file>& file) {
  // Writing past the file-size limit must fail, not kill the process.
  signal(SIGXFSZ, SIG_IGN);
  // A regular file of this name is replaced once the new one is complete; anything else there (a
  // link, a directory, a node, a file with other names) is left alone and refused.
  struct stat status;
  if (fstatat(directoryFd_, fileName_.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!S_ISREG(status.st_mode) || status.st_nlink != 1) {
      errno = EEXIST;
      return SystemFailure(kFileErrorCreate, Common::Msg::FileCreateError, display_, "Create",
                           __LINE__);
    }
    replacing_ = true;
    replacedDevice_ = status.st_dev;
    replacedInode_ = status.st_ino;
  } else if (errno != ENOENT) {
    return SystemFailure(kFileErrorCreate, Common::Msg::FileCreateError, display_, "Create",
                         __LINE__);
  }
  int fd = -1;
  for (int attempt = 0; attempt < kTemporaryNameAttempts && fd < 0; ++attempt) {
    temporaryName_ = TemporaryNameFor(fileName_);
    fd = openat(directoryFd_, temporaryName_.c_str(),
                O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    temporaryName_.clear();
    return SystemFailure(kFileErrorCreate, Common::Msg::FileCreateError, display_, "Create",
                         __LINE__);
  }
  auto made = new (std::nothrow) posix_file(fd, true);
  if (!made) {
    close(fd);
    unlinkat(directoryFd_, temporaryName_.c_str(), 0);
    temporaryName_.clear();
    return FileError(kFileErrorOutOfMemory, Common::Msg::FileOutOfMemory, Tag("Create", __LINE__));
  }
  fileFd_ = fd;
  file.reset(made);
  return Common::Error();
}

Common::Error PosixRestoreChunkProcessor::MakeNode(uint32_t type, uint32_t mode, uint32_t major,
                                                   uint32_t minor) {
  mode_t kind;
  switch (type) {
    case kEntryCharDevice:
      kind = S_IFCHR;
      break;
    case kEntryBlockDevice:
      kind = S_IFBLK;
      break;
    case kEntryFifo:
      kind = S_IFIFO;
      break;
    case kEntrySocket:
      kind = S_IFSOCK;
      break;
    default:
      return FileError(kFileErrorCreate, Common::Msg::FileCreateError,
                       Tag("CreateDeviceNode", __LINE__));
  }
  if (mknodat(directoryFd_, fileName_.c_str(), kind | (mode & 0777), makedev(major, minor)) != 0) {
    return SystemFailure(kFileErrorCreate, Common::Msg::FileCreateError, display_,
                         "CreateDeviceNode", __LINE__);
  }
  Common::Error error = Hold(O_PATH, kind, "CreateDeviceNode", __LINE__);
  if (error.GetCode() != 0) RemoveNow(false);
  return error;
}

Common::Error PosixRestoreChunkProcessor::MakeSymLink(const std::u16string& target) {
  const std::string bytes = ToFileName(target.c_str());
  if (bytes.empty()) {
    return MakePathError(kFileErrorCorrupted, Common::LookupMessage(Common::Msg::FileCorrupted),
                         display_.c_str(), nullptr, Tag("CreateSymLink", __LINE__));
  }
  if (symlinkat(bytes.c_str(), directoryFd_, fileName_.c_str()) != 0) {
    return SystemFailure(kFileErrorCreate, Common::Msg::FileCreateError, display_, "CreateSymLink",
                         __LINE__);
  }
  Common::Error error = Hold(O_PATH, S_IFLNK, "CreateSymLink", __LINE__);
  if (error.GetCode() != 0) RemoveNow(false);
  return error;
}

Common::Error PosixRestoreChunkProcessor::ApplyOwner(uint32_t user, uint32_t group) {
  const int fd = fileFd_ >= 0 ? fileFd_ : entryFd_.Get();
  if (fd < 0) return FileNotSupported(Tag("SetUnixOwner", __LINE__));
  if (fchownat(fd, "", static_cast<uid_t>(user), static_cast<gid_t>(group),
               AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0) {
    return SystemFailure(kFileErrorAccessDenied, Common::Msg::FileAccessDenied, display_,
                         "SetUnixOwner", __LINE__);
  }
  return Common::Error();
}

Common::Error PosixRestoreChunkProcessor::ApplyPermissions(uint32_t mode) {
  const uint32_t kind = Target().kind;
  if (kind == kEntrySymLink) return FileNotSupported(Tag("SetUnixPermissions", __LINE__));
  if (mode == UINT32_MAX) {
    // No saved mode: what a plain create would have given.
    if (kind != kEntryRegular && kind != kEntryDirectory) return Common::Error();
    mode = (kind == kEntryDirectory ? 0777 : 0666) & ~CurrentUmask();
  }
  int result;
  if (fileFd_ >= 0) {
    result = fchmod(fileFd_, static_cast<mode_t>(mode));
  } else if (kind == kEntryDirectory) {
    result = fchmod(entryFd_.Get(), static_cast<mode_t>(mode));
  } else {
    // A node is held by an O_PATH descriptor, which fchmod does not take; its /proc name leads to
    // exactly that inode.
    result = fchmodat(AT_FDCWD, ProcPath().c_str(), static_cast<mode_t>(mode), 0);
  }
  if (result != 0) {
    return SystemFailure(kFileErrorAccessDenied, Common::Msg::FileAccessDenied, display_,
                         "SetUnixPermissions", __LINE__);
  }
  return Common::Error();
}

Common::Error PosixRestoreChunkProcessor::ApplyEntryTimes(uint64_t modified, uint64_t,
                                                          uint64_t accessed) {
  // The stream holds a time before 1970 as the two's complement of its negative count.
  const struct timespec times[2] = {MillisecondsToTimespec(static_cast<int64_t>(accessed)),
                                    MillisecondsToTimespec(static_cast<int64_t>(modified))};
  int result;
  if (Target().kind == kEntryDirectory) {
    result = futimens(entryFd_.Get(), times);
  } else {
    // A node or a link: its own times, never those of a link's target.
    result = utimensat(directoryFd_, fileName_.c_str(), times, AT_SYMLINK_NOFOLLOW);
  }
  if (result != 0) {
    return SystemFailure(kFileErrorWrite, Common::Msg::FileWriteError, display_, "IOCTL", __LINE__);
  }
  return Common::Error();
}

void PosixRestoreChunkProcessor::RemoveMade() { RemoveNow(Target().kind == kEntryDirectory); }

uint32_t PosixRestoreChunkProcessor::KeptSetIdBits(bool ownerApplied) {
  if (!ownerApplied) return 0;
  if (IsPrivileged()) return 06000;
  // Without privileges a bit stays only where it grants nothing the restorer lacks: set-user-id
  // on its own entry, set-group-id on its own entry in one of its groups.
  const int fd = fileFd_ >= 0 ? fileFd_ : entryFd_.Get();
  struct stat status;
  if (fd < 0 || fstat(fd, &status) != 0 || status.st_uid != geteuid()) return 0;
  uint32_t kept = S_ISUID;
  bool member = status.st_gid == getegid();
  if (!member) {
    const int count = getgroups(0, nullptr);
    std::vector<gid_t> groups(count > 0 ? static_cast<size_t>(count) : 0);
    const int got = count > 0 ? getgroups(count, groups.data()) : 0;
    member = got > 0 &&
             std::find(groups.begin(), groups.begin() + got, status.st_gid) != groups.begin() + got;
  }
  if (member) kept |= S_ISGID;
  return kept;
}

Common::Error PosixRestoreChunkProcessor::SetXattr(const char* name, const void* value, size_t size,
                                                   uint32_t line) {
  if (fsetxattr(fileFd_, name, value, size, 0) == 0) return Common::Error();
  return MakeFileError(kFileErrorWrite, Common::LookupMessage(Common::Msg::FileWriteError),
                       display_.c_str(), name, Tag("SetXattr", line));
}

Common::Error PosixRestoreChunkProcessor::Complete() {
  if (Target().kind != kEntryRegular || temporaryName_.empty()) return Common::Error();
  if (capability_) {
    Common::Error error =
        SetXattr(kCapabilityXattr, capability_->data(), capability_->size(), __LINE__);
    if (error.GetCode() != 0) return error;
  }
  int result;
  if (replacing_) {
    // Only the file that was checked at the start is replaced; whatever took its place meanwhile
    // is left alone.
    struct stat status;
    if (fstatat(directoryFd_, fileName_.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(status.st_mode) || status.st_dev != replacedDevice_ ||
        status.st_ino != replacedInode_) {
      errno = EEXIST;
      result = -1;
    } else {
      result = renameat(directoryFd_, temporaryName_.c_str(), directoryFd_, fileName_.c_str());
    }
  } else {
    result = renameat2(directoryFd_, temporaryName_.c_str(), directoryFd_, fileName_.c_str(),
                       RENAME_NOREPLACE);
    if (result != 0 && (errno == EINVAL || errno == ENOSYS)) {
      // A file system without that flag: a new link is refused just the same when the name is
      // taken.
      result = linkat(directoryFd_, temporaryName_.c_str(), directoryFd_, fileName_.c_str(), 0);
      if (result == 0) unlinkat(directoryFd_, temporaryName_.c_str(), 0);
    }
  }
  if (result != 0) {
    return SystemFailure(kFileErrorCreate, Common::Msg::FileCreateError, display_, "Create",
                         __LINE__);
  }
  temporaryName_.clear();
  return Common::Error();
}

Common::Error PosixRestoreChunkProcessor::RestoreXattrs(i_file& chunk) {
  uint64_t total = 0;
  for (;;) {
    uint8_t header[kXattrHeaderSize];
    uint64_t got = 0;
    chunk.Read(header, sizeof header, &got);
    if (chunk.Failed()) return chunk.TakeLastError();
    if (got == 0) return Common::Error();
    if (got != sizeof header) {
      return FileError(kFileErrorEndOfFile, Common::Msg::FileEndOfFile,
                       Tag("ProcessChunk", __LINE__));
    }
    const uint64_t nameSize = GetU16(header);
    const uint64_t valueSize = GetU64(header + 2);
    total += sizeof header + nameSize;
    if (nameSize < 2 || nameSize > kMaxXattrName || valueSize > kMaxXattrValue ||
        valueSize > kMaxXattrChunk || total + valueSize > kMaxXattrChunk) {
      return MakePathError(kFileErrorCorrupted, Common::LookupMessage(Common::Msg::FileCorrupted),
                           display_.c_str(), nullptr, Tag("ProcessChunk", __LINE__));
    }
    total += valueSize;
    char name[kMaxXattrName + 1];
    std::vector<uint8_t> value(valueSize);
    chunk.Read(name, nameSize);
    if (!chunk.Failed() && valueSize) chunk.Read(value.data(), valueSize);
    if (chunk.Failed()) return chunk.TakeLastError();
    name[nameSize] = 0;
    // The name carries its NUL at the end and nowhere before it.
    if (name[nameSize - 1] != 0 || std::strlen(name) != nameSize - 1) {
      return MakePathError(kFileErrorCorrupted, Common::LookupMessage(Common::Msg::FileCorrupted),
                           display_.c_str(), nullptr, Tag("ProcessChunk", __LINE__));
    }
    if (std::strcmp(name, kCapabilityXattr) == 0) {
      capability_ = std::move(value);
      continue;
    }
    // The kernel decides who may set what it and the security modules trust; what it refuses
    // fails the entry, except two attributes that file systems commonly cannot hold.
    Common::Error error = SetXattr(name, value.data(), valueSize, __LINE__);
    if (error.GetCode() == kFileErrorNotSupported &&
        (std::strcmp(name, "security.selinux") == 0 || std::strcmp(name, "trusted.pfcache") == 0)) {
      continue;
    }
    if (error.GetCode() != 0) return error;
  }
}

Common::Error PosixRestoreChunkProcessor::ProcessChunk(uint8_t type, std::unique_ptr<i_file>& chunk,
                                                       const BackupRequest& request) {
  if (directoryPath_.empty()) {
    return FileError(kFileErrorRead, Common::Msg::FileReadError, Tag("ProcessChunk", __LINE__));
  }
  Common::Error error = CommonRestoreChunkProcessor::ProcessChunk(type, chunk, request);
  if (error.GetCode() != 0) return error;
  // Attributes go onto a regular file made by this restore; other kinds do not take them.
  if (type != kChunkXattrs || fileFd_ < 0 || !chunk) return Common::Error();
  error = RestoreXattrs(*chunk);
  if (error.GetCode() != 0) MutableTarget().error = error;
  return error;
}

}  // namespace

Common::Error GetXattr(const char* path, const char* attribute, void* buffer, uint64_t size,
                       uint64_t* actual) {
  const ssize_t result = lgetxattr(path, attribute, buffer, static_cast<size_t>(size));
  if (result < 0) {
    *actual = 0;
    return MakeFileError(kFileErrorRead, Common::LookupMessage(Common::Msg::FileReadError), path,
                         attribute, Tag("GetXattr", __LINE__));
  }
  *actual = static_cast<uint64_t>(result);
  return Common::Error();
}

Common::Error GetInodeFlags(posix_dir& directory, const char16_t* name, uint32_t* flags) {
  const std::string bytes = name ? ToFileName(name) : std::string(".");
  std::unique_ptr<ri_file> file(OpenNoFollow(directory, bytes.empty() ? "." : bytes));
  if (!file) return directory.TakeLastError();
  IoctlFlagsRequest block = {kIoctlGetFlags, 0};
  file->IOCTL(&block);
  *flags = static_cast<uint32_t>(block.flags);
  return file->TakeLastError();
}

Common::Error GetModeFlagsByName(posix_dir& directory, const char16_t* name, uint32_t* flags) {
  struct {
    uint64_t code;
    const char16_t* name;
    uint32_t flags;
  } block = {FourCharCode('G', 'M', 'F', 'N'), name, 0};
  directory.IOCTL(&block);
  *flags = block.flags;
  return directory.TakeLastError();
}

Common::Error PosixBackupFile(posix_dir& directory, const char16_t* name,
                              const BackupRequest& request) {
  // The entry's name as the directory joins it; the iterator's name is only its last part.
  const std::string entryName = name ? ToFileName(name) : std::string();
  // The file is read through no link: an entry swapped for one after the type was taken is
  // refused, not followed.
  const BackupOpener open = [&entryName](i_dir& dir, i_dir::iterator& entry) -> ri_file* {
    if (entryName.empty()) return dir.OpenFile(&entry, true);
    return OpenNoFollow(static_cast<posix_dir&>(dir), entryName);
  };
  Common::Error error = CommonBackupFile(directory, name, request, open);
  if (error.GetCode() != 0) return error;

  std::unique_ptr<i_dir::iterator> entry(name ? directory.GetIterator(name)
                                              : directory.GetSelfIterator());
  if (!entry) {
    return FailureOf(directory, kFileErrorOpen, Common::Msg::FileOpenError, "PosixBackupFile",
                     __LINE__);
  }
  const std::string path = name ? Common::NormalizePath(directory.GetPath(), entryName)
                                : WithTrailingSlash(directory.GetPath());
  BackupChunkSink& sink = *request.stream.sink;
  error = BackupXattrs(sink, path);
  if (error.GetCode() != 0) return error;

  const uint32_t type = entry->GetType();
  if (type != kEntryRegular && type != kEntryDirectory) return Common::Error();
  // Entries without flags, or file systems without the request, lose nothing: the query failures
  // are dropped, and so is a chunk that fails to take the word. Only a sink that makes no chunk
  // ends the backup.
  auto writeFlags = [&sink](uint8_t chunkType, uint32_t word) -> Common::Error {
    std::unique_ptr<BackupChunk> chunk = sink.NewChunk(chunkType);
    if (!chunk) {
      return FailureOf(sink, kFileErrorWrite, Common::Msg::FileWriteError, "NewChunk", __LINE__);
    }
    if (std::unique_ptr<raw_data> buffer = chunk->AllocateBuffer(4)) {
      BackupBytes::PutU32(buffer->Payload(), word);
      buffer->length = 4;
      chunk->Write(buffer);
    }
    return Common::Error();
  };
  uint32_t flags = 0;
  if (GetInodeFlags(directory, name, &flags).GetCode() == 0 && flags != 0) {
    error = writeFlags(kChunkInodeFlags, flags);
    if (error.GetCode() != 0) return error;
  }
  flags = 0;
  if (GetModeFlagsByName(directory, name, &flags).GetCode() == 0 && flags != 0) {
    error = writeFlags(kChunkModeFlags, flags);
    if (error.GetCode() != 0) return error;
  }
  return Common::Error();
}

Common::Error PosixRestoreFile(posix_dir& directory, const char16_t* directoryPath,
                               const char16_t* name, const BackupRequest& request) {
  Common::Error error;
  // One name inside the directory: a stream never reaches beside or above it.
  const std::string fileName = name ? ToFileName(name) : std::string();
  if (fileName.empty() || fileName == "." || fileName == ".." ||
      fileName.find('/') != std::string::npos) {
    error = MakePathError(kFileErrorCreate, Common::LookupMessage(Common::Msg::FileCreateError),
                          fileName.empty() ? nullptr : fileName.c_str(), nullptr,
                          Tag("PosixRestoreFile", __LINE__));
  }
  Descriptor directoryFd;
  if (error.GetCode() == 0) {
    const std::string path = WithTrailingSlash(directory.GetPath());
    directoryFd.Reset(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (directoryFd.Get() < 0) {
      error = SystemFailure(kFileErrorOpen, Common::Msg::FileOpenError, path, "PosixRestoreFile",
                            __LINE__);
    }
  }
  if (error.GetCode() == 0) {
    PosixRestoreChunkProcessor processor(directory, directoryPath ? directoryPath : u"",
                                         std::u16string(name), fileName, directoryFd.Get());
    error = processor.DoRestore(request);
  }
  if (error.GetCode() == 0 || error.GetCode() == kFileErrorRecovery) return error;
  Common::Error wrapped = FileError(kFileErrorRecovery, Common::Msg::FileRecoveryError,
                                    Tag("PosixRestoreFile", __LINE__));
  wrapped.SetCause(error);
  return wrapped;
}
