// A read-only file over a byte range in memory; the owner of the bytes builds on it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "core/include/file/file.h"

// Reads `size` bytes at `data`, which must outlive the file. The position may be set anywhere;
// reads outside the bytes give nothing. GetSize keeps the default. One thread at a time.
class memory_ifile : public ri_file {
 public:
  memory_ifile(const uint8_t* data, uint64_t size) : data_(data), size_(size) {}

  void Read(void* buffer, uint64_t size, uint64_t* got) override {
    *got = 0;
    if (position_ < 0 || static_cast<uint64_t>(position_) >= size_) return;
    const auto at = static_cast<uint64_t>(position_);
    const uint64_t n = std::min(size, size_ - at);
    if (n == 0) return;
    std::memcpy(buffer, data_ + at, n);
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

 protected:
  uint64_t data_size() const { return size_; }

 private:
  const uint8_t* data_;
  uint64_t size_;
  int64_t position_ = 0;
};
