// Byte sources that hand their whole content to a text format in one call.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/common/noncopyable.h"

namespace Utils {

// A whole byte source. One thread at a time.
class DataReader : private Common::NonCopyable {
 public:
  virtual ~DataReader() = default;
  // Replaces the content of `data` (the caller's) with every byte of the source, in order, read
  // again from its beginning on each call. Failures are thrown as Common::Error and leave `data`
  // unchanged.
  virtual void ReadData(std::vector<uint8_t>& data) = 0;
};

// The UTF-8 form of a UTF-16 text held in memory, up to its first NUL code unit.
class InMemoryDataReader : public DataReader {
 public:
  // Copies the text.
  explicit InMemoryDataReader(const std::u16string& text) : text_(text) {}
  void ReadData(std::vector<uint8_t>& data) override;

 private:
  std::u16string text_;
};

}  // namespace Utils
