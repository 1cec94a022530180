// An input file over bytes in memory for tests and fuzz targets, with reads cut into pieces and
// a read failure that can be made to strike at a chosen offset.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

#include "core/common/catalogue.h"
#include "core/include/file/file.h"

namespace Testing {

// Reads hand out at most `piece` bytes each. One thread at a time.
class StringFile final : public i_file {
 public:
  explicit StringFile(std::string bytes, uint64_t piece = UINT64_MAX)
      : bytes_(std::move(bytes)), piece_(piece) {}

  void Read(void* buffer, uint64_t size, uint64_t* got) override {
    *got = 0;
    if (Failed()) return;
    if (position_ >= failAt_) {
      SetLastError(FileError(kFileErrorRead, Common::Msg::FileReadError,
                             Common::MakeLineTag("core/xml/testing/string_file", "Read", 1)));
      return;
    }
    const uint64_t left = std::min<uint64_t>(bytes_.size(), failAt_) - position_;
    const uint64_t n = std::min({size, piece_, left});
    std::memcpy(buffer, bytes_.data() + position_, n);
    position_ += n;
    *got = n;
  }

  // Reads that start at or after `offset` fail with a read error.
  void FailAt(uint64_t offset) { failAt_ = offset; }
  uint64_t position() const { return position_; }

 private:
  std::string bytes_;
  uint64_t piece_;
  uint64_t position_ = 0;
  uint64_t failAt_ = UINT64_MAX;
};

}  // namespace Testing
