// Reading, writing, positioning, locking and control requests of the disk file.
#include "core/file/unix/posix_file.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "core/common/assert.h"
#include "core/include/file/file_error.h"
#include "core/include/file/ioctl.h"
#include "platform/fennix/fennix.h"

namespace {

// Carries reads, writes, seeks, locks and control requests to one POSIX descriptor and turns
// failed system calls into stored errors. Operations other than the seeks test Failed() first and
// do nothing while an error is held; the seeks still move the position. Read and Write share the
// loop in TransferAll, the three lock methods share DoLockFileHandle, and IOCTL picks its handler
// by the code that opens the request block. Reads, writes and the sector query work at the
// descriptor's own position, which the seeks set.
constexpr char kSource[] = "core/file/unix/posix_file";

// The most one read or write call is asked for; the kernel moves less than 2 GiB at once anyway.
constexpr uint64_t kMaxTransfer = uint64_t{1} << 30;

// The errno of the failed call is not a parameter although the stored errors carry it, so call
// this straight after the failure, before anything else can change errno.
Common::Error SystemError(uint32_t code, unsigned message, const char* function, uint32_t line) {
  return MakeFileError(code, Common::LookupMessage(message), nullptr, nullptr,
                       Common::MakeLineTag(kSource, function, line));
}

// Calls `transfer` (a read or write of the descriptor) until `size` bytes are moved, a call moves
// nothing (the end of the data) or a call fails; `done` counts the bytes moved. False when a call
// failed, with errno still telling why.
template <class Byte, class Transfer>
bool TransferAll(Byte* cursor, uint64_t size, uint64_t& done, Transfer transfer) {
  while (size > 0) {
    // A request of 2.5 GiB takes at least three calls: 1 GiB, 1 GiB and 0.5 GiB, more when a call
    // moves less than it was asked.
    const uint64_t asked = std::min(size, kMaxTransfer);
    const ssize_t rr = transfer(cursor, asked);
    // `done` keeps what earlier calls moved, so a transfer that fails midway still reports its
    // partial count.
    if (rr < 0) return false;
    if (rr == 0) return true;
    const auto count = static_cast<uint64_t>(rr);
    // A count above the amount asked would wrap the unsigned `size` round to a huge value and run
    // the cursor past the buffer, so the loop ends before using it.
    if (!Common::Verify(count <= asked, "rr <= Size", kSource, __LINE__)) return true;
    cursor += count;
    done += count;
    size -= count;
  }
  return true;
}

}  // namespace

struct timespec MillisecondsToTimespec(int64_t milliseconds) {
  // Rounded down, so that 1969-12-31 23:59:59.5 is second -1 and 500 ms.
  int64_t seconds = milliseconds / 1000;
  int64_t rest = milliseconds % 1000;
  // Division truncates towards zero: -1500 gives -1 second and -500 ms, which becomes -2 seconds
  // and 500 ms.
  if (rest < 0) {
    seconds -= 1;
    rest += 1000;
  }
  struct timespec value = {};
  value.tv_sec = static_cast<time_t>(seconds);
  // `rest` is 0 to 999 here, so the product is at most 999,000,000 and fits even a 32-bit long.
  value.tv_nsec = static_cast<long>(rest * 1000000);
  return value;
}

struct timeval MillisecondsToTimeval(int64_t milliseconds) {
  const struct timespec exact = MillisecondsToTimespec(milliseconds);
  struct timeval value = {};
  value.tv_sec = exact.tv_sec;
  // Nothing is lost, because the nanoseconds are a whole number of milliseconds: -1 ms arrives as
  // second -1 and 999,000,000 ns and leaves as 999,000 us.
  value.tv_usec = static_cast<suseconds_t>(exact.tv_nsec / 1000);
  return value;
}

Common::Error DoLockFileHandle(bool lock, int descriptor, bool exclusive, bool wait, uint64_t start,
                               uint64_t length) noexcept {
  struct flock range = {};
  // `exclusive` counts only when locking; an unlock clears either kind.
  range.l_type = !lock ? F_UNLCK : exclusive ? F_WRLCK : F_RDLCK;
  // Makes `start` an absolute offset, whatever the descriptor's current position.
  range.l_whence = SEEK_SET;
  range.l_start = static_cast<off_t>(start);
  range.l_len = static_cast<off_t>(length);
  range.l_pid = 0;
  if (LinuxExRangeLock(descriptor, wait ? F_SETLKW : F_SETLK, &range) != 0) {
    return MakeFileError(kFileErrorLock, Common::LookupMessage(Common::Msg::FileLockFailed),
                         nullptr, nullptr,
                         Common::MakeLineTag(kSource, "DoLockFileHandle", __LINE__));
  }
  return Common::Error();
}

posix_file::~posix_file() {
  // Nothing useful can be done about a failing close of a file being destroyed.
  LinuxExClose(descriptor_);
}

void posix_file::Read(void* buffer, uint64_t size, uint64_t* got) {
  *got = 0;
  // The count is already 0, so a caller that ignores the held error still sees that nothing was
  // read.
  if (Failed() || size == 0) return;
  const auto call = [this](char* at, uint64_t n) { return read(descriptor_, at, n); };
  if (!TransferAll(static_cast<char*>(buffer), size, *got, call)) {
    SetLastError(SystemError(kFileErrorRead, Common::Msg::FileReadError, "Read", __LINE__));
  }
}

void posix_file::Write(const void* buffer, uint64_t size, uint64_t* written) {
  *written = 0;
  if (Failed() || size == 0) return;
  const auto call = [this](const char* at, uint64_t n) { return write(descriptor_, at, n); };
  // With a file-size limit of 10 and 20 bytes asked, the first call moves 10 and the next fails
  // with EFBIG; `*written` stays 10 and no error is stored.
  if (!TransferAll(static_cast<const char*>(buffer), size, *written, call)) {
    // The short count tells; the two-argument Write makes it "The disk is full.".
    if (errno == EFBIG || errno == ENOSPC) return;
    SetLastError(SystemError(kFileErrorWrite, Common::Msg::FileWriteError, "Write", __LINE__));
  }
}

void posix_file::Flush() {
  if (Failed()) return;
  // Plain writes may only reach the page cache, so a device error can first show up here.
  if (fsync(descriptor_) != 0) {
    SetLastError(SystemError(kFileErrorWrite, Common::Msg::FileWriteError, "Flush", __LINE__));
  }
}

void posix_file::Truncate(int64_t length) {
  if (Failed()) return;
  // Growing the file fills it with zeros. The position does not move, so after a shrink it can lie
  // beyond the new end.
  if (ftruncate(descriptor_, static_cast<off_t>(length)) != 0) {
    SetLastError(SystemError(kFileErrorWrite, Common::Msg::FileWriteError, "Truncate", __LINE__));
  }
}

uint64_t posix_file::Seek(int64_t position) {
  const off_t result = lseek(descriptor_, static_cast<off_t>(position), SEEK_SET);
  if (result == -1) {
    SetLastError(SystemError(kFileErrorSeek, Common::Msg::FileSeekError, "Seek", __LINE__));
    // 0 is also a valid position; only the stored error tells a failure from a seek to the start.
    return 0;
  }
  return static_cast<uint64_t>(result);
}

uint64_t posix_file::SeekCurrent(int64_t delta) {
  const off_t result = lseek(descriptor_, static_cast<off_t>(delta), SEEK_CUR);
  if (result == -1) {
    SetLastError(SystemError(kFileErrorSeek, Common::Msg::FileSeekError, "SeekCurrent", __LINE__));
    return 0;
  }
  return static_cast<uint64_t>(result);
}

uint64_t posix_file::SeekEnd(int64_t delta) {
  const off_t result = lseek(descriptor_, static_cast<off_t>(delta), SEEK_END);
  if (result != -1) return static_cast<uint64_t>(result);
  if (errno == EBADF) {
    struct stat status;
    if (fstat(descriptor_, &status) == 0) {
      // Drops any held error, so that afterwards only a failure of the Seek below can be stored.
      // With a size of 100 and a delta of -10 that is Seek(90).
      SetLastError(Common::Error());
      return Seek(static_cast<int64_t>(status.st_size) + delta);
    }
  }
  // A failed seek is a failure, never the position -1.
  SetLastError(SystemError(kFileErrorSeek, Common::Msg::FileSeekError, "SeekEnd", __LINE__));
  return 0;
}

void posix_file::LockShared(uint64_t start, uint64_t length, bool wait) {
  if (Failed() || !rangeLocks_) return;
  // Storing the result unconditionally loses nothing: Failed() was false above, and success is the
  // empty error.
  SetLastError(DoLockFileHandle(true, descriptor_, false, wait, start, length));
}

void posix_file::LockExclusive(uint64_t start, uint64_t length, bool wait) {
  if (Failed() || !rangeLocks_) return;
  SetLastError(DoLockFileHandle(true, descriptor_, true, wait, start, length));
}

void posix_file::Unlock(uint64_t start, uint64_t length) {
  if (Failed() || !rangeLocks_) return;
  SetLastError(DoLockFileHandle(false, descriptor_, false, false, start, length));
}

void posix_file::GetSector(void* request) {
  auto block = static_cast<IoctlSectorRequest*>(request);
  // The line is a parameter because __LINE__ inside the lambda would name the lambda, not the
  // check that refused. The errno is added only where a system call has just failed.
  const auto notSupported = [this](uint32_t line, bool withCause) {
    Common::Error error = FileNotSupported(Common::MakeLineTag(kSource, "IOCTL", line));
    if (withCause) Common::AddPosixError(error, errno);
    SetLastError(std::move(error));
  };
  int blockSize = 0;
  if (ioctl(descriptor_, FIGETBSZ, &blockSize) != 0) return notSupported(__LINE__, true);
  // Below one sector per block the arithmetic would divide by zero.
  if (blockSize < 512) return notSupported(__LINE__, false);
  const off_t position = lseek(descriptor_, 0, SEEK_CUR);
  if (position == -1) {
    SetLastError(SystemError(kFileErrorSeek, Common::Msg::FileSeekError, "IOCTL", __LINE__));
    return;
  }
  // With 4096-byte blocks and position 5120 there are 8 sectors per block, the sector is 10, the
  // index 1 and the offset 2. If block 1 lies at physical block 100, the answer is sector 802 with
  // 6 sectors left.
  const uint64_t sectorsPerBlock = static_cast<uint64_t>(blockSize) / 512;
  const uint64_t sector = static_cast<uint64_t>(position) / 512;
  const uint64_t index = sector / sectorsPerBlock;
  const uint64_t offset = sector % sectorsPerBlock;
  // FIBMAP numbers blocks with an int.
  if (index > static_cast<uint64_t>(INT_MAX)) return notSupported(__LINE__, false);
  int physical = static_cast<int>(index);
  // FIBMAP reads the file's block number from `physical` and overwrites it with the device's. The
  // kernel demands a privilege for it, so an ordinary process ends in the refusal.
  if (ioctl(descriptor_, FIBMAP, &physical) != 0) return notSupported(__LINE__, true);
  // Block 0 means a hole and is answered with all ones. The cast through uint32_t keeps a block
  // number above INT_MAX from being sign-extended.
  block->sector =
      physical == 0
          ? ~uint64_t{0}
          : static_cast<uint64_t>(static_cast<uint32_t>(physical)) * sectorsPerBlock + offset;
  // Counts the current sector too, so it is at least 1, and stops at the block's end because the
  // next block may lie elsewhere on the device.
  block->sectorsLeft = sectorsPerBlock - offset;
  block->flag = 0;
}

void posix_file::IOCTL(void* request) {
  if (Failed()) return;
  // Each request block starts with its 64-bit code, so the code can be read before the block's
  // type is known.
  const uint64_t code = *static_cast<const uint64_t*>(request);
  switch (code) {
    case kIoctlGetFlags:
    case kIoctlSetFlags: {
      auto block = static_cast<IoctlFlagsRequest*>(request);
      const unsigned long command = code == kIoctlGetFlags ? FS_IOC_GETFLAGS : FS_IOC_SETFLAGS;
      if (ioctl(descriptor_, command, &block->flags) != 0) {
        SetLastError(SystemError(kFileErrorWrite, Common::Msg::FileWriteError, "IOCTL", __LINE__));
      }
      return;
    }
    case kIoctlRaw: {
      auto block = static_cast<IoctlRawRequest*>(request);
      block->result = ioctl(descriptor_, static_cast<unsigned long>(block->request),
                            static_cast<unsigned long>(block->argument));
      // `error` keeps the caller's value when the result is 0.
      if (block->result != 0) block->error = errno;
      return;
    }
    case kIoctlAppendMode: {
      // F_SETFL replaces the status flags as a whole, so the present ones are read first and kept.
      const int flags = fcntl(descriptor_, F_GETFL);
      if (flags == -1 || fcntl(descriptor_, F_SETFL, flags | O_APPEND) == -1) {
        SetLastError(MakeFileError(kFileErrorWrite, nullptr, nullptr, nullptr,
                                   Common::MakeLineTag(kSource, "IOCTL", __LINE__)));
      }
      return;
    }
    case kIoctlGetSector:
      return GetSector(request);
    case kIoctlPunchHole: {
      auto block = static_cast<IoctlPunchHoleRequest*>(request);
      int result;
      // A signal can interrupt the call before it finishes; repeating the same range is harmless,
      // since a punched range just stays empty.
      do {
        result = fallocate(descriptor_, FALLOC_FL_KEEP_SIZE | FALLOC_FL_PUNCH_HOLE,
                           static_cast<off_t>(block->offset), static_cast<off_t>(block->length));
      } while (result != 0 && errno == EINTR);
      if (result != 0) {
        SetLastError(SystemError(kFileErrorWrite, Common::Msg::FileWriteError, "IOCTL", __LINE__));
      }
      return;
    }
    case kIoctlSetFileTimes: {
      auto block = static_cast<IoctlFileTimesRequest*>(request);
      // The fields hold the two's complement of a time before 1970.
      const struct timeval times[2] = {
          MillisecondsToTimeval(static_cast<int64_t>(block->accessTime)),
          MillisecondsToTimeval(static_cast<int64_t>(block->modificationTime))};
      // futimes expects the access time first and the modification time second.
      if (futimes(descriptor_, times) != 0) {
        SetLastError(SystemError(kFileErrorWrite, Common::Msg::FileWriteError, "IOCTL", __LINE__));
      }
      return;
    }
    default:
      file_object::IOCTL(request);
  }
}
