// Helpers of the backup tests: chunks kept in memory, a source that replays them, a callback with
// answers set by the test, and builders of chunk payloads.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/file/backup_stream.h"
#include "core/include/file/backup.h"
#include "core/include/file/file_error.h"

namespace backup_test {

// A chunk's bytes as runs of zeros each followed by literal bytes, so that the holes of a large
// sparse file cost no memory.
struct Chunk {
  struct Segment {
    uint64_t zeros = 0;
    std::string data;
  };
  Chunk(uint8_t t, std::string bytes = "") : type(t) { segments.push_back({0, std::move(bytes)}); }

  void Append(const uint8_t* bytes, uint64_t size) {
    const bool zero = size > 0 && bytes[0] == 0 && std::memcmp(bytes, bytes + 1, size - 1) == 0;
    if (zero && segments.back().data.empty()) {
      segments.back().zeros += size;
    } else if (zero) {
      segments.push_back({size, std::string()});
    } else {
      segments.back().data.append(reinterpret_cast<const char*>(bytes), size);
    }
  }
  uint64_t Size() const {
    uint64_t size = 0;
    for (const Segment& segment : segments) size += segment.zeros + segment.data.size();
    return size;
  }
  // Every byte; for small chunks.
  std::string Flat() const {
    std::string bytes;
    for (const Segment& segment : segments)
      bytes += std::string(segment.zeros, '\0') + segment.data;
    return bytes;
  }
  // Copies up to `size` bytes from `position` into `out`; returns their number.
  uint64_t CopyAt(uint64_t position, uint8_t* out, uint64_t size) const {
    uint64_t start = 0;
    uint64_t copied = 0;
    for (const Segment& segment : segments) {
      for (int part = 0; part < 2 && copied < size; ++part) {
        const uint64_t length = part == 0 ? segment.zeros : segment.data.size();
        const uint64_t at = position + copied;
        if (at < start + length) {
          const uint64_t n = std::min(size - copied, start + length - at);
          if (part == 0) {
            std::memset(out + copied, 0, n);
          } else {
            std::memcpy(out + copied, segment.data.data() + (at - start), n);
          }
          copied += n;
        }
        start += length;
      }
    }
    return copied;
  }

  uint8_t type;
  std::vector<Segment> segments;
};
using Stream = std::vector<Chunk>;

// A chunk written into the sink's list. `failAfter` bytes into it, a write stores "The disk is
// full.".
class MemoryChunk : public BackupChunk {
 public:
  MemoryChunk(Chunk& bytes, uint64_t failAfter) : bytes_(bytes), failAfter_(failAfter) {}
  std::unique_ptr<raw_data> AllocateBuffer(uint64_t size) override {
    auto buffer = std::make_unique<raw_data>();
    buffer->data.reset(new uint8_t[size + 3]);
    buffer->offset = 3;  // a payload that does not start at the front
    buffer->length = size;
    return buffer;
  }
  void Write(std::unique_ptr<raw_data>& buffer) override {
    if (bytes_.Size() + buffer->length > failAfter_) {
      SetLastError(FileError(kFileErrorDiskFull, Common::Msg::FileDiskFull,
                             Common::MakeLineTag("backup_test", "Write", __LINE__)));
      return;
    }
    bytes_.Append(buffer->Payload(), buffer->length);
    if (take_) buffer.reset();
  }
  bool take_ = false;

 private:
  Chunk& bytes_;
  uint64_t failAfter_;
};

// Keeps every chunk in memory. From chunk number `refuseAt` on, NewChunk refuses; each chunk
// fails after `chunkLimit` bytes.
class MemorySink : public BackupChunkSink {
 public:
  std::unique_ptr<BackupChunk> NewChunk(uint32_t type) override {
    if (chunks.size() >= refuseAt) {
      SetLastError(FileError(kFileErrorWrite, Common::Msg::FileWriteError,
                             Common::MakeLineTag("backup_test", "NewChunk", __LINE__)));
      return nullptr;
    }
    chunks.emplace_back(static_cast<uint8_t>(type));
    auto chunk = std::make_unique<MemoryChunk>(chunks.back(), chunkLimit);
    chunk->take_ = chunks.size() % 2 == 0;  // both ways of handing a buffer over
    return chunk;
  }
  std::vector<uint8_t> Types() const {
    std::vector<uint8_t> types;
    for (const Chunk& chunk : chunks) types.push_back(chunk.type);
    return types;
  }
  const Chunk* Find(uint8_t type) const {
    for (const Chunk& chunk : chunks) {
      if (chunk.type == type) return &chunk;
    }
    return nullptr;
  }

  Stream chunks;
  size_t refuseAt = SIZE_MAX;
  uint64_t chunkLimit = UINT64_MAX;
};

// One chunk being read; `failAt` bytes into it, a read stores "Error occurred while reading the
// file." (a damaged medium).
class MemoryChunkFile : public i_file {
 public:
  using i_file::Read;
  MemoryChunkFile(const Chunk& bytes, uint64_t failAt) : bytes_(bytes), failAt_(failAt) {}
  void Read(void* buffer, uint64_t size, uint64_t* got) override {
    *got = 0;
    if (Failed()) return;
    if (position_ >= failAt_) {
      SetLastError(FileError(kFileErrorRead, Common::Msg::FileReadError,
                             Common::MakeLineTag("backup_test", "Read", __LINE__)));
      return;
    }
    const uint64_t wanted = std::min(size, failAt_ - position_);
    *got = bytes_.CopyAt(position_, static_cast<uint8_t*>(buffer), wanted);
    position_ += *got;
  }

 private:
  const Chunk& bytes_;  // borrowed from the source
  uint64_t failAt_;
  uint64_t position_ = 0;
};

// Replays a stream (its chunks live as long as the source). With `damagedAt` set, the chunk of that
// number is not delivered: the source stores a read error instead, as a reader of a cut container
// would. Chunk `failChunk` fails `failAt` bytes in.
class MemorySource : public RestoreChunkSource {
 public:
  explicit MemorySource(Stream stream) : stream_(std::move(stream)) {}
  std::unique_ptr<i_file> NextChunk(uint8_t* type) override {
    if (next_ == damagedAt) {
      SetLastError(FileError(kFileErrorEndOfFile, Common::Msg::FileEndOfFile,
                             Common::MakeLineTag("backup_test", "NextChunk", __LINE__)));
      return nullptr;
    }
    if (next_ >= stream_.size()) return nullptr;
    const Chunk& chunk = stream_[next_];
    *type = chunk.type;
    const uint64_t failAt = next_ == failChunk ? this->failAt : UINT64_MAX;
    ++next_;
    return std::make_unique<MemoryChunkFile>(chunk, failAt);
  }

  size_t damagedAt = SIZE_MAX;
  size_t failChunk = SIZE_MAX;
  uint64_t failAt = UINT64_MAX;

 private:
  Stream stream_;
  size_t next_ = 0;

 public:
  const Stream& Chunks() const { return stream_; }
};

// Counts calls and answers as set.
class TestCallback : public BackupCallback {
 public:
  void ReportProgress(uint64_t count) override {
    ++progressCalls;
    lastProgress = count;
    progressSum += count;
  }
  bool IsCancelled() override { return ++cancelQuestions > cancelAfter; }
  uint32_t AskSecurityWriting(const Common::Error& error, const char16_t* path) override {
    ++securityQuestions;
    askedCode = error.GetCode();
    askedCause = error.GetRecord() && error.GetRecord()->cause ? error.GetRecord()->cause->code : 0;
    askedPath = path ? path : u"";
    return securityAnswer;
  }

  uint64_t cancelAfter = UINT64_MAX;
  uint64_t cancelQuestions = 0;
  uint64_t progressCalls = 0;
  uint64_t lastProgress = 0;
  uint64_t progressSum = 0;
  uint32_t securityAnswer = 2;
  int securityQuestions = 0;
  unsigned askedCode = 0;
  unsigned askedCause = 0;
  std::u16string askedPath;
};

inline std::string U32(uint32_t value) {
  std::string bytes(4, '\0');
  BackupBytes::PutU32(reinterpret_cast<uint8_t*>(bytes.data()), value);
  return bytes;
}
inline std::string U64(uint64_t value) {
  std::string bytes(8, '\0');
  BackupBytes::PutU64(reinterpret_cast<uint8_t*>(bytes.data()), value);
  return bytes;
}
inline std::string U16(uint16_t value) {
  std::string bytes(2, '\0');
  BackupBytes::PutU16(reinterpret_cast<uint8_t*>(bytes.data()), value);
  return bytes;
}

// A Unix record of `type` with its size field `size` (0: the right size) and `extra` behind the
// 20-byte header.
inline std::string UnixRecord(uint32_t type, uint32_t mode, const std::string& extra = "",
                              uint32_t owner = 0xFFFFFFFF, uint32_t group = 0xFFFFFFFF,
                              uint32_t size = 0) {
  if (size == 0) size = static_cast<uint32_t>(20 + extra.size());
  return U32(size) + U32(type) + U32(owner) + U32(group) + U32(mode) + extra;
}

// The extra part of a link record: length, UTF-16 target, NUL.
inline std::string LinkExtra(const std::u16string& target) {
  std::string bytes = U16(static_cast<uint16_t>(target.size()));
  for (char16_t unit : target) bytes += U16(unit);
  return bytes + U16(0);
}

inline std::string XattrRecord(const std::string& name, const std::string& value) {
  return U16(static_cast<uint16_t>(name.size() + 1)) + U64(value.size()) + name +
         std::string(1, '\0') + value;
}

// A Windows stream header.
inline std::string WinntHeader(uint32_t id, uint64_t size, uint32_t nameSize = 0) {
  return U32(id) + U32(0) + U64(size) + U32(nameSize);
}

inline uint32_t ReadU32(const std::string& bytes, size_t at) {
  return BackupBytes::GetU32(reinterpret_cast<const uint8_t*>(bytes.data()) + at);
}
inline uint64_t ReadU64(const std::string& bytes, size_t at) {
  return BackupBytes::GetU64(reinterpret_cast<const uint8_t*>(bytes.data()) + at);
}

}  // namespace backup_test
