// The backup stream of one directory entry: the request block of the backup (B K U P) and restore
// (R S T R) control requests, the chunk types and the objects the caller supplies.
//
//   MySink sink;                                   // a BackupChunkSink of the caller
//   BackupRequest request = {kIoctlBackup, {&sink}, nullptr, 0, 0, u"report.txt"};
//   directory->IOCTL(&request);
//   Common::Error result = directory->TakeLastError();
#pragma once

#include <cstdint>
#include <memory>

#include "core/common/error.h"
#include "core/include/file/file.h"
#include "core/include/file/file_object.h"
#include "core/include/file/ioctl.h"

// "Error occurred while backing up."
inline constexpr uint32_t kFileErrorBackup = 0x40019;

// Chunk types; integers in payloads are little-endian and packed.
inline constexpr uint8_t kChunkAttributes = 1;     // u32 DOS attribute word
inline constexpr uint8_t kChunkWindowsStream = 2;  // stream headers with data and sparse blocks
inline constexpr uint8_t kChunkReserved = 3;       // refused before the entry exists
inline constexpr uint8_t kChunkData = 4;           // the file's bytes
inline constexpr uint8_t kChunkTimes = 5;          // u64 modification, u64 creation (ms)
inline constexpr uint8_t kChunkUnix = 6;           // the Unix record
inline constexpr uint8_t kChunkXattrs = 7;         // extended attribute records
inline constexpr uint8_t kChunkInodeFlags = 8;     // u32 FS_IOC_GETFLAGS word (never restored)
inline constexpr uint8_t kChunkModeFlags = 10;     // u32 mode flags

// Request flags.
inline constexpr uint32_t kRestoreIgnoreTimes = 0x2;  // restore: skip times chunks
inline constexpr uint32_t kBackupNoData = 0x4;        // backup: do not open, no data chunk
inline constexpr uint32_t kBackupNoMetadata = 0x8;    // backup: no attributes, times, Unix chunks

// DOS attribute bit of a directory.
inline constexpr uint32_t kDosAttributeDirectory = 0x10;

// Sizes of the Unix record.
inline constexpr uint32_t kUnixHeaderSize = 20;
inline constexpr uint32_t kUnixDeviceRecordSize = 28;
inline constexpr uint32_t kUnixLinkRecordBase = 24;

// A buffer handed to a chunk: `length` payload bytes start at data + offset.
struct raw_data {
  std::unique_ptr<uint8_t[]> data;
  uint64_t length = 0;
  uint64_t offset = 0;

  uint8_t* Payload() noexcept { return data.get() + offset; }
};

// One chunk being written; destroying it ends the chunk. Its last error tells whether a write
// failed. One thread at a time.
class BackupChunk : public virtual file_object {
 public:
  ~BackupChunk() override = default;
  // A buffer whose payload area takes `size` bytes and whose length is `size`; null (with the
  // failure stored) when it cannot be had.
  virtual std::unique_ptr<raw_data> AllocateBuffer(uint64_t size) = 0;
  // Appends the buffer's payload; may take the buffer by emptying the holder.
  virtual void Write(std::unique_ptr<raw_data>& buffer) = 0;
};

// Receives the chunks of a backup. One thread at a time.
class BackupChunkSink : public virtual file_object {
 public:
  ~BackupChunkSink() override = default;
  // A new chunk of `type`, owned by the caller; null with the reason stored in the sink.
  virtual std::unique_ptr<BackupChunk> NewChunk(uint32_t type) = 0;
};

// Delivers the chunks of a restore. One thread at a time.
class RestoreChunkSource : public virtual file_object {
 public:
  ~RestoreChunkSource() override = default;
  // The next chunk (owned by the caller) with its type, or null when none is left. A null chunk
  // with a failure stored (a damaged stream) fails the restore.
  virtual std::unique_ptr<i_file> NextChunk(uint8_t* type) = 0;
};

// Progress, cancellation and the question after a failed owner or permission change. Called on
// the thread that runs the request.
class BackupCallback {
 public:
  virtual ~BackupCallback() = default;
  // Backup: the bytes copied of the file so far; restore: the bytes of the block just written.
  virtual void ReportProgress(uint64_t count) = 0;
  virtual bool IsCancelled() = 0;
  // 0: fail with `error`; 2: ignore the failure; anything else: go on.
  virtual uint32_t AskSecurityWriting(const Common::Error& error, const char16_t* path) = 0;
};

// The block of a B K U P or R S T R request; everything is borrowed for the call.
struct BackupRequest {
  uint64_t code;  // kIoctlBackup or kIoctlRestore
  union {
    BackupChunkSink* sink;       // B K U P
    RestoreChunkSource* source;  // R S T R
  } stream;
  BackupCallback* callback;  // may be null
  uint32_t flags;
  uint32_t reserved;
  // The entry inside the directory; null means the directory itself (backup only).
  const char16_t* name;
};
