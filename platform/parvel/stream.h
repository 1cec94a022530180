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
  // Bounds each later WriteAll to `milliseconds` in all (0, the default: no bound); a write that
  // cannot finish in time fails. Call before the stream is shared.
  virtual void SetWriteTimeout(uint32_t milliseconds) { (void)milliseconds; }
};

// A stream over a connected socket, which it owns (closed on destruction).
std::unique_ptr<Stream> MakeSocketStream(int fd);

// Which end of a TLS session.
enum class TlsRole { kClient, kServer };

// A TLS session over a connected TCP socket (owned). The client end verifies the server's
// certificate against `context`'s trust store and `host` (a DNS name or an IP address); the
// server end uses `context`'s certificate and key. The handshake must end within `timeoutMs`.
// On failure `error` says which step failed (kErrorCertificate, kErrorTlsHandshake, kErrorTimeout,
// or kErrorServiceBusy when the service answered with a frame of ours instead of TLS, as it does
// when it cannot take the connection) and null is returned.
std::unique_ptr<Stream> MakeTlsStream(int fd, SSL_CTX* context, TlsRole role,
                                      const std::string& host, uint32_t timeoutMs,
                                      Common::Error& error);

// The service's end of a TLS session over the non-blocking socket `fd` (borrowed), in the accept
// state, for a caller that drives SSL_do_handshake itself; null when OpenSSL cannot make one.
SSL* NewTlsServerSession(SSL_CTX* context, int fd);
// True once `ssl` (made by NewTlsServerSession) has sent any byte to its peer.
bool TlsSessionHasSent(SSL* ssl);
// A stream over `ssl`, whose handshake is done, and its socket `fd`; takes both.
std::unique_ptr<Stream> AdoptTlsSession(int fd, SSL* ssl);

// Connects a TCP socket to `host`:`port` within `timeoutMs`; -1 and `error` (kErrorBind) on
// failure.
int ConnectTcp(const std::string& host, uint16_t port, uint32_t timeoutMs, Common::Error& error);

// Makes a socket blocking or not; false when fcntl fails.
bool SetBlocking(int fd, bool blocking);

// OpenSSL's latest error as text ("-" when there is none); empties OpenSSL's error queue.
std::string OpenSslReason();

}  // namespace Parvel
