// The service's local sockets and their directory.
#include "platform/parvel/server/local_sockets.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/common/catalogue.h"
#include "core/common/line_tag.h"
#include "platform/parvel/errors.h"
#include "platform/parvel/ipc_error.h"
#include "platform/parvel/settings.h"

namespace Parvel::Server {
namespace {

// Turns a path into a listening Unix socket and later takes it down again. A bind first looks at
// what is at the path and clears it only when it is a socket that refuses connections; then it
// binds, sets the mode and listens, in that order. The device and inode recorded at the end are
// what the removal compares, so a file that has replaced the bound one stays.
constexpr char kSource[] = "platform/parvel/server/local_sockets";
// Connections a local socket queues before the service takes them.
constexpr int kBacklog = 1024;

Common::Error Setup(unsigned code, unsigned message, const std::string& what, uint32_t line,
                    int cause = 0, const char* function = "BindLocalSocket") {
  Common::Error error =
      MakeError(code, message, Common::MakeLineTag(kSource, function, line), {what});
  if (cause != 0) Common::AddPosixError(error, cause);
  return error;
}

bool FillAddress(const std::string& path, sockaddr_un& address) {
  // The terminator must fit too: on Linux sun_path has 108 bytes, so a path of 107 characters
  // passes and one of 108 is refused.
  if (path.size() >= sizeof address.sun_path) return false;
  address = {};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return true;
}

// What is at a socket path before the bind.
enum class Found { kNothing, kStaleSocket, kLiveSocket, kOther };

Found Probe(const sockaddr_un& address) {
  struct stat info {};
  // lstat judges a symbolic link itself, so a link to a socket is kOther and the bind fails.
  if (::lstat(address.sun_path, &info) != 0)
    return errno == ENOENT ? Found::kNothing : Found::kOther;
  if (!S_ISSOCK(info.st_mode)) return Found::kOther;
  const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (probe < 0) return Found::kLiveSocket;  // cannot tell: leave it
  const bool answered =
      ::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  // A service whose queue is full answers EAGAIN: alive all the same.
  const bool refused = !answered && errno == ECONNREFUSED;
  ::close(probe);
  // Only ECONNREFUSED counts as nobody listening; any other failure is taken as alive, so a
  // doubtful file stays.
  return refused ? Found::kStaleSocket : Found::kLiveSocket;
}

}  // namespace

Common::Error PrepareSocketDirectory(const std::string& directory) {
  if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
    const int cause = errno;
    return Setup(kErrorServerSetup,
                 cause == ENOENT ? Common::Msg::ParvelSocketParentMissing
                                 : Common::Msg::ParvelSocketDirectoryUnsafe,
                 directory, __LINE__, cause, "PrepareSocketDirectory");
  }
  // Checked for a directory that was there already as well: EEXIST says nothing about its owner or
  // mode.
  return CheckSocketDirectory(directory);
}

Common::Error BindLocalSocket(const std::string& path, LocalSocket& bound) {
  sockaddr_un address;
  if (!FillAddress(path, address)) {
    return Setup(kErrorSocketDirectory, Common::Msg::ParvelSocketPathTooLong, path, __LINE__);
  }
  switch (Probe(address)) {
    case Found::kNothing:
      break;
    // A bind to a path that exists fails with EADDRINUSE, so the dead file has to go first.
    case Found::kStaleSocket:
      ::unlink(path.c_str());
      break;
    case Found::kLiveSocket:
      return Setup(kErrorServerSetup, Common::Msg::ParvelSocketInUse, path, __LINE__);
    case Found::kOther:
      return Setup(kErrorServerSetup, Common::Msg::ParvelSocketPathTaken, path, __LINE__);
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0)
    return Setup(kErrorServerSetup, Common::Msg::ParvelSystemCall, "socket", __LINE__, errno);
  // The file takes the socket's mode at the bind (less the umask), which is never changed here:
  // other threads may be making files of their own.
  ::fchmod(fd, 0600);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    const int cause = errno;
    ::close(fd);
    // Another service bound it since the probe.
    if (cause == EADDRINUSE)
      return Setup(kErrorServerSetup, Common::Msg::ParvelSocketInUse, path, __LINE__);
    return Setup(kErrorServerSetup, Common::Msg::ParvelSystemCall, "bind " + path, __LINE__, cause);
  }
  // The umask may have taken bits from the mode at the bind; chmod sets exactly 0600. Listening
  // comes last: until then a connect is refused, so no client gets in before the mode is set.
  struct stat info {};
  if (::chmod(path.c_str(), 0600) != 0 || ::lstat(path.c_str(), &info) != 0 ||
      ::listen(fd, kBacklog) != 0) {
    const int cause = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return Setup(kErrorServerSetup, Common::Msg::ParvelSystemCall, "listen " + path, __LINE__,
                 cause);
  }
  // Written only on success; a failed bind leaves `bound` as the caller passed it.
  bound.fd = fd;
  bound.path = path;
  bound.device = info.st_dev;
  bound.inode = info.st_ino;
  return Common::Error();
}

void RemoveLocalSocket(LocalSocket& bound) {
  // -1 marks a socket never bound or already removed, so a second call does nothing.
  if (bound.fd < 0) return;
  struct stat info {};
  if (::lstat(bound.path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode) &&
      info.st_dev == bound.device && info.st_ino == bound.inode) {
    ::unlink(bound.path.c_str());
  }
  ::close(bound.fd);
  bound.fd = -1;
}

}  // namespace Parvel::Server
