// A fresh directory for a test or benchmark to put files in, gone with all it holds afterwards.
// Header only and free of the system's libraries, so that every test can use it.
#pragma once

#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

namespace Testing {

// Owns a new directory "<prefix>.XXXXXX" in the temporary folder (TMPDIR, else /tmp) and removes
// it with everything in it when destroyed. Throws std::system_error when it cannot be made.
// Not copyable; one thread at a time.
class ScratchDir {
 public:
  explicit ScratchDir(const std::string& prefix) {
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + ".XXXXXX")).string();
    if (mkdtemp(pattern.data()) == nullptr) {
      throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
    }
    root_ = std::move(pattern);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  // What cannot be removed is left behind: a test's result must not depend on the clean-up.
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }

  // The directory itself, without a trailing slash.
  const std::string& Root() const { return root_; }

  // The path of `name` inside the directory; `name` may hold subfolders.
  std::string Path(const std::string& name) const { return root_ + "/" + name; }

  // Makes or replaces the file `name` with exactly `bytes` and returns its path. Throws
  // std::runtime_error when the file cannot be written.
  std::string Write(const std::string& name, const std::string& bytes) const {
    const std::string path = Path(name);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    out.close();
    if (!out) throw std::runtime_error("cannot write the scratch file " + path);
    return path;
  }

  // Every byte of the file `name`. Throws std::runtime_error when it cannot be read.
  std::string Read(const std::string& name) const {
    const std::string path = Path(name);
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read the scratch file " + path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  std::string root_;
};

}  // namespace Testing
