// The disk file: a file open for reading and writing over one POSIX descriptor.
#pragma once

#include <sys/time.h>

#include <cstdint>

#include "core/common/error.h"
#include "core/include/file/file.h"

// The base of the POSIX files.
class posix_base_file : public rio_file {};

// Owns one descriptor opened through libfennix and closes it when deleted. Made by
// posix_dir::Open only. One thread at a time.
class posix_file : public posix_base_file {
 public:
  // Takes over `descriptor`. `rangeLocks` set: the range-lock operations work; clear: a whole-file
  // lock was taken at open and they do nothing.
  posix_file(int descriptor, bool rangeLocks) noexcept
      : descriptor_(descriptor), rangeLocks_(rangeLocks) {}
  ~posix_file() override;

  using i_file::Read;
  using o_file::Write;

  void Read(void* buffer, uint64_t size, uint64_t* got) override;
  void LockShared(uint64_t start, uint64_t length, bool wait) override;
  // Running out of space (or over the file-size limit) only shortens the count; any other failure
  // is stored.
  void Write(const void* buffer, uint64_t size, uint64_t* written) override;
  void Flush() override;
  uint64_t Seek(int64_t position) override;
  uint64_t SeekCurrent(int64_t delta) override;
  uint64_t SeekEnd(int64_t delta) override;
  void Truncate(int64_t length) override;
  // Answers the file codes of core/include/file/ioctl.h.
  void IOCTL(void* request) override;
  void LockExclusive(uint64_t start, uint64_t length, bool wait) override;
  void Unlock(uint64_t start, uint64_t length) override;

 private:
  void GetSector(void* request);

  int descriptor_;
  bool rangeLocks_;
};

// A time in milliseconds since 1970 (negative: before 1970) as the seconds and microseconds of
// utimes and futimes; the microseconds are never negative.
struct timeval MillisecondsToTimeval(int64_t milliseconds);
// The same as the seconds and nanoseconds of utimensat and futimens.
struct timespec MillisecondsToTimespec(int64_t milliseconds);

// Sets (`lock`; shared or `exclusive`) or clears a lock on the range of `descriptor` (`length` 0:
// to the end), waiting for it when `wait` is set. Returns the lock failure or success.
Common::Error DoLockFileHandle(bool lock, int descriptor, bool exclusive, bool wait, uint64_t start,
                               uint64_t length) noexcept;
