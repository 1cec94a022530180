// The receiver of a rendered text as bytes.
#pragma once

#include <cstdint>
#include <vector>

namespace Utils {

// Takes a whole rendered text. One thread at a time.
class DataWriter {
 public:
  virtual ~DataWriter() = default;
  // Receives every byte of the text at once; `data` is borrowed for the call.
  virtual void WriteData(const std::vector<uint8_t>& data) = 0;
};

}  // namespace Utils
