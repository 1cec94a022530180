// The local service browser, the binder and the remote browser it gives.
#pragma once

#include <memory>
#include <string>

#include "core/common/error.h"
#include "platform/parvel/ipc_client_api.h"
#include "platform/parvel/secure_string.h"
#include "platform/parvel/stream.h"

namespace Parvel {

// The keepalive of the remote road's TCP connections: a vanished peer is noticed within about
// a minute, also while nothing is sent.
inline constexpr int kKeepAliveIdleS = 15;
inline constexpr int kKeepAliveIntervalS = 5;
inline constexpr int kKeepAliveProbes = 6;
inline constexpr unsigned int kUserTimeoutMs = 45000;

// Connects to the local socket of `service` in the socket directory and logs in (the peer's user
// is checked on both ends; no password on this road).
Common::Error ConnectLocalService(uint32_t service, std::unique_ptr<Stream>& stream);

// Sends the hello frame and reads the answer within the handshake time; kErrorLoginRefused (or
// the service's own refusal) when it refuses. Every copy of `password` made here is wiped before
// its memory is given back.
Common::Error LogIn(Stream& stream, uint32_t service, const std::string& user,
                    const SecureString& password);

std::unique_ptr<Binding::ServiceBrowser> MakeLocalBrowser();
std::unique_ptr<Binding::Binder> MakeBinder();

}  // namespace Parvel
