// The read-only memory file over decoded base64 bytes.
#include "core/xml/memory_file.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "core/common/base64.h"

namespace {

// Owns its bytes; the position may be set anywhere, and reads outside the bytes give nothing.
class MemoryFile final : public ri_file {
 public:
  MemoryFile(std::unique_ptr<uint8_t[]> data, uint64_t size)
      : data_(std::move(data)), size_(size) {}

  void Read(void* buffer, uint64_t size, uint64_t* got) override {
    *got = 0;
    if (Failed() || size == 0 || position_ < 0) return;
    const auto at = static_cast<uint64_t>(position_);
    if (at >= size_) return;
    const uint64_t n = std::min(size, size_ - at);
    std::memcpy(buffer, data_.get() + at, n);
    position_ += static_cast<int64_t>(n);
    *got = n;
  }

  uint64_t Seek(int64_t position) override {
    position_ = position;
    return static_cast<uint64_t>(position_);
  }
  // Wrapping arithmetic: an absurd delta gives an absurd position, never undefined behaviour.
  uint64_t SeekCurrent(int64_t delta) override {
    position_ =
        static_cast<int64_t>(static_cast<uint64_t>(position_) + static_cast<uint64_t>(delta));
    return static_cast<uint64_t>(position_);
  }
  uint64_t SeekEnd(int64_t delta) override {
    position_ = static_cast<int64_t>(size_ + static_cast<uint64_t>(delta));
    return static_cast<uint64_t>(position_);
  }
  uint64_t GetSize() override { return size_; }

 private:
  std::unique_ptr<uint8_t[]> data_;
  uint64_t size_;
  int64_t position_ = 0;
};

}  // namespace

std::unique_ptr<ri_file> DecodeBase64ToMemoryFile(const xml_node& node) {
  static const std::u16string kEmpty;
  const std::u16string& text = node.Text.empty() ? kEmpty : node.Text.front();
  const uint64_t capacity = (3 * uint64_t{text.size()} + 6) / 4;
  auto data = std::make_unique_for_overwrite<uint8_t[]>(capacity);
  const char16_t* begin = text.data();
  uint8_t* end = Common::DecodeBase64(data.get(), begin, begin + text.size(),
                                      Common::kBase64DecodeTable.data(), true);
  if (!end) return nullptr;
  const auto size = static_cast<uint64_t>(end - data.get());
  return std::make_unique<MemoryFile>(std::move(data), size);
}
