// Test helpers of the serialization folder: golden files, packet texts and the error of a call.
#pragma once

#include <gtest/gtest.h>

#include <clocale>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "core/common/error.h"
#include "core/common/testing/scratch_dir.h"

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

// Switches LC_NUMERIC to a German locale, whose decimal separator is a comma, for its lifetime;
// when none is installed it builds one with localedef into a scratch directory. Active() is
// false when neither works.
class CommaLocale {
 public:
  CommaLocale() {
    const char* saved = std::setlocale(LC_NUMERIC, nullptr);
    saved_ = saved ? saved : "C";
    if (!Switch()) {
      dir_ = std::make_unique<::Testing::ScratchDir>("serialize-locale");
      const std::string command = "localedef -i de_DE -f UTF-8 " + dir_->Root() +
                                  "/de_DE.UTF-8 >/dev/null 2>&1";
      if (std::system(command.c_str()) == 0) {
        setenv("LOCPATH", dir_->Root().c_str(), 1);
        Switch();
      }
    }
  }
  ~CommaLocale() {
    std::setlocale(LC_NUMERIC, saved_.c_str());
    if (dir_) unsetenv("LOCPATH");
  }
  CommaLocale(const CommaLocale&) = delete;
  CommaLocale& operator=(const CommaLocale&) = delete;
  bool Active() const { return active_; }

 private:
  bool Switch() {
    active_ = std::setlocale(LC_NUMERIC, "de_DE.UTF-8") != nullptr &&
              std::string(std::localeconv()->decimal_point) == ",";
    return active_;
  }

  std::string saved_;
  std::unique_ptr<::Testing::ScratchDir> dir_;
  bool active_ = false;
};

}  // namespace Serialization::Testing
