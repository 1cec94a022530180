// The file error family 0x400xx and the one way a failed system call becomes a file error.
#pragma once

#include <cstdint>

#include "core/common/catalogue.h"
#include "core/common/error.h"
#include "core/common/line_tag.h"

// Codes of the file error family.
inline constexpr uint32_t kFileErrorRead = 0x40001;
inline constexpr uint32_t kFileErrorEndOfFile = 0x40002;
inline constexpr uint32_t kFileErrorWrite = 0x40003;
inline constexpr uint32_t kFileErrorDiskFull = 0x40004;
inline constexpr uint32_t kFileErrorSeek = 0x40005;
inline constexpr uint32_t kFileErrorOutOfMemory = 0x40006;
inline constexpr uint32_t kFileErrorOpen = 0x40007;
inline constexpr uint32_t kFileErrorDelete = 0x40008;
inline constexpr uint32_t kFileErrorRename = 0x40009;
inline constexpr uint32_t kFileErrorCreate = 0x4000A;
inline constexpr uint32_t kFileErrorDriveNotReady = 0x4000B;
inline constexpr uint32_t kFileErrorReadOnly = 0x4000C;
inline constexpr uint32_t kFileErrorCorrupted = 0x4000D;
inline constexpr uint32_t kFileErrorNotSupported = 0x4000E;
inline constexpr uint32_t kFileErrorCanceled = 0x4000F;
inline constexpr uint32_t kFileErrorNotFound = 0x40011;
inline constexpr uint32_t kFileErrorExists = 0x40013;
inline constexpr uint32_t kFileErrorAccessDenied = 0x40014;
inline constexpr uint32_t kFileErrorLock = 0x40017;
inline constexpr uint32_t kFileErrorRecovery = 0x4001A;
inline constexpr uint32_t kFileErrorSecurity = 0x40023;

// The error of a failed system call: reads errno at entry (so call it right after the failed
// call), refines the code and message from it, keeps `path1` and `path2` (either may be null) as
// the parameters "path" or "path1" and "path2", and appends the posix cause. Never fails: a
// record that cannot be allocated becomes the shared out-of-memory record. Any thread.
Common::Error MakeFileError(uint32_t code, const char16_t* message, const char* path1,
                            const char* path2, Common::LineTag where) noexcept;

// The error record that carries `path1` and `path2` (either may be null) as MakeFileError builds
// it, without refinement or system cause.
Common::Error MakePathError(uint32_t code, const char16_t* message, const char* path1,
                            const char* path2, Common::LineTag where) noexcept;

// A file error without path or system cause, with the catalogue message `message`.
inline Common::Error FileError(uint32_t code, unsigned message, Common::LineTag where) noexcept {
  return Common::Error(code, Common::LookupMessage(message), where);
}

// The refusal of an operation that the object does not offer.
inline Common::Error FileNotSupported(Common::LineTag where) noexcept {
  return FileError(kFileErrorNotSupported, Common::Msg::FileNotSupported, where);
}
