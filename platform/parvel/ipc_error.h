// The error codes of the IPC client library (family 0xAD00xx).
#pragma once

#include <cstdint>

namespace Parvel {

// The local service browser could not be obtained (raised by the system's wrapper).
inline constexpr uint32_t kErrorLocalBrowser = 0xAD001F;
// The call was canceled by its caller.
inline constexpr uint32_t kErrorCanceled = 0xAD0020;
// The connection is gone (peer closed, killed, or a send or receive failed).
inline constexpr uint32_t kErrorConnectionLost = 0xAD0021;
// The peer sent a frame that is not one of ours, or a body that does not parse.
inline constexpr uint32_t kErrorMalformedFrame = 0xAD0022;
// A frame body over the size limit, received or about to be sent.
inline constexpr uint32_t kErrorFrameTooLarge = 0xAD0023;
// The local socket directory is not private to the user, or a path does not fit.
inline constexpr uint32_t kErrorSocketDirectory = 0xAD0024;
// No service listens where it should.
inline constexpr uint32_t kErrorServiceUnreachable = 0xAD0025;
// The peer of a local socket runs as another user.
inline constexpr uint32_t kErrorPeerUser = 0xAD0026;
// The host could not be reached (name, address or TCP connect).
inline constexpr uint32_t kErrorBind = 0xAD0027;
// The TLS handshake failed for another reason than the certificate.
inline constexpr uint32_t kErrorTlsHandshake = 0xAD0028;
// The server's certificate was not accepted (chain or host name).
inline constexpr uint32_t kErrorCertificate = 0xAD0029;
// The service refused the user name and password.
inline constexpr uint32_t kErrorLoginRefused = 0xAD002A;
// A TLS connection without a prepared security context.
inline constexpr uint32_t kErrorSecurityNotInitialized = 0xAD002B;
// The service does not serve the component asked for.
inline constexpr uint32_t kErrorUnknownComponent = 0xAD002C;
// Execute without a request, or without a registered request encoding.
inline constexpr uint32_t kErrorNoRequest = 0xAD002D;
// The host text is not "name[:port]".
inline constexpr uint32_t kErrorBadHost = 0xAD002E;
// The peer did not answer within the time allowed.
inline constexpr uint32_t kErrorTimeout = 0xAD002F;
// Attach on a call that already has a handler.
inline constexpr uint32_t kErrorAlreadyAttached = 0xAD0030;
// The service refused a call (too many at once, or it is stopping).
inline constexpr uint32_t kErrorServiceBusy = 0xAD0031;
// The service's user file cannot be read or holds a bad line.
inline constexpr uint32_t kErrorUserFile = 0xAD0032;
// The service's certificate or key cannot be loaded, or it cannot listen.
inline constexpr uint32_t kErrorServerSetup = 0xAD0033;
// Deinit without an Init still open.
inline constexpr uint32_t kErrorNotInitialized = 0xAD00F1;

}  // namespace Parvel
