// The service's users: a file of salted password hashes, one user a line, and the login check.
//
//   name:pbkdf2-sha256:<iterations>:<salt, hex>:<hash, hex>
//
// Blank lines and lines starting with '#' are skipped. Passwords are never stored in the clear.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "core/common/error.h"

namespace Parvel::Server {

inline constexpr size_t kMaxUserFileBytes = 1u << 20;
inline constexpr uint32_t kMinIterations = 1000;
inline constexpr uint32_t kMaxIterations = 10000000;
inline constexpr uint32_t kDefaultIterations = 200000;

// The users read from a file; immutable after Load, so any thread may check logins.
class UserFile {
 public:
  // Reads `path`; kErrorUserFile (0xAD0032) for a file that cannot be read, is too large, may be
  // written by other users or holds a line that is not of the form above.
  Common::Error Load(const std::string& path);
  // True when the user exists and the password matches. An unknown user costs as much as the
  // costliest user of the file, so that the time taken does not tell users apart.
  bool Check(const std::string& user, const std::string& password) const;

  // The line of a user with a fresh random salt (for the command that writes user files, and for
  // tests); empty when no random salt can be had.
  static std::string MakeLine(const std::string& user, const std::string& password,
                              uint32_t iterations = kDefaultIterations);

 private:
  struct Entry {
    uint32_t iterations = 0;
    std::string salt;
    std::string hash;
  };
  std::map<std::string, Entry> users_;
  uint32_t unknownIterations_ = kDefaultIterations;  // the most of any user
};

}  // namespace Parvel::Server
