// The service's local sockets: the private directory they live in, and a socket path that is
// taken over only when nobody answers on it.
//
//   Parvel::Server::LocalSocket socket;
//   Common::Error error = Parvel::Server::PrepareSocketDirectory(dir);
//   if (error.GetCode() == 0) error = Parvel::Server::BindLocalSocket(dir + "/service-46", socket);
//   ...
//   Parvel::Server::RemoveLocalSocket(socket);  // only if the file is still the one bound
#pragma once

#include <sys/types.h>

#include <string>

#include "core/common/error.h"

namespace Parvel::Server {

// A listening local socket and the file it was bound to.
struct LocalSocket {
  int fd = -1;  // owned by whoever holds the socket
  std::string path;
  dev_t device = 0;
  ino_t inode = 0;
};

// Makes `directory` (mode 0700) when it is missing and checks that it is private to this user;
// kErrorServerSetup when it cannot be made (with its own text when the parent directory is
// missing), kErrorSocketDirectory when it is not private.
Common::Error PrepareSocketDirectory(const std::string& directory);

// Binds and listens at `path` (mode 0600). A socket file there that nobody answers on is left by
// a service that died and is replaced; a socket that answers, or anything that is not a socket,
// stays as it is and the bind fails with kErrorServerSetup and a text that says which.
Common::Error BindLocalSocket(const std::string& path, LocalSocket& bound);

// Removes the socket file of `bound` if the path still names the very file bound, and closes its
// descriptor.
void RemoveLocalSocket(LocalSocket& bound);

}  // namespace Parvel::Server
