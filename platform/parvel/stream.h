// The byte streams under the frames: a plain socket (local road) and TLS over TCP (remote road).
#pragma once

#include <openssl/ssl.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "core/common/error.h"

namespace Parvel {

// A connected, full-duplex byte stream. One thread reads (the connection's reader) while any
// thread writes; writes are serialized inside. Shutdown may come from any thread and makes a
// blocked read return false.
class Stream {
 public:
  virtual ~Stream() = default;
  // Reads exactly `size` bytes; false when the stream ended, failed or was shut down first.
  virtual bool ReadExactly(void* buffer, size_t size) = 0;
  // Writes all bytes as one unit (no other write interleaves); false when the stream failed.
  virtual bool WriteAll(const void* data, size_t size) = 0;
  // Ends both directions; pending and later reads and writes fail.
  virtual void Shutdown() = 0;
  // Bounds every later read to `milliseconds` (0: no bound); a read over it fails. Reader thread.
  virtual void SetReadTimeout(uint32_t milliseconds) = 0;
};

// A stream over a connected socket, which it owns (closed on destruction).
std::unique_ptr<Stream> MakeSocketStream(int fd);

// Which end of a TLS session.
enum class TlsRole { kClient, kServer };

// A TLS session over a connected TCP socket (owned). The client end verifies the server's
// certificate against `context`'s trust store and `host` (a DNS name or an IP address); the
// server end uses `context`'s certificate and key. The handshake must end within `timeoutMs`.
// On failure `error` says which step failed (kErrorCertificate, kErrorTlsHandshake, kErrorTimeout)
// and null is returned.
std::unique_ptr<Stream> MakeTlsStream(int fd, SSL_CTX* context, TlsRole role,
                                      const std::string& host, uint32_t timeoutMs,
                                      Common::Error& error);

// Connects a TCP socket to `host`:`port` within `timeoutMs`; -1 and `error` (kErrorBind) on
// failure.
int ConnectTcp(const std::string& host, uint16_t port, uint32_t timeoutMs, Common::Error& error);

// Makes a socket blocking or not; false when fcntl fails.
bool SetBlocking(int fd, bool blocking);

// OpenSSL's latest error as text ("-" when there is none); empties OpenSSL's error queue.
std::string OpenSslReason();

}  // namespace Parvel
