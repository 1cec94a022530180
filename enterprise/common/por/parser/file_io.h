// The byte source of a file, read through the file layer.
#pragma once

#include <string>

#include "enterprise/common/por/parser/data_reader.h"

namespace Utils {

// Every byte of one file, named relative to the process's initial working directory (or
// absolute). Each read opens the file anew and closes it before returning. Files of 4 GiB and
// more are refused. One thread at a time.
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
