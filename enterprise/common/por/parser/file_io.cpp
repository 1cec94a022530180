// The byte source of a file, read through the file layer.
#include "enterprise/common/por/parser/file_io.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <new>

#include "core/common/catalogue.h"
#include "core/common/error.h"
#include "core/common/line_tag.h"
#include "core/common/utf.h"
#include "core/file/unix/posix_dir.h"
#include "core/include/file/file_error.h"

namespace Utils {
namespace {

constexpr char kSource[] = "enterprise/common/por/parser/file_io";
// The reader's own fixed text; it is not a catalogue message.
constexpr char16_t kCannotReadText[] = u"Cannot read from file '{0}'";

constexpr uint64_t kMaxFileSize = kMaxReadFileSize;
constexpr uint64_t kChunkSize = uint64_t{1} << 20;
constexpr uint64_t kPageSize = 4096;

[[noreturn]] void RaiseReadFileError(const std::u16string& fileName, uint32_t line,
                                     const Common::Error& cause) {
  Common::Error error(1, Common::FormatOneArgument(kCannotReadText, fileName),
                      Common::MakeLineTag(kSource, "ReadData", line));
  error.SetCause(cause);
  throw error;
}

Common::Error TooLargeError(uint64_t size) {
  return Common::Error(
      kFileErrorRead,
      Common::FormatTwoArguments(Common::LookupMessage(Common::Msg::ParserFileTooLarge),
                                 Common::Widen(std::to_string(size)),
                                 Common::Widen(std::to_string(kMaxFileSize))),
      Common::MakeLineTag(kSource, "ReadData", __LINE__));
}

Common::Error StreamTooLargeError() {
  return Common::Error(
      kFileErrorRead,
      Common::FormatOneArgument(Common::LookupMessage(Common::Msg::ParserStreamTooLarge),
                                Common::Widen(std::to_string(kMaxFileSize))),
      Common::MakeLineTag(kSource, "ReadData", __LINE__));
}

}  // namespace

void FileReader::ReadData(std::vector<uint8_t>& data) {
  // Declared in this order so that the file is closed before its directory goes.
  std::unique_ptr<i_dir> dir(CreateWorkingDir());
  if (!dir) throw std::bad_alloc();
  std::unique_ptr<ri_file> file(dir->OpenRead(fileName_.c_str(), true));
  if (!file || file->Failed()) {
    Common::Error cause = dir->TakeLastError();
    // An open that stored its failure in the file instead must not lose it.
    if (cause.GetCode() == 0 && file) cause = file->TakeLastError();
    RaiseReadFileError(fileName_, 53, cause);
  }

  const uint64_t size = file->GetSize();
  const bool sized = !file->Failed();
  if (!sized) {
    // A pipe or a FIFO has no size (its seek fails); it is read to its end within the cap.
    file->TakeLastError();
  } else if (size > kMaxFileSize) {
    // A directory reports a size beyond any file; its read failure tells what is wrong.
    uint8_t probe = 0;
    uint64_t got = 0;
    file->Read(&probe, 1, &got);
    if (file->Failed()) RaiseReadFileError(fileName_, 60, file->TakeLastError());
    RaiseReadFileError(fileName_, 60, TooLargeError(size));
  }

  // Read to the end whatever the size said: a file may grow, and some report a size of 0.
  // At most kMaxFileSize + 1 bytes arrive, one round at a time, so the loop ends. A round asks
  // for what the size promises and one byte more, and beyond it for as much as is held (at least
  // a page, at most a chunk): a small file costs no buffer much larger than itself.
  const uint64_t promised = sized ? size : 0;
  std::vector<uint8_t> buffer;
  for (;;) {
    const uint64_t held = buffer.size();
    const uint64_t round =
        held < promised ? promised - held + 1 : std::max<uint64_t>(kPageSize, held);
    const uint64_t want = std::min({round, kChunkSize, kMaxFileSize + 1 - held});
    buffer.resize(held + want);
    uint64_t got = 0;
    file->Read(buffer.data() + held, want, &got);
    if (file->Failed()) RaiseReadFileError(fileName_, 60, file->TakeLastError());
    buffer.resize(held + got);
    if (buffer.size() > kMaxFileSize) RaiseReadFileError(fileName_, 60, StreamTooLargeError());
    if (got == 0) break;
  }
  data.swap(buffer);
}

}  // namespace Utils
