// The in-memory byte source.
#include "enterprise/common/por/parser/data_reader.h"

#include "core/common/utf.h"

namespace Utils {

void InMemoryDataReader::ReadData(std::vector<uint8_t>& data) {
  std::string utf8;
  Common::Utf16ToUtf8(utf8, text_.c_str());
  data.assign(utf8.begin(), utf8.end());
}

}  // namespace Utils
