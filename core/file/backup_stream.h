// The platform-neutral writer of the backup stream: one directory entry as chunks of attributes,
// data, times and the Unix record.
#pragma once

#include <cstdint>
#include <functional>

#include "core/common/error.h"
#include "core/include/file/backup.h"
#include "core/include/file/dir_iterator.h"

// Opens the entry `entry` stands on for reading; null with the failure stored in the directory.
using BackupOpener = std::function<ri_file*(i_dir& directory, i_dir::iterator& entry)>;

// Writes the chunks of the entry `name` of `directory` (null: the directory itself) to the
// request's sink. The file is opened by iterator with range locks, or through `open` when given.
// A failure comes back wrapped as "Error occurred while backing up." with "path" and "name".
// Everything is borrowed; one thread at a time.
Common::Error CommonBackupFile(i_dir& directory, const char16_t* name,
                               const BackupRequest& request);
Common::Error CommonBackupFile(i_dir& directory, const char16_t* name, const BackupRequest& request,
                               const BackupOpener& open);

// The chunk writer: chunks 1, 4 (only when `file` is not null), 5 and 6 of the entry `entry`
// stands on. Both are borrowed and may be null (no iterator is a failure).
Common::Error CommonBackupFile(i_file* file, i_dir::iterator* entry, const BackupRequest& request);

// Copies `file` into `chunk` in blocks of the chunk's buffers, asking the callback about
// cancellation and reporting the running total.
Common::Error BackupPlainStream(i_file& file, BackupChunk& chunk, const BackupRequest& request);

// Writes one chunk of `type` holding `size` bytes of `payload` (borrowed). The sink's or the
// chunk's failure is the result.
Common::Error WriteBackupChunk(BackupChunkSink& sink, uint32_t type, const void* payload,
                               uint64_t size);

// The backup error (0x40019) with the UTF-16 parameters "path" and "name" (either may be null)
// and `cause`.
Common::Error MakeBackupError(const Common::Error& cause, const char16_t* path,
                              const char16_t* name, Common::LineTag where) noexcept;

// Little-endian fields of the chunk payloads.
namespace BackupBytes {
inline void PutU16(uint8_t* at, uint16_t value) {
  at[0] = static_cast<uint8_t>(value);
  at[1] = static_cast<uint8_t>(value >> 8);
}
inline void PutU32(uint8_t* at, uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}
inline void PutU64(uint8_t* at, uint64_t value) {
  for (int i = 0; i < 8; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}
inline uint16_t GetU16(const uint8_t* at) {
  return static_cast<uint16_t>(at[0] | static_cast<uint16_t>(at[1]) << 8);
}
inline uint32_t GetU32(const uint8_t* at) {
  uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = value << 8 | at[i];
  return value;
}
inline uint64_t GetU64(const uint8_t* at) {
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = value << 8 | at[i];
  return value;
}
}  // namespace BackupBytes
