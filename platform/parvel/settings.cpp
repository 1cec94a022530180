// Where the transport meets its peers.
#include "platform/parvel/settings.h"

#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "core/common/catalogue.h"
#include "core/common/line_tag.h"
#include "platform/parvel/errors.h"
#include "platform/parvel/ipc_error.h"

namespace Parvel {
namespace {

// Works out where local sockets live and how a remote peer is written. SocketDirectory picks a
// path without touching the disk, CheckSocketDirectory then judges what is there, and
// ServiceSocketPath builds a socket path inside it. ParseHost stands apart and only splits text.
// The functions share no mutable state.
constexpr char kSource[] = "platform/parvel/settings";

}  // namespace

std::string SocketDirectory() {
  // A variable set to an empty string counts as unset and falls through to the next choice.
  if (const char* set = std::getenv(kSocketDirVariable); set && *set) return set;
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
    return std::string(runtime) + "/tarnwick";
  }
  return "/tmp/tarnwick-" + std::to_string(::geteuid());
}

Common::Error CheckSocketDirectory(const std::string& directory) {
  struct stat info;
  // lstat does not follow a final symbolic link, so a link to a good directory fails the S_ISDIR
  // test below.
  if (::lstat(directory.c_str(), &info) != 0) {
    if (errno == ENOENT) {
      return MakeError(kErrorServiceUnreachable, Common::Msg::ParvelServiceUnreachable,
                       Common::MakeLineTag(kSource, "CheckSocketDirectory", __LINE__), {directory});
    }
    Common::Error error =
        MakeError(kErrorSocketDirectory, Common::Msg::ParvelSocketDirectoryUnsafe,
                  Common::MakeLineTag(kSource, "CheckSocketDirectory", __LINE__), {directory});
    return Common::AddPosixError(error, errno);
  }
  // Any group or other permission bit refuses the directory: 0700 passes, while 0750 leaves 050
  // and fails.
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() || (info.st_mode & 077) != 0) {
    return MakeError(kErrorSocketDirectory, Common::Msg::ParvelSocketDirectoryUnsafe,
                     Common::MakeLineTag(kSource, "CheckSocketDirectory", __LINE__), {directory});
  }
  return Common::Error();
}

Common::Error ServiceSocketPath(const std::string& directory, uint32_t service, std::string& path) {
  path = directory + "/service-" + std::to_string(service);
  // Equal length is refused too, since the terminating null needs a byte. `path` stays filled in
  // on failure.
  if (path.size() >= sizeof(sockaddr_un::sun_path)) {
    return MakeError(kErrorSocketDirectory, Common::Msg::ParvelSocketPathTooLong,
                     Common::MakeLineTag(kSource, "ServiceSocketPath", __LINE__), {path});
  }
  return Common::Error();
}

// On failure `name` and `port` may already have been overwritten.
Common::Error ParseHost(const std::string& text, std::string& name, uint16_t& port) {
  std::string rest;
  port = kDefaultPort;
  if (!text.empty() && text.front() == '[') {
    const size_t close = text.find(']');
    // A `close` of 1 means "[]", an empty name.
    if (close == std::string::npos || close == 1) goto bad;
    name = text.substr(1, close - 1);
    // "[::1]:80" gives name "::1" and rest ":80".
    rest = text.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') goto bad;
  } else {
    const size_t colon = text.find(':');
    name = text.substr(0, colon);
    if (colon != std::string::npos) rest = text.substr(colon);
    if (name.empty()) goto bad;
  }
  for (char c : name) {
    if (c <= ' ' || c == '/' || c == '[' || c == ']' || (text.front() != '[' && c == ':')) goto bad;
  }
  if (!rest.empty()) {
    const std::string digits = rest.substr(1);
    // Five digits at most keep `value` within 99999, so it cannot overflow before the range check;
    // "70000" gets that far and fails there.
    if (digits.empty() || digits.size() > 5) goto bad;
    unsigned long value = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') goto bad;
      value = value * 10 + static_cast<unsigned long>(c - '0');
    }
    if (value == 0 || value > 65535) goto bad;
    port = static_cast<uint16_t>(value);
  }
  return Common::Error();
bad:
  return MakeError(kErrorBadHost, Common::Msg::ParvelBadHost,
                   Common::MakeLineTag(kSource, "ParseHost", __LINE__), {text});
}

}  // namespace Parvel
