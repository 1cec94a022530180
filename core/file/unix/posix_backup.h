// Backup and restore of one entry of a POSIX directory, with extended attributes and inode flags.
#pragma once

#include <cstdint>

#include "core/common/error.h"
#include "core/file/unix/posix_dir.h"
#include "core/include/file/backup.h"

// The action of B K U P: the entry `name` of `directory` (null: the directory itself) as chunks
// 1, 4, 5, 6, 7 and, when non-zero, 8. An attribute list that cannot be read fails the backup;
// a file system without attributes gives an empty chunk 7. Everything is borrowed; one thread at
// a time.
Common::Error PosixBackupFile(posix_dir& directory, const char16_t* name,
                              const BackupRequest& request);

// The action of R S T R: makes the entry `name` (one name: no "/", not "." or "..") in `directory`
// from the request's source. Success only when the entry is complete; a failure removes what was
// made, leaves a regular file that was at the name as it was, and comes back as "Error occurred
// while recovering." with its cause. A regular file is written beside the name and renamed over it
// at the end. Nothing of the stream follows a symbolic link; devices need a privileged process,
// and set-id bits stay only where they grant the process nothing new. `directoryPath` is the
// directory's GetDirPath (may be null). Everything is borrowed; one thread at a time.
Common::Error PosixRestoreFile(posix_dir& directory, const char16_t* directoryPath,
                               const char16_t* name, const BackupRequest& request);

// One lgetxattr of `path`: a null `buffer` with `size` 0 asks for the size only. The actual size
// comes back through `actual`.
Common::Error GetXattr(const char* path, const char* attribute, void* buffer, uint64_t size,
                       uint64_t* actual);

// The FS_IOC_GETFLAGS word of the entry `name` (null: the directory itself).
Common::Error GetInodeFlags(posix_dir& directory, const char16_t* name, uint32_t* flags);

// The directory's mode flags of the entry `name`; the POSIX directory answers none.
Common::Error GetModeFlagsByName(posix_dir& directory, const char16_t* name, uint32_t* flags);

// The most a restore accepts of one extended attribute and of one attribute chunk.
inline constexpr uint64_t kMaxXattrValue = 65536;
inline constexpr uint64_t kMaxXattrName = 256;  // with its NUL
inline constexpr uint64_t kMaxXattrChunk = uint64_t{4} << 20;
