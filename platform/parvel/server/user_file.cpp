// The service's users and the login check.
#include "platform/parvel/server/user_file.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <sstream>
#include <vector>

#include "core/common/catalogue.h"
#include "core/common/line_tag.h"
#include "platform/parvel/errors.h"
#include "platform/parvel/ipc_error.h"

namespace Parvel::Server {
namespace {

// Turns a text file of users into a map of salted PBKDF2 hashes and answers login checks from that
// map. Load parses and checks the whole file into a local map before it replaces the members, and
// Check then only reads them. MakeLine writes the same five fields that Load reads, and both it
// and Check go through Derive, so a change to the derivation makes existing user files useless.
constexpr char kSource[] = "platform/parvel/server/user_file";
constexpr size_t kSaltBytes = 16;
constexpr size_t kHashBytes = 32;

// The unsigned char matters: a byte above 127 would otherwise shift as a negative number and index
// outside the digits. Byte 0xA7 gives "a7".
std::string Hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// Two digits make one byte: "a7" is 10 * 16 + 7 = 167. Empty text succeeds with no bytes, so Load
// tests the salt for emptiness itself; after a failure `bytes` may hold the part already decoded.
bool Unhex(const std::string& text, std::string& bytes) {
  if (text.size() % 2 != 0) return false;
  bytes.clear();
  for (size_t i = 0; i < text.size(); i += 2) {
    int value = 0;
    for (size_t j = i; j < i + 2; ++j) {
      const char c = text[j];
      const int digit = c >= '0' && c <= '9'   ? c - '0'
                        : c >= 'a' && c <= 'f' ? c - 'a' + 10
                        : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                               : -1;
      if (digit < 0) return false;
      value = value * 16 + digit;
    }
    bytes.push_back(static_cast<char>(value));
  }
  return true;
}

std::string Derive(const std::string& password, const std::string& salt, uint32_t iterations) {
  std::string hash(kHashBytes, '\0');
  PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                    reinterpret_cast<const unsigned char*>(salt.data()),
                    static_cast<int>(salt.size()), static_cast<int>(iterations), EVP_sha256(),
                    static_cast<int>(hash.size()), reinterpret_cast<unsigned char*>(hash.data()));
  return hash;
}

// getline yields no field after a final ':', so "a:b:" would give two fields; the empty third is
// added by hand.
std::vector<std::string> Split(const std::string& line) {
  std::vector<std::string> fields;
  std::string field;
  std::istringstream in(line);
  while (std::getline(in, field, ':')) fields.push_back(field);
  if (!line.empty() && line.back() == ':') fields.emplace_back();
  return fields;
}

}  // namespace

Common::Error UserFile::Load(const std::string& path) {
  // Each caller passes its own __LINE__, so the error's tag tells which check refused the file.
  const auto bad = [&](uint32_t line) {
    return MakeError(kErrorUserFile, Common::Msg::ParvelUserFile,
                     Common::MakeLineTag(kSource, "Load", line), {path});
  };
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return bad(__LINE__);
  // Examines the open descriptor rather than the path, so the checks concern the very file that is
  // read below.
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return bad(__LINE__);
  }
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    // Whoever may write the file may add a user of their own.
    ::close(fd);
    return MakeError(kErrorUserFile, Common::Msg::ParvelFileWritableByOthers,
                     Common::MakeLineTag(kSource, "Load", __LINE__), {path});
  }
  // One byte over the limit, so that a file that is too large shows itself by filling it.
  std::string content(kMaxUserFileBytes + 1, '\0');
  size_t got = 0;
  while (got < content.size()) {
    const ssize_t n = ::read(fd, content.data() + got, content.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return bad(__LINE__);
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  content.resize(got);
  if (content.size() > kMaxUserFileBytes) return bad(__LINE__);
  std::map<std::string, Entry> users;
  std::istringstream lines(content);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line.front() == '#') continue;
    const std::vector<std::string> fields = Split(line);
    if (fields.size() != 5 || fields[0].empty() || fields[1] != "pbkdf2-sha256") {
      return bad(__LINE__);
    }
    Entry entry;
    // At most 8 digits, so stoul cannot throw and the value, at most 99999999, fits 32 bits.
    if (fields[2].empty() || fields[2].size() > 8 ||
        fields[2].find_first_not_of("0123456789") != std::string::npos) {
      return bad(__LINE__);
    }
    entry.iterations = static_cast<uint32_t>(std::stoul(fields[2]));
    // The emplace comes last, when the entry is complete; it fails for a name already present, so
    // a duplicate refuses the whole file.
    if (entry.iterations < kMinIterations || entry.iterations > kMaxIterations ||
        !Unhex(fields[3], entry.salt) || entry.salt.empty() || !Unhex(fields[4], entry.hash) ||
        entry.hash.size() != kHashBytes || !users.emplace(fields[0], entry).second) {
      return bad(__LINE__);
    }
  }
  // Reached only when every line was good: a failed load leaves the former users in place. Counts
  // of 1000 and 250000 make an unknown user cost 250000.
  uint32_t most = 0;
  for (const auto& [name, entry] : users) most = std::max(most, entry.iterations);
  users_ = std::move(users);
  unknownIterations_ = most != 0 ? most : kDefaultIterations;
  return Common::Error();
}

bool UserFile::Check(const std::string& user, const std::string& password) const {
  static const Entry dummy{kMinIterations, std::string(kSaltBytes, 'x'),
                           std::string(kHashBytes, '\0')};
  const auto found = users_.find(user);
  const Entry& entry = found == users_.end() ? dummy : found->second;
  // An unknown user is checked against a dummy entry so that both ways cost about the same.
  std::string hash =
      Derive(password, entry.salt, found == users_.end() ? unknownIterations_ : entry.iterations);
  // Compares in a time that does not depend on where the bytes differ. Load admits only hashes of
  // kHashBytes, so both sides are long enough.
  const bool equal = CRYPTO_memcmp(hash.data(), entry.hash.data(), kHashBytes) == 0;
  OPENSSL_cleanse(hash.data(), hash.size());
  return found != users_.end() && equal;
}

// The line has no newline at its end, and Load accepts it only with iterations from kMinIterations
// to kMaxIterations.
std::string UserFile::MakeLine(const std::string& user, const std::string& password,
                               uint32_t iterations) {
  std::string salt(kSaltBytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(salt.data()), static_cast<int>(salt.size())) !=
      1) {
    return {};
  }
  return user + ":pbkdf2-sha256:" + std::to_string(iterations) + ":" + Hex(salt) + ":" +
         Hex(Derive(password, salt, iterations));
}

}  // namespace Parvel::Server
