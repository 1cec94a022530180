// The cursors of the POSIX directory: over the entries of a directory, and standing on one path.
#pragma once

#include <dirent.h>
#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "core/file/unix/posix_dir.h"
#include "core/include/file/dir_iterator.h"

// What both cursors know about the entry they stand on, from its lstat (links are not followed),
// taken on first need and kept until the cursor moves. One thread at a time.
class posix_dir::stat_iterator : public i_dir::iterator {
 public:
  file_identifier* GetIdentifier() override;
  const char16_t* GetName() override;
  uint64_t GetSize() override;
  uint64_t GetAllocatedSize() override;
  uint32_t GetType() override;
  uint64_t GetModificationTime() override;
  uint64_t GetChangeTime() override;
  uint64_t GetAccessTime() override;
  uint32_t GetUnixMode() override;
  // True for names starting with ".", and when the entry cannot be read.
  bool IsHidden() override;
  uint32_t GetUnixOwner() override;
  uint32_t GetUnixGroup() override;
  uint32_t GetLinkCount() override;
  uint32_t GetDeviceMajor() override;
  uint32_t GetDeviceMinor() override;
  uint64_t GetInode() override;
  // The link's target as stored in it; null for other entries and unreadable links.
  const char16_t* GetLinkTarget() override;

  // The entry's 8-bit name, owned by the cursor; null when it stands on none.
  virtual const char* GetRawName() = 0;
  // Takes the lstat unless it is taken or a failure is held.
  virtual void StatFile() = 0;
  // Takes the allocated size (512-byte blocks) once per entry.
  virtual void AcquireAllocatedSize();

 protected:
  // The lstat of `path`: success marks it done, failure stores the read error with the path.
  void StatPath(const std::string& path);
  // Forgets everything known about the entry.
  void ClearEntry();
  bool StatDone() const noexcept { return statDone_; }

 private:
  // StatFile, and whether the entry can be answered from.
  bool Stat();

  std::u16string name_;
  std::u16string linkTarget_;
  bool statDone_ = false;
  struct stat stat_ = {};
  std::string linkPath_;  // the link's path; its resolved target once read
  int linkState_ = 0;     // 0 not read, 1 read, -1 readlink failed
  uint64_t allocatedSize_ = 0;
  bool allocatedSizeKnown_ = false;
};

// Over the entries of one directory, "." and ".." left out; owns the DIR handle.
class posix_dir::iterator : public posix_dir::stat_iterator {
 public:
  // Takes over `handle` and stands on the first entry (or holds the end when there is none).
  iterator(const char* path, DIR* handle);
  ~iterator() override;

  // Past the last entry stores the end-of-file error; a failing read of the directory stores the
  // read error instead.
  void Next() override;
  // From the directory entry's type when it tells, else from the lstat.
  uint32_t GetType() override;
  const char* GetRawName() override;
  void StatFile() override;

 private:
  std::string path_;  // the directory's path with a "/" behind it
  DIR* handle_;
  bool hasEntry_ = false;
  std::string entryName_;
  unsigned char entryType_ = DT_UNKNOWN;
};

// Stands on one path: a named entry, or a directory itself. It cannot move.
class posix_dir::self_iterator : public posix_dir::stat_iterator {
 public:
  // Takes the lstat of `path` at once; a failure stays as the last error.
  explicit self_iterator(const char* path);

  // Refuses: there is no next entry.
  void Next() override;
  const char* GetRawName() override { return name_.c_str(); }
  void StatFile() override;

 private:
  std::string name_;  // after the last "/" of the path; "/" when that is empty
  std::string path_;
  bool statSucceeded_;
};
