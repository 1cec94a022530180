// Request blocks of the file and directory control requests (IOCTL). Each block starts with a u64
// code of four characters, the first character in the lowest byte.
#pragma once

#include <cstdint>

constexpr uint64_t FourCharCode(char a, char b, char c, char d) {
  return static_cast<uint64_t>(static_cast<unsigned char>(a)) |
         static_cast<uint64_t>(static_cast<unsigned char>(b)) << 8 |
         static_cast<uint64_t>(static_cast<unsigned char>(c)) << 16 |
         static_cast<uint64_t>(static_cast<unsigned char>(d)) << 24;
}

// Codes a file answers.
inline constexpr uint64_t kIoctlGetFlags = FourCharCode('G', 'U', 'F', 'L');
inline constexpr uint64_t kIoctlSetFlags = FourCharCode('S', 'U', 'F', 'L');
inline constexpr uint64_t kIoctlRaw = FourCharCode('U', 'I', 'O', 'C');
inline constexpr uint64_t kIoctlAppendMode = FourCharCode('S', 'A', 'M', 'I');
inline constexpr uint64_t kIoctlGetSector = FourCharCode('G', 'S', 'E', 'C');
inline constexpr uint64_t kIoctlPunchHole = FourCharCode('S', 'D', 'A', 'T');
inline constexpr uint64_t kIoctlSetFileTimes = FourCharCode('S', 'F', 'T', 'M');

// Codes a directory answers.
inline constexpr uint64_t kIoctlSetEntryTimes = FourCharCode('S', 'T', 'M', 'E');
inline constexpr uint64_t kIoctlGetFileSystem = FourCharCode('G', 'F', 'S', 'T');
inline constexpr uint64_t kIoctlGetDevice = FourCharCode('G', 'S', 'Y', 'P');
inline constexpr uint64_t kIoctlBackup = FourCharCode('B', 'K', 'U', 'P');
inline constexpr uint64_t kIoctlRestore = FourCharCode('R', 'S', 'T', 'R');

// G U F L, S U F L: the file-system flag word of the file (FS_IOC_GETFLAGS / FS_IOC_SETFLAGS).
struct IoctlFlagsRequest {
  uint64_t code;
  int32_t flags;
};

// U I O C: a raw ioctl on the descriptor; `result` and, when it is not 0, `error` (the errno)
// come back.
struct IoctlRawRequest {
  uint64_t code;
  int32_t request;
  uint64_t argument;
  int32_t result;
  int32_t error;
};

// S A M I: switches the file to append mode. Nothing follows the code.
struct IoctlAppendRequest {
  uint64_t code;
};

// G S E C: the physical 512-byte sector of the current position and the sectors left in its
// block; all ones as the sector for a hole.
struct IoctlSectorRequest {
  uint64_t code;
  uint64_t sector;
  uint64_t sectorsLeft;
  uint8_t flag;
};

// S D A T: frees the storage of a range, keeping the size.
struct IoctlPunchHoleRequest {
  uint64_t code;
  uint64_t offset;
  uint64_t length;
};

// S F T M (file) and S T M E (named entry of a directory): times in milliseconds since 1970.
struct IoctlFileTimesRequest {
  uint64_t code;
  uint64_t modificationTime;
  uint64_t unused;
  uint64_t accessTime;
};
struct IoctlEntryTimesRequest {
  uint64_t code;
  const char16_t* name;  // borrowed
  uint64_t modificationTime;
  uint64_t unused;
  uint64_t accessTime;
};

// G F S T: the upper-case name of the directory's file system ("EXT2", "TMPFS", ...; empty when
// unknown), NUL-terminated.
struct IoctlFileSystemRequest {
  uint64_t code;
  char16_t name[16];
};

// G S Y P: the device of the directory (or of its nearest existing parent) and the directory's
// path (borrowed from the directory, valid while it lives).
struct IoctlDeviceRequest {
  uint64_t code;
  const char16_t* path;
  uint32_t major;
  uint32_t minor;
};
