// Files of the source tree (test data, seed corpora) for the tests that read them.
// Header only and free of the system's libraries, so that every test can use it.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

namespace Testing {

// The source tree that ctest names in TARNWICK_SOURCE_DIR. Throws std::runtime_error when the
// variable is unset or empty: a guessed root would read some other tree's files.
inline std::filesystem::path SourceTree() {
  const char* source = std::getenv("TARNWICK_SOURCE_DIR");
  if (source == nullptr || *source == '\0') {
    throw std::runtime_error("TARNWICK_SOURCE_DIR is not set; run the test via ctest");
  }
  return source;
}

// Every byte of the file at `path`. Throws std::runtime_error when it cannot be read.
inline std::string ReadWholeFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::string bytes(std::istreambuf_iterator<char>(in), {});
  if (in.bad()) throw std::runtime_error("cannot read " + path.string());
  return bytes;
}

// Every byte of the file `relative` to the source tree.
inline std::string ReadSourceFile(const std::string& relative) {
  return ReadWholeFile(SourceTree() / relative);
}

}  // namespace Testing
