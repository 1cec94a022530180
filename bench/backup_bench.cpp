// Benchmark of the backup stream: backs up and restores a 1 GiB sparse file and a folder of
// 10,000 small files through the directory's backup and restore requests, into and out of one
// archive file, and runs tar on the same data in the same run. Prints MiB/s, files/s and the
// ratio tar time / our time (above 1: we are faster). Our restore syncs every file it makes.
//
// Usage: backup_bench [small files (default 10000)]
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/common/testing/scratch_dir.h"
#include "core/file/unix/posix_dir.h"
#include "core/include/file/backup.h"
#include "core/include/file/file_error.h"

namespace {

// 2^30 bytes are 1024 MiB. The MiB/s figures divide this whole size, holes included, by the time
// taken.
constexpr uint64_t kSparseSize = uint64_t{1} << 30;

// The archive: per entry a name record, its chunks, and an end record. A chunk's length is
// patched in once the chunk ends.
enum : uint8_t { kNameRecord = 'N', kChunkRecord = 'C', kEndRecord = 'E' };

// Appends to the archive through a 1 MiB buffer. A failed or short write clears ok_ for good and
// later writes are skipped, so callers may ignore single calls and ask Ok() once after a Flush().
class ArchiveWriter {
 public:
  explicit ArchiveWriter(const std::string& path)
      : fd_(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)) {}
  // A failure of this last flush can't be reported, which is why BackupAll flushes and checks Ok()
  // itself first.
  ~ArchiveWriter() {
    Flush();
    if (fd_ >= 0) close(fd_);
  }
  bool Ok() const { return fd_ >= 0 && ok_; }
  void Put(const void* bytes, uint64_t size) {
    // Flushing before a block that does not fit keeps the byte order: with 10 bytes buffered, a 1
    // MiB block written directly would otherwise land ahead of them.
    if (buffer_.size() + size > kBuffer) Flush();
    if (size >= kBuffer) {
      ok_ = ok_ && write(fd_, bytes, size) == static_cast<ssize_t>(size);
      offset_ += size;
      return;
    }
    buffer_.append(static_cast<const char*>(bytes), size);
    offset_ += size;
  }
  // Stored in the machine's own byte order; the reader copies the 8 bytes back the same way.
  void PutU64(uint64_t value) { Put(&value, sizeof value); }
  uint64_t Offset() const { return offset_; }
  // Writes `value` at `at`, which may still sit in the buffer.
  void Patch(uint64_t at, uint64_t value) {
    // File position of the buffer's first byte. With offset_ 1000 and 300 bytes buffered it is
    // 700: a patch at 710 changes buffer index 10, one at 690 goes to the file. Put never splits a
    // value between the two, so a length lies wholly on one side.
    const uint64_t buffered = offset_ - buffer_.size();
    if (at >= buffered) {
      std::memcpy(buffer_.data() + (at - buffered), &value, sizeof value);
    } else {
      // pwrite leaves the descriptor's position alone, so the next write still appends at the end.
      ok_ = ok_ && pwrite(fd_, &value, sizeof value, static_cast<off_t>(at)) == sizeof value;
    }
  }
  void Flush() {
    if (!buffer_.empty()) {
      ok_ =
          ok_ && write(fd_, buffer_.data(), buffer_.size()) == static_cast<ssize_t>(buffer_.size());
    }
    buffer_.clear();
  }

 private:
  static constexpr size_t kBuffer = 1 << 20;
  int fd_;
  bool ok_ = true;
  std::string buffer_;
  uint64_t offset_ = 0;
};

// One chunk record, open from construction to destruction. The bytes go straight into the shared
// stream, so chunks must not be written interleaved, and the writer must outlive them.
class ArchiveChunk : public BackupChunk {
 public:
  ArchiveChunk(ArchiveWriter& archive, uint8_t type) : archive_(archive) {
    const uint8_t head[2] = {kChunkRecord, type};
    archive_.Put(head, 2);
    lengthAt_ = archive_.Offset();
    // Holds the place of the length, which is unknown until the destructor patches it in.
    archive_.PutU64(0);
  }
  ~ArchiveChunk() override { archive_.Patch(lengthAt_, length_); }
  std::unique_ptr<raw_data> AllocateBuffer(uint64_t size) override {
    auto buffer = std::make_unique<raw_data>();
    // The memory is not zeroed; it has to be filled before it is handed to Write.
    buffer->data.reset(new uint8_t[size]);
    buffer->length = size;
    return buffer;
  }
  // The buffer stays with the caller: Put has copied or written the bytes by the time it returns.
  void Write(std::unique_ptr<raw_data>& buffer) override {
    archive_.Put(buffer->Payload(), buffer->length);
    length_ += buffer->length;
  }

 private:
  ArchiveWriter& archive_;
  uint64_t lengthAt_;
  uint64_t length_ = 0;
};

class ArchiveSink : public BackupChunkSink {
 public:
  explicit ArchiveSink(ArchiveWriter& archive) : archive_(archive) {}
  std::unique_ptr<BackupChunk> NewChunk(uint32_t type) override {
    // The archive has one byte for the type, so only values up to 255 can be read back unchanged.
    return std::make_unique<ArchiveChunk>(archive_, static_cast<uint8_t>(type));
  }

 private:
  ArchiveWriter& archive_;
};

// Reads the archive back through one buffered descriptor.
class ArchiveReader {
 public:
  explicit ArchiveReader(const std::string& path) : fd_(open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~ArchiveReader() {
    if (fd_ >= 0) close(fd_);
  }
  // Up to `size` bytes; fewer only at the end.
  uint64_t Get(void* out, uint64_t size) {
    uint64_t done = 0;
    // A request may span refills: for 8 bytes with 3 left in the buffer, it copies 3, reads the
    // next block and copies 5.
    while (done < size) {
      if (at_ == end_) {
        const ssize_t n = read(fd_, buffer_, sizeof buffer_);
        if (n <= 0) break;
        at_ = 0;
        end_ = static_cast<size_t>(n);
      }
      const uint64_t n = std::min<uint64_t>(size - done, end_ - at_);
      std::memcpy(static_cast<uint8_t*>(out) + done, buffer_ + at_, n);
      at_ += n;
      done += n;
    }
    return done;
  }

 private:
  int fd_;
  // Part of the object itself, so a reader held in a local variable, as in RestoreAll, takes 1 MiB
  // of stack.
  uint8_t buffer_[1 << 20];
  size_t at_ = 0;
  size_t end_ = 0;
};

// Presents the payload of one chunk as a file. It reads from the shared reader, so nothing else
// may use that reader while this object lives.
class ArchiveChunkFile : public i_file {
 public:
  using i_file::Read;
  ArchiveChunkFile(ArchiveReader& reader, uint64_t length) : reader_(reader), left_(length) {}
  ~ArchiveChunkFile() override {
    // Whatever the restore did not read is passed over.
    uint8_t skip[16384];
    // If 60 of 100 bytes were read, the other 40 are dropped here; otherwise NextChunk would take
    // payload for a record head. An archive that ends early stops the loop.
    while (left_ > 0) {
      const uint64_t n = reader_.Get(skip, std::min<uint64_t>(left_, sizeof skip));
      if (n == 0) break;
      left_ -= n;
    }
  }
  void Read(void* buffer, uint64_t size, uint64_t* got) override {
    *got = reader_.Get(buffer, std::min(size, left_));
    // From here on left_ + *got is what was left before the call. With 10 bytes left and 16 asked
    // for, getting 10 is no error, while getting 4 means the archive ended inside the chunk.
    left_ -= *got;
    if (*got < std::min(size, left_ + *got)) {
      SetLastError(FileError(kFileErrorEndOfFile, Common::Msg::FileEndOfFile,
                             Common::MakeLineTag("backup_bench", "Read", __LINE__)));
    }
  }

 private:
  ArchiveReader& reader_;
  uint64_t left_;
};

// The chunks of one entry; NextChunk ends at the entry's end record. A chunk skips what the
// restore left unread when it is destroyed, before the next one is asked for.
class ArchiveSource : public RestoreChunkSource {
 public:
  explicit ArchiveSource(ArchiveReader& reader) : reader_(reader) {}
  std::unique_ptr<i_file> NextChunk(uint8_t* type) override {
    uint8_t head[2] = {0, 0};
    // The byte that ends the entry is consumed too, so after an end record the reader stands at
    // the next name record, where RestoreAll goes on.
    if (reader_.Get(head, 1) != 1 || head[0] != kChunkRecord) return nullptr;
    uint64_t length = 0;
    if (reader_.Get(head + 1, 1) != 1 || reader_.Get(&length, 8) != 8) return nullptr;
    *type = head[1];
    return std::make_unique<ArchiveChunkFile>(reader_, length);
  }

 private:
  ArchiveReader& reader_;
};

double Seconds(const std::chrono::steady_clock::time_point& start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Returns false so that callers can report and leave in one statement.
bool Fail(const char* what, const Common::Error& error) {
  std::fprintf(stderr, "%s failed with code 0x%x\n", what, error.GetCode());
  return false;
}

// Backs every entry of `src` (its names given) up into the archive.
bool BackupAll(const std::string& src, const std::vector<std::string>& names,
               const std::string& archivePath) {
  ArchiveWriter archive(archivePath);
  ArchiveSink sink(archive);
  posix_dir directory(src);
  for (const std::string& name : names) {
    const uint8_t nameRecord = kNameRecord;
    archive.Put(&nameRecord, 1);
    archive.PutU64(name.size());
    archive.Put(name.data(), name.size());
    // Widens byte by byte, which is right for ASCII names; main passes only "sparse" and "f" with
    // a number.
    const std::u16string wide(name.begin(), name.end());
    BackupRequest request = {kIoctlBackup, {&sink}, nullptr, 0, 0, wide.c_str()};
    // The chunks reach the archive through the sink during this call, and so fall between the name
    // record and the end record.
    directory.IOCTL(&request);
    if (directory.Failed()) return Fail("backup", directory.TakeLastError());
    const uint8_t end = kEndRecord;
    archive.Put(&end, 1);
  }
  // Ok() covers the buffered bytes only once they have been written.
  archive.Flush();
  return archive.Ok();
}

bool RestoreAll(const std::string& archivePath, const std::string& dst) {
  ArchiveReader reader(archivePath);
  posix_dir directory(dst);
  for (;;) {
    uint8_t kind = 0;
    // The archive may end only here, between entries; that is the successful way out.
    if (reader.Get(&kind, 1) != 1) return true;
    uint64_t length = 0;
    // The limit also bounds the string allocated next, whatever length the record claims.
    if (kind != kNameRecord || reader.Get(&length, 8) != 8 || length > 4096) return false;
    std::string name(length, '\0');
    if (reader.Get(name.data(), length) != length) return false;
    const std::u16string wide(name.begin(), name.end());
    ArchiveSource source(reader);
    BackupRequest request = {kIoctlRestore, {nullptr}, nullptr, 0, 0, wide.c_str()};
    // The braces above fill the stream's first member, which BackupAll uses for the sink, so the
    // source is set by name.
    request.stream.source = &source;
    directory.IOCTL(&request);
    if (directory.Failed()) return Fail("restore", directory.TakeLastError());
  }
}

int Run(const std::string& command) {
  const int status = std::system(command.c_str());
  // A shell ended by a signal gives -1, so callers need only compare with 0.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct Result {
  double ours = 0;
  double tar = 0;
};

// Best of three wall times of `ours` and of the shell `tarCommand`, each after `reset`.
template <class Ours, class Reset>
Result Measure(Ours ours, const std::string& tarCommand, Reset reset) {
  // Larger than any real run, so the first round always replaces it.
  Result best{1e30, 1e30};
  for (int round = 0; round < 3; ++round) {
    reset();
    auto start = std::chrono::steady_clock::now();
    if (!ours()) std::exit(1);
    best.ours = std::min(best.ours, Seconds(start));
    // Untimed, like the first reset, and needed again so that tar does not find the files our run
    // has just made.
    reset();
    start = std::chrono::steady_clock::now();
    if (Run(tarCommand) != 0) {
      std::fprintf(stderr, "failed: %s\n", tarCommand.c_str());
      std::exit(1);
    }
    best.tar = std::min(best.tar, Seconds(start));
  }
  return best;
}

void Print(const char* what, const Result& result, double amount, const char* unit) {
  // With 1024 MiB, 0.5 s for ours and 1 s for tar, this prints 2048.0 and 1024.0 MiB/s and the
  // ratio 2.00.
  std::printf("%-44s ours %8.3f s (%10.1f %s/s)  tar %8.3f s (%10.1f %s/s)  ratio %.2f\n", what,
              result.ours, amount / result.ours, unit, result.tar, amount / result.tar, unit,
              result.tar / result.ours);
}

}  // namespace

int main(int argc, char** argv) {
  // atoi gives 0 for text that is no number, which becomes 1, so there is at least one small file.
  const int files = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10000;
  const Testing::ScratchDir scratch("backup_bench");
  const std::string src = scratch.Path("src");
  const std::string small = scratch.Path("small");
  const std::string dst = scratch.Path("dst");
  const std::string archive = scratch.Path("archive.bin");
  const std::string tarball = scratch.Path("archive.tar");
  mkdir(src.c_str(), 0755);
  mkdir(small.c_str(), 0755);

  // A 1 GiB sparse file: 64 KiB of data every 64 MiB, the rest holes.
  {
    const int fd = open((src + "/sparse").c_str(), O_WRONLY | O_CREAT, 0644);
    std::string block(65536, 'x');
    // 16 blocks, the last at 960 MiB: 1 MiB of data in all.
    for (uint64_t at = 0; at < kSparseSize; at += uint64_t{64} << 20) {
      if (pwrite(fd, block.data(), block.size(), static_cast<off_t>(at)) < 0) return 1;
    }
    // Extends the file past its last block, so that it ends in a hole at exactly 1 GiB.
    if (ftruncate(fd, static_cast<off_t>(kSparseSize)) != 0) return 1;
    close(fd);
  }
  std::vector<std::string> names;
  for (int i = 0; i < files; ++i) {
    names.push_back("f" + std::to_string(i));
    scratch.Write("small/" + names.back(),
                  std::string(100 + i % 900, static_cast<char>('a' + i % 26)));
  }
  const std::string fresh = "rm -rf " + dst + " && mkdir " + dst;
  auto resetDst = [&] { Run(fresh); };
  // Backups need no reset, since both sides overwrite their archive file.
  auto nothing = [] {};
  const double mib = static_cast<double>(kSparseSize) / (1 << 20);

  // The order of the measurements matters: each restore reads the archive and the tarball that the
  // backup before it left behind.
  Print("backup 1 GiB sparse file (tar --sparse)",
        Measure([&] { return BackupAll(src, {"sparse"}, archive); },
                "tar --xattrs --sparse -cf " + tarball + " -C " + src + " sparse", nothing),
        mib, "MiB");
  Print("restore 1 GiB sparse file (tar --sparse)",
        Measure([&] { return RestoreAll(archive, dst); },
                "tar --xattrs -xf " + tarball + " -C " + dst, resetDst),
        mib, "MiB");
  resetDst();
  struct stat status;
  // An extra, untimed restore. st_blocks counts units of 512 bytes, so an allocation far below the
  // file's size shows that the holes were kept.
  if (RestoreAll(archive, dst) && stat((dst + "/sparse").c_str(), &status) == 0) {
    std::printf("our restored sparse file: %lld bytes, %lld bytes allocated\n",
                static_cast<long long>(status.st_size),
                static_cast<long long>(status.st_blocks) * 512);
  }
  // Writes the tarball anew without --sparse, so tar stores the holes as zeros; the restore that
  // follows reads this one.
  Print("backup 1 GiB sparse file (plain tar)",
        Measure([&] { return BackupAll(src, {"sparse"}, archive); },
                "tar --xattrs -cf " + tarball + " -C " + src + " sparse", nothing),
        mib, "MiB");
  Print("restore 1 GiB sparse file (plain tar)",
        Measure([&] { return RestoreAll(archive, dst); },
                "tar --xattrs -xf " + tarball + " -C " + dst, resetDst),
        mib, "MiB");
  std::string list;
  // One name per line for tar's -T, in the order in which BackupAll takes them.
  for (const std::string& name : names) list += name + "\n";
  scratch.Write("names.txt", list);
  Print("backup small files",
        Measure([&] { return BackupAll(small, names, archive); },
                "tar --xattrs -cf " + tarball + " -C " + small + " -T " + scratch.Path("names.txt"),
                nothing),
        files, "files");
  Print("restore small files",
        Measure([&] { return RestoreAll(archive, dst); },
                "tar --xattrs -xf " + tarball + " -C " + dst, resetDst),
        files, "files");
  // Our restore makes each file durable (fsync) before it reports success; tar does not.
  Print("restore small files (tar, then sync)",
        Measure([&] { return RestoreAll(archive, dst); },
                "tar --xattrs -xf " + tarball + " -C " + dst + " && sync", resetDst),
        files, "files");
  return 0;
}
