// The POSIX directory: a directory open for reading and changing over a path text. Making one
// checks nothing on disk.
#pragma once

#include <dirent.h>

#include <cstdint>
#include <string>

#include "core/file/unix/posix_dir_notify.h"
#include "core/include/file/dir.h"

class posix_file;

// Names given to its operations are UTF-16 and relative to it; ".." and a leading "/" work as in
// a path. Every outcome goes to the last error; nothing throws. One thread at a time.
class posix_dir : public rio_dir {
 public:
  // Cursors over entries; see posix_dir_iterator.h.
  class stat_iterator;
  class iterator;
  class self_iterator;

  // A directory object for `path` (8-bit, kept exactly as given).
  explicit posix_dir(std::string path) : path_(std::move(path)) {}
  // Ends the change reports of this directory first, when they are on.
  ~posix_dir() override;

  // Opening for reading, writing, or both. A failure already stored makes them return null
  // without touching the disk.
  ri_file* OpenFile(const char16_t* name, bool rangeLocks) override;
  ri_file* OpenFile(i_dir::iterator* entry, bool rangeLocks) override;
  ri_file* OpenFile(file_identifier* id, bool rangeLocks) override;
  ro_file* OpenFileWrite(const char16_t* name, bool rangeLocks) override;
  ro_file* OpenFileWrite(i_dir::iterator* entry, bool rangeLocks) override;
  ro_file* OpenFileWrite(file_identifier* id, bool rangeLocks) override;
  rio_file* OpenFileReadWrite(const char16_t* name, bool rangeLocks) override;
  rio_file* OpenFileReadWrite(i_dir::iterator* entry, bool rangeLocks) override;
  rio_file* OpenFileReadWrite(file_identifier* id, bool rangeLocks) override;
  // Creates or truncates; `access` (borrowed, may be null) gives the mode, else 0644.
  rio_file* Create(const char16_t* name, bool rangeLocks, const uint32_t* access) override;

  posix_dir* OpenDir(const char16_t* name) override;
  posix_dir* OpenDir(i_dir::iterator* entry) override;
  posix_dir* OpenDir(file_identifier* id) override;
  // 143 "/var/lib", 144 and 145 $HOME (only when absolute), 149 "/tmp", 156 "/var/log".
  i_dir* OpenSpecialDir(uint32_t id) override;

  i_dir::iterator* GetIterator() override;
  i_dir::iterator* GetIterator(const char16_t* name) override;
  i_dir::iterator* GetIterator(file_identifier* id) override;
  i_dir::iterator* GetSelfIterator() override;

  // The path with a "/" behind it, as UTF-16; owned by this object.
  const char16_t* GetDirPath() override;
  uint32_t CompareLocation(i_dir* other) override;
  int32_t CompareIdentifiers(file_identifier* a, file_identifier* b) override;
  uint32_t GetDirFlags() override { return 131; }
  void GetDriveSize(uint64_t* total, uint64_t* free, uint64_t* available) override;
  bool IsPathSeparator(char16_t c) override { return c == u'/'; }
  char16_t GetPathSeparator() override { return u'/'; }
  bool IsPosixDir() override { return true; }
  // Answers the directory codes of core/include/file/ioctl.h; does not look at a stored failure.
  void IOCTL(void* request) override;
  // Starts or replaces (non-null, counted while held) or ends (null) the change reports of this
  // directory; `Notify` runs on the watcher thread, see posix_dir_notify.h. Safe to call from
  // inside `Notify`, as is ResumeNotification.
  void EnableNotification(notification_callback* callback) override;
  void ResumeNotification() override;

  void Remove(const char16_t* name) override;
  void Rename(const char16_t* from, const char16_t* to) override;
  // `access` (borrowed, may be null) gives the mode, else 0755.
  void CreateDir(const char16_t* name, const uint32_t* access) override;
  void RemoveDir(const char16_t* name) override;
  // `access` must not be null.
  void SetAccessRights(const char16_t* name, const uint32_t* access) override;
  void SetUnixOwner(const char16_t* name, uint32_t user, uint32_t group) override;
  // Refuses symbolic links.
  void SetUnixPermissions(const char16_t* name, uint32_t mode) override;
  void CreateDeviceNode(const char16_t* name, uint32_t kind, uint32_t permissions, uint32_t major,
                        uint32_t minor) override;
  void CreateHardLink(const char16_t* name, const char16_t* target) override;
  // `target` is stored as given, not joined to this directory.
  void CreateSymLink(const char16_t* name, const char16_t* target) override;

  // Opens `path` with open(2) `flags` and `mode`; the file is owned by the caller. With
  // `rangeLocks` clear the whole file is locked (exclusively unless read-only) without waiting,
  // and a requested truncation happens only once the lock is held. Null with the failure stored
  // in this directory.
  virtual posix_file* Open(const std::string& path, uint32_t flags, bool rangeLocks, uint32_t mode);
  // A new iterator over `handle` (taken over) for the directory `path`; null when memory runs out.
  virtual iterator* MakeIterator(const char* path, DIR* handle);
  // A new iterator standing on `path` itself; null when memory runs out.
  virtual self_iterator* MakeSelfIterator(const char* path);

  // The path as given at construction.
  const std::string& GetPath() const noexcept { return path_; }

 private:
  enum class OpenStep { kNone, kOpen, kLock };

  posix_file* OpenAt(const std::string& path, uint32_t flags, bool rangeLocks, uint32_t mode,
                     OpenStep& failed);
  // The path of a name, entry or identifier; false (nothing stored) when it yields none.
  bool PathOf(const char16_t* name, std::string& path) const;
  bool PathOf(i_dir::iterator* entry, std::string& path) const;
  bool PathOf(file_identifier* id, std::string& path) const;
  // PathOf, storing a plain `code` error when the name yields no path.
  bool PathOrFail(const char16_t* name, std::string& path, uint32_t code, unsigned message,
                  const char* function, uint32_t line);
  template <class Entry>
  posix_file* OpenEntry(Entry entry, uint32_t flags, bool rangeLocks, const char* function,
                        uint32_t line);
  template <class Entry>
  posix_dir* OpenDirEntry(Entry entry, const char* function, uint32_t line);
  i_dir::iterator* SelfIteratorAt(const std::string& path);

  std::string path_;
  std::u16string dirPath_;  // GetDirPath's cache, empty until asked
  // The change watch of this directory, null when reports are off.
  friend class file_detail::Notifier;
  file_detail::notification_watch* watch_ GUARDED_BY(file_detail::Notifier::mutex) = nullptr;
};

// A directory object (owned by the caller) for the process's working directory as it was at the
// first call; "/" when it cannot be read. Any thread.
posix_dir* CreateWorkingDir();

// The path with a "/" behind it unless it already ends with one.
std::string WithTrailingSlash(const std::string& path);
