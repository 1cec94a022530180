// The read-only memory file over decoded base64 bytes.
#include "core/xml/memory_file.h"

#include <utility>

#include "core/common/base64.h"
#include "core/include/file/memory_ifile.h"

namespace {

// Owns its bytes; a stored failure stops reads, and the size is known.
class MemoryFile final : public memory_ifile {
 public:
  // The base is initialised before data_, so data.get() is taken while data still owns the array.
  // Moving the pointer leaves the bytes where they are.
  MemoryFile(std::unique_ptr<uint8_t[]> data, uint64_t size)
      : memory_ifile(data.get(), size), data_(std::move(data)) {}

  void Read(void* buffer, uint64_t size, uint64_t* got) override {
    *got = 0;
    if (Failed()) return;
    memory_ifile::Read(buffer, size, got);
  }
  uint64_t GetSize() override { return data_size(); }

 private:
  std::unique_ptr<uint8_t[]> data_;
};

}  // namespace

std::unique_ptr<ri_file> DecodeBase64ToMemoryFile(const xml_node& node) {
  static const std::u16string kEmpty;
  // A node without texts decodes like an empty text, into a file of zero bytes.
  const std::u16string& text = node.Text.empty() ? kEmpty : node.Text.front();
  // Three bytes for four characters, rounded up with room to spare: 4 characters give 18 / 4 = 4.
  const uint64_t capacity = (3 * uint64_t{text.size()} + 6) / 4;
  auto data = std::make_unique_for_overwrite<uint8_t[]>(capacity);
  const char16_t* begin = text.data();
  uint8_t* end = Common::DecodeBase64(data.get(), begin, begin + text.size(),
                                      Common::kBase64DecodeTable.data(), true);
  if (!end) return nullptr;
  // Blanks and padding write nothing, so "TQ==" has capacity 4 but size 1.
  const auto size = static_cast<uint64_t>(end - data.get());
  return std::make_unique<MemoryFile>(std::move(data), size);
}
