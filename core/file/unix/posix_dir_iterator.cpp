// The cursors of the POSIX directory.
#include "core/file/unix/posix_dir_iterator.h"

#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "core/common/module_path.h"
#include "core/file/unix/file_name.h"
#include "core/include/file/file_error.h"

namespace {

// Walks the entries of a directory, or stands on a single path, and answers questions about the
// current entry. Attributes are read on demand: a getter calls Stat, which calls the derived
// class's StatFile, which skips an entry already read. The last error steers all of this: while a
// failure is stored, Stat answers false, getters relying on it give fallback values, and Next does
// not move. A cursor must drop the old entry's cached data before it takes the next one.
constexpr char kSource[] = "core/file/unix/posix_dir_iterator";

Common::LineTag Tag(const char* function, uint32_t line) {
  return Common::MakeLineTag(kSource, function, line);
}

// Milliseconds since 1970, rounded down; a time before 1970 is the two's complement of its negative
// count. Seconds beyond what the count can hold (some 292 million years) are held at its ends.
uint64_t Milliseconds(const struct timespec& time) {
  // The 1 taken off leaves room for the milliseconds added below. Without it, 9223372036854775 *
  // 1000 + 999 would exceed INT64_MAX, which ends in 5807.
  constexpr int64_t kMaxSeconds = INT64_MAX / 1000 - 1;
  const int64_t seconds = std::clamp<int64_t>(time.tv_sec, -kMaxSeconds, kMaxSeconds);
  // tv_nsec counts forward even before 1970, so 1.5 seconds before it is -2 seconds and 500000000
  // nanoseconds: -2000 + 500 = -1500.
  return static_cast<uint64_t>(seconds * 1000 + time.tv_nsec / 1000000);
}

uint32_t KindOfMode(mode_t mode) {
  switch (mode & S_IFMT) {
    case S_IFCHR:
      return kEntryCharDevice;
    case S_IFBLK:
      return kEntryBlockDevice;
    case S_IFIFO:
      return kEntryFifo;
    case S_IFSOCK:
      return kEntrySocket;
    case S_IFLNK:
      return kEntrySymLink;
    case S_IFDIR:
      return kEntryDirectory;
    default:
      return kEntryRegular;
  }
}

// The kind a directory entry's type tells; false when it tells nothing.
bool KindOfDirentType(unsigned char type, uint32_t& kind) {
  switch (type) {
    case DT_REG:
      kind = kEntryRegular;
      return true;
    case DT_CHR:
      kind = kEntryCharDevice;
      return true;
    case DT_BLK:
      kind = kEntryBlockDevice;
      return true;
    case DT_FIFO:
      kind = kEntryFifo;
      return true;
    case DT_SOCK:
      kind = kEntrySocket;
      return true;
    case DT_LNK:
      kind = kEntrySymLink;
      return true;
    case DT_DIR:
      kind = kEntryDirectory;
      return true;
    // Some file systems report DT_UNKNOWN; the caller then has to ask lstat.
    default:
      return false;
  }
}

}  // namespace

// ---- stat_iterator

void posix_dir::stat_iterator::StatPath(const std::string& path) {
  // lstat describes a symbolic link itself, which lets GetType report links and GetLinkTarget find
  // the path kept below.
  if (lstat(path.c_str(), &stat_) != 0) {
    statDone_ = false;
    SetLastError(MakeFileError(kFileErrorRead, Common::LookupMessage(Common::Msg::FileReadError),
                               path.c_str(), nullptr, Tag("StatFile", __LINE__)));
    return;
  }
  statDone_ = true;
  if (S_ISLNK(stat_.st_mode)) linkPath_ = path;
  SetLastError(Common::Error());
}

// Without this the next entry would answer with the previous one's data. Texts handed out by
// GetName and GetLinkTarget stop being valid here.
void posix_dir::stat_iterator::ClearEntry() {
  name_.clear();
  linkTarget_.clear();
  statDone_ = false;
  linkPath_.clear();
  linkState_ = 0;
  allocatedSize_ = 0;
  allocatedSizeKnown_ = false;
}

bool posix_dir::stat_iterator::Stat() {
  StatFile();
  return !Failed();
}

file_identifier* posix_dir::stat_iterator::GetIdentifier() {
  const char16_t* name = GetName();
  const char* raw = GetRawName();
  if (!name || !raw) return nullptr;
  // The length includes the closing zero of the raw name.
  the_identifier* id = the_identifier::Create(name, raw, std::strlen(raw) + 1);
  if (!id) {
    SetLastError(FileError(kFileErrorOutOfMemory, Common::Msg::FileOutOfMemory,
                           Tag("GetIdentifier", __LINE__)));
  }
  return id;
}

const char16_t* posix_dir::stat_iterator::GetName() {
  if (Failed()) return nullptr;
  const char* raw = GetRawName();
  if (!raw) return nullptr;
  if (name_.empty()) name_ = FromFileName(raw);
  return name_.c_str();
}

uint64_t posix_dir::stat_iterator::GetSize() {
  return Stat() ? static_cast<uint64_t>(stat_.st_size) : 0;
}

void posix_dir::stat_iterator::AcquireAllocatedSize() {
  if (allocatedSizeKnown_ || !Stat()) return;
  // st_blocks counts units of 512 bytes whatever the file system's block size, so 8 gives 4096. A
  // sparse file can come out smaller than GetSize.
  allocatedSize_ = static_cast<uint64_t>(stat_.st_blocks) * 512;
  allocatedSizeKnown_ = true;
}

uint64_t posix_dir::stat_iterator::GetAllocatedSize() {
  AcquireAllocatedSize();
  return allocatedSizeKnown_ ? allocatedSize_ : 0;
}

uint32_t posix_dir::stat_iterator::GetType() {
  return Stat() ? KindOfMode(stat_.st_mode) : kEntryRegular;
}

uint64_t posix_dir::stat_iterator::GetModificationTime() {
  return Stat() ? Milliseconds(stat_.st_mtim) : 0;
}

uint64_t posix_dir::stat_iterator::GetChangeTime() {
  return Stat() ? Milliseconds(stat_.st_ctim) : 0;
}

uint64_t posix_dir::stat_iterator::GetAccessTime() {
  return Stat() ? Milliseconds(stat_.st_atim) : 0;
}

uint32_t posix_dir::stat_iterator::GetUnixMode() { return Stat() ? stat_.st_mode : 0xFFFFFFFF; }

bool posix_dir::stat_iterator::IsHidden() {
  if (!Stat()) return true;
  const char* raw = GetRawName();
  return !raw || raw[0] == '.';
}

uint32_t posix_dir::stat_iterator::GetUnixOwner() { return Stat() ? stat_.st_uid : 0xFFFFFFFF; }

uint32_t posix_dir::stat_iterator::GetUnixGroup() { return Stat() ? stat_.st_gid : 0xFFFFFFFF; }

uint32_t posix_dir::stat_iterator::GetLinkCount() {
  return Stat() ? static_cast<uint32_t>(stat_.st_nlink) : 1;
}

// st_rdev is the device a node stands for; st_dev would be the one that holds the entry.
uint32_t posix_dir::stat_iterator::GetDeviceMajor() { return Stat() ? major(stat_.st_rdev) : 0; }

uint32_t posix_dir::stat_iterator::GetDeviceMinor() { return Stat() ? minor(stat_.st_rdev) : 0; }

uint64_t posix_dir::stat_iterator::GetInode() { return Stat() ? stat_.st_ino : 0; }

const char16_t* posix_dir::stat_iterator::GetLinkTarget() {
  if (!Stat() || !S_ISLNK(stat_.st_mode)) return nullptr;
  const size_t slash = linkPath_.rfind('/');
  if (slash == std::string::npos) return nullptr;
  if (linkState_ != 0) return linkTarget_.c_str();
  char buffer[4096];
  // readlink writes no closing zero, so one byte is held back for it.
  const ssize_t length = readlink(linkPath_.c_str(), buffer, sizeof buffer - 1);
  if (length <= 0) {
    linkState_ = -1;
    return nullptr;
  }
  buffer[length] = '\0';
  linkTarget_ = FromFileName(buffer);
  // This overwrites the link's own path, so it must come after readlink. The link's directory is
  // taken without its slash, except at the root: "/usr/x" gives "/usr", but "/x" gives "/".
  linkPath_ = Common::NormalizePath(linkPath_.substr(0, slash ? slash : 1), buffer);
  linkState_ = 1;
  return linkTarget_.c_str();
}

// ---- iterator

posix_dir::iterator::iterator(const char* path, DIR* handle)
    : path_(WithTrailingSlash(path)), handle_(handle) {
  // Puts a new cursor on its first entry; for an empty directory the end-of-file error is stored
  // at once.
  Next();
}

posix_dir::iterator::~iterator() { closedir(handle_); }

void posix_dir::iterator::Next() {
  if (Failed()) return;
  ClearEntry();
  hasEntry_ = false;
  for (;;) {
    // readdir leaves errno alone at the end of the listing, so a value left by an earlier call
    // would pass for a read failure.
    errno = 0;
    const struct dirent* entry = readdir(handle_);
    if (!entry) {
      // readdir ends the listing and fails alike; only errno tells them apart.
      if (errno != 0) {
        SetLastError(MakeFileError(kFileErrorRead,
                                   Common::LookupMessage(Common::Msg::FileReadError), path_.c_str(),
                                   nullptr, Tag("Next", __LINE__)));
      } else {
        SetLastError(MakeFileError(kFileErrorEndOfFile,
                                   Common::LookupMessage(Common::Msg::FileEndOfFile), path_.c_str(),
                                   nullptr, Tag("Next", __LINE__)));
      }
      return;
    }
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    // Copied because the next readdir on this handle may overwrite the record.
    entryName_ = entry->d_name;
    entryType_ = entry->d_type;
    hasEntry_ = true;
    return;
  }
}

uint32_t posix_dir::iterator::GetType() {
  uint32_t kind;
  // The type from the listing spares an lstat. Once the entry has been read, or when the listing
  // tells nothing, the base class decides.
  if (!Failed() && !StatDone() && KindOfDirentType(entryType_, kind)) return kind;
  return stat_iterator::GetType();
}

const char* posix_dir::iterator::GetRawName() { return hasEntry_ ? entryName_.c_str() : nullptr; }

void posix_dir::iterator::StatFile() {
  if (Failed() || StatDone()) return;
  StatPath(path_ + entryName_);
}

// ---- self_iterator

posix_dir::self_iterator::self_iterator(const char* path) : path_(path) {
  const size_t slash = path_.rfind('/');
  name_ = slash == std::string::npos ? path_ : path_.substr(slash + 1);
  // The root path "/" has nothing behind its last slash, while "/var/log" gives "log".
  if (name_.empty()) name_ = "/";
  StatPath(path_);
  // Kept apart from the last error, which can be cleared later while the record is still missing.
  statSucceeded_ = !Failed();
}

void posix_dir::self_iterator::Next() {
  if (Failed()) return;
  // There is only the one entry. The failure stored here also makes later attribute getters fall
  // back.
  SetLastError(FileNotSupported(Tag("Next", __LINE__)));
}

void posix_dir::self_iterator::StatFile() {
  if (Failed() || StatDone()) return;
  // Reached when the constructor's lstat failed and its error has been cleared since; the path is
  // not tried again.
  if (!statSucceeded_) SetLastError(FileNotSupported(Tag("StatFile", __LINE__)));
}
