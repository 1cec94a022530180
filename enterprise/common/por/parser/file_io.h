// The byte source of a file, read through the file layer.
#pragma once

#include <cstdint>
#include <string>

#include "enterprise/common/por/parser/data_reader.h"

namespace Utils {

// The most bytes a FileReader hands out: far above any real pattern or object file.
inline constexpr uint64_t kMaxReadFileSize = uint64_t{64} << 20;

// Every byte of one file, named relative to the process's initial working directory (or
// absolute). Each read opens the file anew and closes it before returning. A file whose size
// exceeds kMaxReadFileSize is refused before anything is read; a pipe or FIFO, which has no size,
// is read to its end and refused once it goes beyond that size. One thread at a time.
class FileReader : public DataReader {
 public:
  // Copies the name; opens nothing.
  explicit FileReader(const std::u16string& fileName) : fileName_(fileName) {}
  // Failures are code 1 "Cannot read from file '<name>'" with the file layer's error as cause.
  void ReadData(std::vector<uint8_t>& data) override;

 private:
  std::u16string fileName_;
};

}  // namespace Utils
