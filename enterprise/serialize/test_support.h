// Test helpers of the serialization folder: golden files, packet texts and the error of a call.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "core/common/error.h"

namespace Serialization::Testing {

// The bytes of testdata/<name> of this folder.
inline std::string Golden(const std::string& name) {
  const char* root = std::getenv("TARNWICK_SOURCE_DIR");
  const std::string path =
      std::string(root ? root : ".") + "/enterprise/serialize/testdata/" + name;
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << path;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::string Text(const std::vector<uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// The packet of the root with `body` inside, as the writer frames it.
inline std::string Packet(const std::string& body) {
  return "\xEF\xBB\xBF<XML_SERIALIZER>" + body + "</XML_SERIALIZER>";
}

// The Common::Error that `call` throws; success (no record) when it throws none.
inline Common::Error ErrorOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const Common::Error& error) {
    return error;
  }
  return Common::Error();
}

inline uint32_t LineOf(const Common::Error& error) {
  return error.GetRecord() ? error.GetRecord()->line : 0;
}

}  // namespace Serialization::Testing
