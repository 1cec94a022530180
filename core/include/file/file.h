// The file interfaces: reading, writing, sizes, random access and range locks, with their
// defaults. Callers hold these interfaces and never see the concrete class.
#pragma once

#include <cstdint>

#include "core/include/file/file_object.h"

// A readable stream of bytes. One thread at a time.
class i_file : public virtual file_object {
 public:
  // Reads up to `size` bytes into `buffer` (borrowed) and stores their number through `got` (0
  // before anything else). The end of the data is no failure: fewer bytes arrive, none is stored.
  virtual void Read(void* buffer, uint64_t size, uint64_t* got) = 0;
  ~i_file() override = default;

  // Reads exactly `size` bytes; arriving short without a failure stores the end-of-file error.
  void Read(void* buffer, uint64_t size);
};

// A writable stream of bytes. One thread at a time.
class o_file : public virtual file_object {
 public:
  // Writes up to `size` bytes from `buffer` (borrowed) and stores their number through `written`.
  virtual void Write(const void* buffer, uint64_t size, uint64_t* written) = 0;
  // Hands written data to the storage; this default has nothing to do.
  virtual void Flush() {}
  ~o_file() override = default;

  // Writes exactly `size` bytes; a short write without a failure stores "The disk is full.".
  void Write(const void* buffer, uint64_t size);
};

// An object whose data has a size. One thread at a time.
class sized_file : public virtual file_object {
 public:
  // Goes back to the start of the data.
  virtual void Rewind() = 0;
  // The exact size in bytes; 0 with the failure stored when it cannot be taken.
  virtual uint64_t GetSize() = 0;
  ~sized_file() override = default;
};

// A sized object with a position that can be set anywhere. One thread at a time.
class raccess_file : public virtual sized_file {
 public:
  // Seek(0).
  void Rewind() override { Seek(0); }
  // Seeks to the end and back; the position is left where it was, an earlier stored error too.
  uint64_t GetSize() override;

  // Each returns the new position from the start, or 0 with the failure stored.
  virtual uint64_t Seek(int64_t position) = 0;
  virtual uint64_t SeekCurrent(int64_t delta) = 0;
  virtual uint64_t SeekEnd(int64_t delta) = 0;
  // Releases a range lock (`length` 0: to the end however far the file grows). This default
  // refuses unless a failure is already stored.
  virtual void Unlock(uint64_t start, uint64_t length);
};

// A readable, sized stream.
class si_file : public i_file, public virtual sized_file {};

// A readable file with random access and shared range locks.
class ri_file : public si_file, public virtual raccess_file {
 public:
  // Takes a shared lock on the range, waiting for it when `wait` is set. This default refuses
  // unless a failure is already stored.
  virtual void LockShared(uint64_t start, uint64_t length, bool wait);
};

// A writable file with random access, truncation and exclusive range locks.
class ro_file : public o_file, public virtual raccess_file {
 public:
  // Cuts or extends the file to `length` bytes.
  virtual void Truncate(int64_t length) = 0;
  // Takes an exclusive lock on the range, waiting for it when `wait` is set.
  virtual void LockExclusive(uint64_t start, uint64_t length, bool wait) = 0;
};

// A file open for reading and writing: one last error, one size and one position.
class rio_file : public ri_file, public ro_file {};

namespace file_detail {
inline constexpr char kFileSource[] = "core/include/file/file";
}  // namespace file_detail

inline void i_file::Read(void* buffer, uint64_t size) {
  uint64_t got = 0;
  Read(buffer, size, &got);
  if (!Failed() && got < size) {
    SetLastError(FileError(kFileErrorEndOfFile, Common::Msg::FileEndOfFile,
                           Common::MakeLineTag(file_detail::kFileSource, "Read", 27)));
  }
}

inline void o_file::Write(const void* buffer, uint64_t size) {
  uint64_t written = 0;
  Write(buffer, size, &written);
  if (!Failed() && written < size) {
    SetLastError(FileError(kFileErrorDiskFull, Common::Msg::FileDiskFull,
                           Common::MakeLineTag(file_detail::kFileSource, "Write", __LINE__)));
  }
}

inline uint64_t raccess_file::GetSize() {
  // A size that cannot be taken is a failure, never a made-up number.
  Common::Error earlier = TakeLastError();
  const uint64_t position = SeekCurrent(0);
  if (Failed()) return 0;
  const uint64_t size = SeekEnd(0);
  if (Failed()) {
    Seek(static_cast<int64_t>(position));
    return 0;
  }
  Seek(static_cast<int64_t>(position));
  if (Failed()) return 0;
  SetLastError(std::move(earlier));
  return size;
}

inline void raccess_file::Unlock(uint64_t, uint64_t) {
  if (Failed()) return;
  SetLastError(FileNotSupported(Common::MakeLineTag(file_detail::kFileSource, "Unlock", __LINE__)));
}

inline void ri_file::LockShared(uint64_t, uint64_t, bool) {
  if (Failed()) return;
  SetLastError(
      FileNotSupported(Common::MakeLineTag(file_detail::kFileSource, "LockShared", __LINE__)));
}
