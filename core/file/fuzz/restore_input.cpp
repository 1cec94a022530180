// Replays arbitrary bytes as a restore stream and checks that a failure leaves nothing behind.
#include "core/file/fuzz/restore_input.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "core/file/unix/posix_dir.h"
#include "core/include/file/backup.h"
#include "core/include/file/file_error.h"

namespace {

// RestoreFromBytes cuts the input into RawChunk values, hands them to a RawSource and runs one
// restore through the directory's IOCTL. The restore pulls the chunks back one at a time through
// NextChunk, each wrapped in a RawChunkFile that reads bytes the source owns. Afterwards the
// reported error is compared with what lies in the directory, which must have been empty at the
// start.
struct RawChunk {
  uint8_t type;
  std::string bytes;
  bool cut;  // the container ended inside it
};

class RawChunkFile : public i_file {
 public:
  using i_file::Read;
  explicit RawChunkFile(const RawChunk& chunk) : chunk_(chunk) {}
  void Read(void* buffer, uint64_t size, uint64_t* got) override {
    *got = 0;
    if (Failed()) return;
    const uint64_t left = chunk_.bytes.size() - position_;
    // Bytes that did arrive are handed out first; only a further read of a nonzero size reports
    // the failure, so the restore sees partial data before the error.
    if (left == 0 && chunk_.cut && size > 0) {
      SetLastError(FileError(kFileErrorRead, Common::Msg::FileReadError,
                             Common::MakeLineTag("restore_input", "Read", __LINE__)));
      return;
    }
    *got = std::min(size, left);
    std::memcpy(buffer, chunk_.bytes.data() + position_, *got);
    position_ += *got;
  }

 private:
  // Borrowed from RawSource, whose vector never changes after construction, so the reference holds
  // while the source lives.
  const RawChunk& chunk_;
  uint64_t position_ = 0;
};

class RawSource : public RestoreChunkSource {
 public:
  explicit RawSource(std::vector<RawChunk> chunks) : chunks_(std::move(chunks)) {}
  std::unique_ptr<i_file> NextChunk(uint8_t* type) override {
    if (next_ >= chunks_.size()) return nullptr;
    *type = chunks_[next_].type;
    return std::make_unique<RawChunkFile>(chunks_[next_++]);
  }

 private:
  std::vector<RawChunk> chunks_;
  size_t next_ = 0;
};

size_t EntryCount(const std::string& dir) {
  size_t count = 0;
  if (DIR* handle = opendir(dir.c_str())) {
    while (dirent* entry = readdir(handle)) {
      if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) ++count;
    }
    closedir(handle);
  }
  return count;
}

}  // namespace

bool RestoreFromBytes(const uint8_t* data, size_t size, const std::string& dir) {
  if (size == 0) return true;
  const uint32_t flags = (data[0] & 1) ? kRestoreIgnoreTimes : 0;
  std::vector<RawChunk> chunks;
  for (size_t at = 1; at < size;) {
    RawChunk chunk{data[at], std::string(), false};
    uint16_t length = 0;
    if (at + 3 <= size) length = static_cast<uint16_t>(data[at + 1] | data[at + 2] << 8);
    const size_t start = std::min(at + 3, size);
    const size_t end = std::min(start + length, size);
    chunk.bytes.assign(reinterpret_cast<const char*>(data) + start, end - start);
    // For the input 0, 5, 3, 0, 'a', 'b' the header claims 3 bytes, start is 4 and end is 6, so
    // "ab" is kept and marked cut. With an incomplete header length stays 0, hence the second
    // test.
    chunk.cut = end - start < length || at + 3 > size;
    chunks.push_back(std::move(chunk));
    at = end;
  }
  RawSource source(std::move(chunks));
  posix_dir directory(dir);
  BackupRequest request = {kIoctlRestore, {nullptr}, nullptr, flags, 0, u"e"};
  request.stream.source = &source;
  directory.IOCTL(&request);
  const bool failed = directory.TakeLastError().GetCode() != 0;
  // Counting and lstat must come before the removal. As lstat does not follow links, a dangling
  // link counts as made.
  const size_t left = EntryCount(dir);
  struct stat status;
  const bool made = lstat((dir + "/e").c_str(), &status) == 0;
  std::error_code ignored;
  std::filesystem::remove_all(dir + "/e", ignored);
  return failed ? left == 0 : left == 1 && made;
}
