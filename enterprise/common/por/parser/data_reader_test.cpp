// The byte sources: texts in memory and files read through the file layer.
#include "enterprise/common/por/parser/data_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/common/error_text.h"
#include "core/common/testing/scratch_dir.h"
#include "core/common/utf.h"
#include "core/include/file/file_error.h"
#include "enterprise/common/por/parser/file_io.h"

namespace Utils {
namespace {

std::vector<uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

std::string MessageOf(const Common::ErrorRecord* record) {
  return record ? Common::Utf16ToUtf8(record->Message()) : std::string();
}

TEST(InMemoryDataReaderTest, YieldsTheUtf8OfTheTextUpToItsFirstNul) {
  const struct {
    std::u16string text;
    std::string bytes;
  } cases[] = {
      {u"", ""},
      {u".Nil().End()", ".Nil().End()"},
      {std::u16string(u"ab\0cd", 5), "ab"},
      {u"\u00E9", "\xC3\xA9"},
      {u"\U0001F600", "\xF0\x9F\x98\x80"},  // a surrogate pair becomes one sequence
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    std::vector<uint8_t> data = Bytes("left over");
    InMemoryDataReader reader(c.text);
    reader.ReadData(data);
    EXPECT_EQ(data, Bytes(c.bytes));
    // Every call reads the source again from its start.
    reader.ReadData(data);
    EXPECT_EQ(data, Bytes(c.bytes));
  }
}

class FileReaderTest : public ::testing::Test {
 protected:
  std::u16string Name(const std::string& name) const {
    return Common::Utf8ToUtf16(scratch_.Path(name));
  }

  // What ReadData raises; the data it was given must stay as it was.
  Common::Error ReadFailure(const std::u16string& name) const {
    std::vector<uint8_t> data = Bytes("kept");
    try {
      FileReader(name).ReadData(data);
    } catch (const Common::Error& error) {
      EXPECT_EQ(data, Bytes("kept"));
      return error;
    }
    ADD_FAILURE() << "nothing raised";
    return Common::Error();
  }

  static void ExpectReadFileError(const Common::Error& error, const std::u16string& name,
                                  uint32_t line) {
    const Common::ErrorRecord* record = error.GetRecord();
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->code, 1u);
    EXPECT_EQ(record->Message(), u"Cannot read from file '" + name + u"'");
    EXPECT_STREQ(record->file, "enterprise/common/por/parser/file_io");
    EXPECT_STREQ(record->function, "ReadData");
    EXPECT_EQ(record->line, line);
  }

  const Testing::ScratchDir scratch_{"tarnwick_file_reader_test"};
};

TEST_F(FileReaderTest, ReadsEveryByteOfAFile) {
  const std::string content("\x00\x01 .Nil().End()\r\n\xFF", 18);
  scratch_.Write("p.txt", content);
  std::vector<uint8_t> data = Bytes("a longer text that was there before");
  FileReader reader(Name("p.txt"));
  reader.ReadData(data);
  EXPECT_EQ(data, Bytes(content));

  // Each read opens the file anew and sees what it holds now.
  scratch_.Write("p.txt", "x");
  reader.ReadData(data);
  EXPECT_EQ(data, Bytes("x"));
}

// The store command reads thousands of small object files: none may cost a buffer of the size
// of a whole read chunk.
TEST_F(FileReaderTest, ASmallFileTakesNoBufferMuchLargerThanItself) {
  scratch_.Write("small.txt", std::string(100, 's'));
  std::vector<uint8_t> data;
  FileReader(Name("small.txt")).ReadData(data);
  EXPECT_EQ(data.size(), 100u);
  EXPECT_LT(data.capacity(), 64u * 1024);
}

TEST_F(FileReaderTest, AnEmptyFileYieldsNoBytes) {
  scratch_.Write("empty.txt", "");
  std::vector<uint8_t> data = Bytes("old");
  FileReader(Name("empty.txt")).ReadData(data);
  EXPECT_TRUE(data.empty());
}

TEST_F(FileReaderTest, AMissingFileNamesTheFileAndChainsTheNotFoundError) {
  const std::u16string name = Name("x.txt");
  const Common::Error error = ReadFailure(name);
  ExpectReadFileError(error, name, 53);
  const Common::ErrorRecord* cause = error.GetRecord()->cause;
  ASSERT_NE(cause, nullptr);
  EXPECT_EQ(cause->code, kFileErrorNotFound);
  ASSERT_NE(cause->cause, nullptr);
  EXPECT_EQ(cause->cause->code, 0xFFF1u);
  EXPECT_EQ(cause->cause->kind->GetNumberParam(cause->cause, "code"), uint64_t{ENOENT});
}

TEST_F(FileReaderTest, ADirectoryIsNoFileToRead) {
  std::filesystem::create_directory(scratch_.Path("sub"));
  const std::u16string name = Name("sub");
  const Common::Error error = ReadFailure(name);
  ASSERT_NE(error.GetRecord(), nullptr);
  EXPECT_EQ(error.GetCode(), 1u);
  EXPECT_EQ(error.GetRecord()->Message(), u"Cannot read from file '" + name + u"'");
  // Whichever step the file system refuses (the size or the read), the file layer's error and
  // the system's reason come along, never a size limit.
  const Common::ErrorRecord* cause = error.GetRecord()->cause;
  ASSERT_NE(cause, nullptr);
  EXPECT_TRUE(cause->code == kFileErrorRead || cause->code == kFileErrorSeek) << cause->code;
  ASSERT_NE(cause->cause, nullptr);
  EXPECT_EQ(cause->cause->code, 0xFFF1u);
}

TEST_F(FileReaderTest, AFileBeyondTheCapIsRefusedBeforeReading) {
  // Sparse files: nothing of them is written to the disk. Reading one that is not refused
  // would take seconds and gigabytes, as it once did.
  const struct {
    uint64_t size;
    std::string message;
  } cases[] = {
      {kMaxReadFileSize + 1,
       "The file holds 67108865 bytes, more than the 67108864 bytes that a file of units may "
       "hold."},
      {(uint64_t{1} << 32) - 1,
       "The file holds 4294967295 bytes, more than the 67108864 bytes that a file of units may "
       "hold."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    const std::string path = scratch_.Path("huge.bin");
    const int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(c.size)), 0);
    close(fd);

    const std::u16string name = Name("huge.bin");
    const Common::Error error = ReadFailure(name);
    ExpectReadFileError(error, name, 60);
    const Common::ErrorRecord* cause = error.GetRecord()->cause;
    ASSERT_NE(cause, nullptr);
    EXPECT_EQ(cause->code, kFileErrorRead);
    EXPECT_EQ(MessageOf(cause), c.message);
  }
}

TEST_F(FileReaderTest, AFileOfExactlyTheCapIsRead) {
  const std::string path = scratch_.Path("full.bin");
  const int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, static_cast<off_t>(kMaxReadFileSize - 1)), 0);
  ASSERT_EQ(pwrite(fd, "e", 1, static_cast<off_t>(kMaxReadFileSize - 1)), 1);
  close(fd);
  std::vector<uint8_t> data;
  FileReader(Name("full.bin")).ReadData(data);
  ASSERT_EQ(data.size(), kMaxReadFileSize);
  EXPECT_EQ(data.front(), 0);
  EXPECT_EQ(data.back(), 'e');
}

// A pipe named as "/proc/self/fd/<n>", as a shell's process substitution names one; a thread
// writes `size` bytes into it and closes its end.
class PipeSource {
 public:
  explicit PipeSource(uint64_t size) {
    if (pipe(fds_) != 0) {
      ADD_FAILURE() << "pipe: " << errno;
      return;
    }
    writer_ = std::thread([this, size] {
      const std::string chunk(64 * 1024, 'p');
      uint64_t left = size;
      while (left > 0) {
        const size_t n = std::min<uint64_t>(left, chunk.size());
        // Fails with EPIPE (SIGPIPE is ignored) once the reader has given up and closed its end.
        const ssize_t written = write(fds_[1], chunk.data(), n);
        if (written <= 0) break;
        left -= static_cast<uint64_t>(written);
      }
      close(fds_[1]);
    });
  }
  ~PipeSource() {
    close(fds_[0]);
    if (writer_.joinable()) writer_.join();
  }
  std::u16string Name() const {
    return Common::Utf8ToUtf16("/proc/self/fd/" + std::to_string(fds_[0]));
  }

 private:
  int fds_[2] = {-1, -1};
  std::thread writer_;
};

TEST_F(FileReaderTest, APipeIsReadToItsEndWithinTheCap) {
  signal(SIGPIPE, SIG_IGN);
  for (const uint64_t size : {uint64_t{0}, uint64_t{5}, uint64_t{3} << 20, kMaxReadFileSize}) {
    SCOPED_TRACE(size);
    PipeSource source(size);
    std::vector<uint8_t> data;
    FileReader(source.Name()).ReadData(data);
    ASSERT_EQ(data.size(), size);
    EXPECT_EQ(std::count(data.begin(), data.end(), 'p'), static_cast<std::ptrdiff_t>(size));
  }
}

TEST_F(FileReaderTest, APipeGoingBeyondTheCapIsRefused) {
  signal(SIGPIPE, SIG_IGN);
  PipeSource source(kMaxReadFileSize + 1);
  const std::u16string name = source.Name();
  const Common::Error error = ReadFailure(name);
  ExpectReadFileError(error, name, 60);
  const Common::ErrorRecord* cause = error.GetRecord()->cause;
  ASSERT_NE(cause, nullptr);
  EXPECT_EQ(cause->code, kFileErrorRead);
  EXPECT_EQ(MessageOf(cause),
            "The input goes on beyond the 67108864 bytes that a file of units may hold.");
}

TEST_F(FileReaderTest, ARelativeNameIsResolvedAgainstTheWorkingDirectory) {
  const std::string name = "tarnwick_file_reader_relative.txt";
  const std::filesystem::path here = std::filesystem::current_path() / name;
  std::ofstream(here, std::ios::binary) << ".End()";
  std::vector<uint8_t> data;
  FileReader(Common::Utf8ToUtf16(name)).ReadData(data);
  std::filesystem::remove(here);
  EXPECT_EQ(data, Bytes(".End()"));
}

}  // namespace
}  // namespace Utils
