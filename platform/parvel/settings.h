// Where the transport meets its peers: the local socket directory, socket paths and host texts.
#pragma once

#include <cstdint>
#include <string>

#include "core/common/error.h"

namespace Parvel {

// The environment variable that names the local socket directory.
inline constexpr char kSocketDirVariable[] = "TARNWICK_IPC_DIR";
// The TCP port of a host text without one.
inline constexpr uint16_t kDefaultPort = 27100;
// How long a connect, TLS handshake and login may take.
inline constexpr uint32_t kHandshakeTimeoutMs = 10000;

// The local socket directory: the setting, else "$XDG_RUNTIME_DIR/tarnwick", else
// "/tmp/tarnwick-<uid>". Any thread.
std::string SocketDirectory();

// Checks that `directory` exists, is a directory owned by this user and open to nobody else;
// kErrorSocketDirectory or kErrorServiceUnreachable (missing) otherwise.
Common::Error CheckSocketDirectory(const std::string& directory);

// The socket of service `service` in `directory`; kErrorSocketDirectory when the path does not fit
// a socket address.
Common::Error ServiceSocketPath(const std::string& directory, uint32_t service, std::string& path);

// Splits "name", "name:port", "[v6]" or "[v6]:port"; kErrorBadHost for anything else.
Common::Error ParseHost(const std::string& text, std::string& name, uint16_t& port);

}  // namespace Parvel
