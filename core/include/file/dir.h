// The directory interfaces: the read side (opening files and sub-directories, iterating entries),
// the write side (creating, removing, renaming, rights), and both joined, with their defaults.
// Results that are pointers are new objects owned by the caller (null on failure, with the failure
// stored in the directory); they do not refer back to the directory and may outlive it.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>

#include "core/include/file/file.h"
#include "core/include/file/file_identifier.h"

class i_dir;

// Receives the change reports of a watched directory. Reference-counted: whoever keeps it raises
// `references` and lowers it when done; Destroy runs when the count reaches zero.
class notification_callback {
 public:
  // Called on the notification thread with a directory object for the watched path (borrowed).
  virtual void Notify(i_dir* directory) = 0;
  virtual void Destroy() = 0;

  std::atomic<uint64_t> references{0};

 protected:
  virtual ~notification_callback() = default;
};

// The read side of a directory. One thread at a time.
class i_dir : public virtual file_object {
 public:
  // Cursor over entries; see dir_iterator.h.
  class iterator;

  // Opens an entry for reading, named relative to this directory, by an iterator standing on it,
  // or by an identifier. `rangeLocks` set: no whole-file lock, the range locks work; clear: the
  // whole file is locked at open.
  virtual ri_file* OpenFile(const char16_t* name, bool rangeLocks) = 0;
  virtual ri_file* OpenFile(iterator* entry, bool rangeLocks) = 0;
  virtual ri_file* OpenFile(file_identifier* id, bool rangeLocks) = 0;
  // OpenFile by name: a readable, sized, random-access file.
  ri_file* OpenRead(const char16_t* name, bool rangeLocks) { return OpenFile(name, rangeLocks); }

  // A directory object for a sub-directory; whether it exists is not checked.
  virtual i_dir* OpenDir(const char16_t* name) = 0;
  virtual i_dir* OpenDir(iterator* entry) = 0;
  virtual i_dir* OpenDir(file_identifier* id) = 0;
  // Opens the directory of everything before the last "/" of the relative `path` and, on
  // success, moves `path` behind that "/"; without a "/" opens "." and leaves `path` alone.
  virtual i_dir* OpenParentDir(const char16_t*& path);
  // Another object for this directory; this default has none.
  virtual i_dir* Duplicate() { return nullptr; }
  // A well-known directory by id; this default refuses.
  virtual i_dir* OpenSpecialDir(uint32_t id);

  // An iterator over all entries, standing on the first (or holding the end when empty).
  virtual iterator* GetIterator() = 0;
  // An iterator standing on the one named or identified entry.
  virtual iterator* GetIterator(const char16_t* name) = 0;
  virtual iterator* GetIterator(file_identifier* id) = 0;
  // An iterator standing on this directory itself.
  virtual iterator* GetSelfIterator() = 0;

  // The directory's path, owned by the directory; this default has none.
  virtual const char16_t* GetDirPath() { return nullptr; }
  // 0: `other` (borrowed, may be null) is this directory; 1: it lies inside; 2: anything else.
  virtual uint32_t CompareLocation(i_dir* other) = 0;
  // -1, 0 or 1: the order of two entries of this directory.
  virtual int32_t CompareIdentifiers(file_identifier* a, file_identifier* b) = 0;
  virtual uint32_t GetDirFlags() { return 137; }
  // Bytes of the file system that holds the directory; this default refuses and leaves the
  // outputs alone.
  virtual void GetDriveSize(uint64_t* total, uint64_t* free, uint64_t* available);
  // This default refuses.
  virtual void GetVolumeLabel(char16_t* buffer, uint32_t capacity);
  virtual bool IsPathSeparator(char16_t c) { return c == u'/' || c == u'\\'; }
  virtual char16_t GetPathSeparator() { return u'\\'; }
  virtual bool IsPosixDir() { return false; }
  // This default refuses, replacing any stored error.
  void IOCTL(void* request) override;
  // Starts (non-null, borrowed and counted) or ends (null) change reports; this default refuses.
  virtual void EnableNotification(notification_callback* callback);
  // Asks for the next change report after one was delivered; this default has nothing to do.
  virtual void ResumeNotification() {}
  // Where the entry really lives: a directory and an entry, both owned by the caller. This
  // default answers "." of this directory and a clone of `id` (null when `id` is null).
  virtual std::pair<i_dir*, file_identifier*> ResolveSymLinks(file_identifier* id);

  ~i_dir() override = default;
};

// A read side that may be iterated one entry after the other.
class si_dir : public i_dir {
 public:
  i_dir* OpenSpecialDir(uint32_t id) override;
};

// A read side with random access to its entries.
class ri_dir : public si_dir {
 public:
  i_dir* OpenSpecialDir(uint32_t id) override;
};

// The write side of a directory; names are relative to it, failures go to the last error. An
// access-rights block is an array of u32 whose second element is the Unix permission mode; null
// means the implementation's default mode. One thread at a time.
class o_dir : public virtual file_object {
 public:
  // Opens an existing file for writing (through OpenFileWrite).
  ro_file* OpenFile(const char16_t* name, bool rangeLocks) {
    return OpenFileWrite(name, rangeLocks);
  }
  // Carries o_dir's OpenFile: a joined directory has a read and a write OpenFile by name.
  virtual ro_file* OpenFileWrite(const char16_t* name, bool rangeLocks) = 0;

  virtual void Remove(const char16_t* name) = 0;
  virtual void Rename(const char16_t* from, const char16_t* to) = 0;
  // The defaults of the links, rights, owner and device nodes refuse, replacing any stored error.
  virtual void CreateHardLink(const char16_t* name, const char16_t* target);
  virtual void CreateSymLink(const char16_t* name, const char16_t* target);
  virtual void CreateDir(const char16_t* name, const uint32_t* access) = 0;
  virtual void RemoveDir(const char16_t* name) = 0;
  virtual void SetAccessRights(const char16_t* name, const uint32_t* access);
  virtual void SetDOSAttributes(const char16_t* name, uint32_t attributes);
  virtual void SetUnixPermissions(const char16_t* name, uint32_t mode);
  virtual void SetUnixOwner(const char16_t* name, uint32_t user, uint32_t group);
  // `kind` is an entry kind 0 to 4 of the iterators (regular, character, block, FIFO, socket).
  virtual void CreateDeviceNode(const char16_t* name, uint32_t kind, uint32_t permissions,
                                uint32_t major, uint32_t minor);
  void IOCTL(void* request) override;
  // Creates or truncates a file and opens it for writing.
  virtual ro_file* Create(const char16_t* name, bool rangeLocks, const uint32_t* access) = 0;
  virtual o_dir* OpenDir(const char16_t* name) = 0;
  virtual o_dir* OpenParentDir(const char16_t*& path) = 0;

  ~o_dir() override = default;
};

// A write side that belongs to a random-access directory.
class ro_dir : public o_dir {};

// A directory open for reading and changing. On a rio_dir, OpenFile opens for reading; the write
// and read-write opens have their own names.
class rio_dir : public ri_dir, public ro_dir {
 public:
  using ri_dir::OpenDir;
  using ri_dir::OpenFile;

  ro_file* OpenFileWrite(const char16_t* name, bool rangeLocks) override = 0;
  virtual ro_file* OpenFileWrite(iterator* entry, bool rangeLocks) = 0;
  virtual ro_file* OpenFileWrite(file_identifier* id, bool rangeLocks) = 0;
  virtual rio_file* OpenFileReadWrite(const char16_t* name, bool rangeLocks) = 0;
  virtual rio_file* OpenFileReadWrite(iterator* entry, bool rangeLocks) = 0;
  virtual rio_file* OpenFileReadWrite(file_identifier* id, bool rangeLocks) = 0;
  rio_file* Create(const char16_t* name, bool rangeLocks, const uint32_t* access) override = 0;

  // Answers both sides' OpenDir and OpenParentDir.
  rio_dir* OpenDir(const char16_t* name) override = 0;
  rio_dir* OpenParentDir(const char16_t*& path) override;
  // OpenDir of ".".
  i_dir* Duplicate() override { return OpenDir(u"."); }
  // Answers both sides' control requests; this default refuses.
  void IOCTL(void* request) override;
};

namespace file_detail {

inline constexpr char kDirSource[] = "core/include/file/dir";

inline void StoreDirNotSupported(file_object& object, const char* function, uint32_t line) {
  object.SetLastError(FileNotSupported(Common::MakeLineTag(kDirSource, function, line)));
}

// OpenParentDir over any directory type whose OpenDir(name) gives a `Dir*`.
template <class Dir, class Opener>
Dir* OpenParentDirWith(const char16_t*& path, Opener openDir) {
  const char16_t* slash = nullptr;
  for (const char16_t* p = path; *p; ++p) {
    if (*p == u'/') slash = p;
  }
  if (!slash) return openDir(u".");
  // A leading "/" names the root.
  const std::u16string parent = slash == path ? std::u16string(u"/") : std::u16string(path, slash);
  Dir* dir = openDir(parent.c_str());
  if (dir) path = slash + 1;
  return dir;
}

}  // namespace file_detail

inline i_dir* i_dir::OpenParentDir(const char16_t*& path) {
  return file_detail::OpenParentDirWith<i_dir>(path,
                                               [this](const char16_t* n) { return OpenDir(n); });
}

inline i_dir* i_dir::OpenSpecialDir(uint32_t) {
  file_detail::StoreDirNotSupported(*this, "OpenSpecialDir", __LINE__);
  return nullptr;
}

inline void i_dir::IOCTL(void*) { file_detail::StoreDirNotSupported(*this, "IOCTL", __LINE__); }

inline void i_dir::EnableNotification(notification_callback*) {
  file_detail::StoreDirNotSupported(*this, "EnableNotification", __LINE__);
}

inline i_dir* si_dir::OpenSpecialDir(uint32_t) {
  file_detail::StoreDirNotSupported(*this, "OpenSpecialDir", __LINE__);
  return nullptr;
}

inline i_dir* ri_dir::OpenSpecialDir(uint32_t) {
  file_detail::StoreDirNotSupported(*this, "OpenSpecialDir", __LINE__);
  return nullptr;
}

inline void o_dir::CreateHardLink(const char16_t*, const char16_t*) {
  file_detail::StoreDirNotSupported(*this, "CreateHardLink", __LINE__);
}

inline void o_dir::CreateSymLink(const char16_t*, const char16_t*) {
  file_detail::StoreDirNotSupported(*this, "CreateSymLink", __LINE__);
}

inline void o_dir::SetAccessRights(const char16_t*, const uint32_t*) {
  file_detail::StoreDirNotSupported(*this, "SetAccessRights", __LINE__);
}

inline void o_dir::SetDOSAttributes(const char16_t*, uint32_t) {
  file_detail::StoreDirNotSupported(*this, "SetDOSAttributes", __LINE__);
}

inline void o_dir::SetUnixPermissions(const char16_t*, uint32_t) {
  file_detail::StoreDirNotSupported(*this, "SetUnixPermissions", __LINE__);
}

inline void o_dir::SetUnixOwner(const char16_t*, uint32_t, uint32_t) {
  file_detail::StoreDirNotSupported(*this, "SetUnixOwner", __LINE__);
}

inline void o_dir::CreateDeviceNode(const char16_t*, uint32_t, uint32_t, uint32_t, uint32_t) {
  file_detail::StoreDirNotSupported(*this, "CreateDeviceNode", __LINE__);
}

inline void o_dir::IOCTL(void*) { file_detail::StoreDirNotSupported(*this, "IOCTL", __LINE__); }

inline rio_dir* rio_dir::OpenParentDir(const char16_t*& path) {
  return file_detail::OpenParentDirWith<rio_dir>(path,
                                                 [this](const char16_t* n) { return OpenDir(n); });
}

inline void rio_dir::IOCTL(void*) { file_detail::StoreDirNotSupported(*this, "IOCTL", __LINE__); }
