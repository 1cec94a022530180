// The cursor over the entries of a directory, with the defaults of what it can tell.
#pragma once

#include <cstdint>

#include "core/include/file/dir.h"

// Entry kinds answered by GetType; 0 to 4 are also the kinds of o_dir::CreateDeviceNode.
inline constexpr uint32_t kEntryRegular = 0;  // and anything unknown
inline constexpr uint32_t kEntryCharDevice = 1;
inline constexpr uint32_t kEntryBlockDevice = 2;
inline constexpr uint32_t kEntryFifo = 3;
inline constexpr uint32_t kEntrySocket = 4;
inline constexpr uint32_t kEntrySymLink = 5;
inline constexpr uint32_t kEntryDirectory = 128;

// Stands on one entry; every getter reads that entry. The end of the entries and failures go to
// the last error: callers loop until it holds a failure and take the end-of-file code (0x40002)
// as the normal end. While a failure is held the getters answer these defaults. One thread at a
// time; it does not refer to the directory that made it.
class i_dir::iterator : public virtual file_object {
 public:
  ~iterator() override = default;

  // Moves to the next entry; past the last one stores the end-of-file error.
  virtual void Next() = 0;
  // A new identifier of the entry, owned by the caller.
  virtual file_identifier* GetIdentifier() = 0;
  // The entry's name, owned by the iterator until it moves.
  virtual const char16_t* GetName() = 0;
  virtual const char16_t* GetAlternateName() { return GetName(); }
  virtual uint64_t GetSize() = 0;
  virtual uint64_t GetAllocatedSize() { return GetSize(); }
  virtual uint32_t GetType() = 0;
  // Times in milliseconds since 1970-01-01 UTC; 0 when unknown.
  virtual uint64_t GetModificationTime() { return 0; }
  virtual uint64_t GetChangeTime() { return 0; }
  virtual uint64_t GetCreationTime() { return 0; }
  virtual uint64_t GetAccessTime() { return 0; }
  // All ones: no attributes available (an archiver then derives them itself).
  virtual uint32_t GetDOSAttributes() { return 0xFFFFFFFF; }
  virtual uint32_t GetUnixMode() { return 0xFFFFFFFF; }
  virtual bool IsHidden() { return false; }
  virtual uint32_t GetUnixOwner() { return 0xFFFFFFFF; }
  virtual uint32_t GetUnixGroup() { return 0xFFFFFFFF; }
  virtual uint32_t GetLinkCount() { return 1; }
  virtual uint32_t GetDeviceMajor() { return 0; }
  virtual uint32_t GetDeviceMinor() { return 0; }
  virtual uint64_t GetInode() { return 0; }
  // The target text of a symbolic link, owned by the iterator; null for other entries.
  virtual const char16_t* GetLinkTarget() { return nullptr; }
};
