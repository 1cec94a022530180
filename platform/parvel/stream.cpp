// The byte streams under the frames: a plain socket and TLS over TCP.
#include "platform/parvel/stream.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "core/common/catalogue.h"
#include "core/common/line_tag.h"
#include "core/common/plain_mutex.h"
#include "platform/parvel/errors.h"
#include "platform/parvel/frame.h"
#include "platform/parvel/ipc_error.h"

namespace Parvel {
namespace {

constexpr char kSource[] = "platform/parvel/stream";
// Longest single wait of a blocked reader or writer before it looks at the shutdown flag again.
constexpr int kPollSliceMs = 200;

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

class SocketStream : public Stream {
 public:
  explicit SocketStream(int fd) : fd_(fd) {}
  ~SocketStream() override { ::close(fd_); }

  bool ReadExactly(void* buffer, size_t size) override {
    auto* p = static_cast<char*>(buffer);
    while (size != 0) {
      const ssize_t n = ::recv(fd_, p, size, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      p += n;
      size -= static_cast<size_t>(n);
    }
    return true;
  }

  bool WriteAll(const void* data, size_t size) override {
    Common::PlainLock lock(writeMutex_);
    const auto* p = static_cast<const char*>(data);
    const int64_t deadline = writeTimeoutMs_ == 0 ? 0 : NowMs() + writeTimeoutMs_;
    while (size != 0) {
      const ssize_t n = ::send(fd_, p, size, MSG_NOSIGNAL | (deadline != 0 ? MSG_DONTWAIT : 0));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && deadline != 0) {
        const int64_t left = deadline - NowMs();
        if (left <= 0) return false;
        pollfd entry{fd_, POLLOUT, 0};
        ::poll(&entry, 1, static_cast<int>(std::min<int64_t>(left, kPollSliceMs)));
        continue;
      }
      if (n <= 0) return false;
      p += n;
      size -= static_cast<size_t>(n);
    }
    return true;
  }

  void Shutdown() override { ::shutdown(fd_, SHUT_RDWR); }

  void SetReadTimeout(uint32_t milliseconds) override {
    timeval limit{static_cast<time_t>(milliseconds / 1000),
                  static_cast<suseconds_t>(milliseconds % 1000 * 1000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }

  void SetWriteTimeout(uint32_t milliseconds) override { writeTimeoutMs_ = milliseconds; }

 private:
  const int fd_;
  uint32_t writeTimeoutMs_ = 0;    // set before the stream is shared
  Common::PlainMutex writeMutex_;  // keeps whole frames apart; guards no field
};

// Waits until `fd` is ready for `events` or the slice ends; false on a poll failure.
bool PollSlice(int fd, short events, int timeoutMs) {
  pollfd entry{fd, events, 0};
  const int n = ::poll(&entry, 1, timeoutMs);
  return n >= 0 || errno == EINTR;
}

// What the socket BIO below keeps: the socket and a little of what passed, so that a failed
// handshake can tell a service that answered with a frame of ours from one that spoke bad TLS.
struct SocketBio {
  int fd = -1;
  unsigned char first[sizeof kFrameMagic] = {};  // the first bytes received
  size_t firstCount = 0;
  size_t sent = 0;  // bytes sent so far
};

SocketBio& BioState(BIO* bio) { return *static_cast<SocketBio*>(BIO_get_data(bio)); }

// OpenSSL's own socket BIO writes with write(2), which raises SIGPIPE when the peer has gone
// (during the handshake, in an alert, in a reply). This one sends with MSG_NOSIGNAL instead.
int NoSignalWrite(BIO* bio, const char* data, int size) {
  SocketBio& state = BioState(bio);
  BIO_clear_retry_flags(bio);
  const ssize_t n = ::send(state.fd, data, static_cast<size_t>(size), MSG_NOSIGNAL);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
    BIO_set_retry_write(bio);
  }
  if (n > 0) state.sent += static_cast<size_t>(n);
  return static_cast<int>(n);
}

int NoSignalRead(BIO* bio, char* data, int size) {
  SocketBio& state = BioState(bio);
  BIO_clear_retry_flags(bio);
  const ssize_t n = ::recv(state.fd, data, static_cast<size_t>(size), 0);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
    BIO_set_retry_read(bio);
  }
  for (ssize_t i = 0; i < n && state.firstCount < sizeof state.first; ++i) {
    state.first[state.firstCount++] = static_cast<unsigned char>(data[i]);
  }
  return static_cast<int>(n);
}

long NoSignalControl(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

int NoSignalCreate(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

// The stream owns and closes the socket; the BIO only its state.
int NoSignalDestroy(BIO* bio) {
  delete static_cast<SocketBio*>(BIO_get_data(bio));
  BIO_set_data(bio, nullptr);
  return 1;
}

BIO_METHOD* NoSignalSocketMethod() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* made = BIO_meth_new(
        BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "socket without SIGPIPE");
    if (made) {
      BIO_meth_set_write(made, NoSignalWrite);
      BIO_meth_set_read(made, NoSignalRead);
      BIO_meth_set_ctrl(made, NoSignalControl);
      BIO_meth_set_create(made, NoSignalCreate);
      BIO_meth_set_destroy(made, NoSignalDestroy);
    }
    return made;
  }();
  return method;
}

// Gives `ssl` a BIO over `fd`; false when OpenSSL cannot make one.
bool AttachSocket(SSL* ssl, int fd) {
  BIO_METHOD* method = NoSignalSocketMethod();
  BIO* bio = method ? BIO_new(method) : nullptr;
  if (!bio) return false;
  auto* state = new SocketBio;
  state->fd = fd;
  BIO_set_data(bio, state);
  SSL_set_bio(ssl, bio, bio);
  return true;
}

// True when the peer's first bytes were the magic of our frames rather than a TLS record.
bool PeerSentFrame(SSL* ssl) {
  BIO* bio = SSL_get_rbio(ssl);
  if (!bio || !BIO_get_data(bio)) return false;
  const SocketBio& state = BioState(bio);
  return state.firstCount == sizeof state.first &&
         std::memcmp(state.first, kFrameMagic, sizeof kFrameMagic) == 0;
}

class TlsStream : public Stream {
 public:
  TlsStream(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
  ~TlsStream() override {
    SSL_free(ssl_);
    ::close(fd_);
  }

  void SetReadTimeout(uint32_t milliseconds) override { readTimeoutMs_ = milliseconds; }

  bool ReadExactly(void* buffer, size_t size) override {
    auto* p = static_cast<char*>(buffer);
    const int64_t deadline = readTimeoutMs_ == 0 ? 0 : NowMs() + readTimeoutMs_;
    return Pump(size, deadline, kPollSliceMs, [&](SSL* ssl, size_t at, size_t left, size_t& got) {
      return SSL_read_ex(ssl, p + at, left, &got);
    });
  }

  bool WriteAll(const void* data, size_t size) override {
    Common::PlainLock writeLock(writeMutex_);
    const auto* p = static_cast<const char*>(data);
    const int64_t deadline = writeTimeoutMs_ == 0 ? 0 : NowMs() + writeTimeoutMs_;
    // When the session wants input first, the reader thread takes what arrives: look again soon.
    return Pump(size, deadline, 10, [&](SSL* ssl, size_t at, size_t left, size_t& put) {
      return SSL_write_ex(ssl, p + at, left, &put);
    });
  }

  void SetWriteTimeout(uint32_t milliseconds) override { writeTimeoutMs_ = milliseconds; }

  void Shutdown() override {
    down_.store(true);
    ::shutdown(fd_, SHUT_RDWR);
  }

 private:
  // Moves `size` bytes through `step`, one SSL read or write on the session it is given (under
  // sslMutex_) of the `left` bytes at offset `at` that says in `done` how many went. Waits on the
  // socket when the session asks to, for input `readWaitMs` at a time. False once the stream is
  // shut down, past `deadline` (0: none), or on any other SSL error.
  template <typename Step>
  bool Pump(size_t size, int64_t deadline, int readWaitMs, Step step) EXCLUDES(sslMutex_) {
    size_t at = 0;
    while (at != size) {
      if (down_.load()) return false;
      if (deadline != 0 && NowMs() > deadline) return false;
      size_t done = 0;
      int code;
      {
        Common::PlainLock lock(sslMutex_);
        const int result = step(ssl_, at, size - at, done);
        code = result == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, result);
        if (result != 1) ERR_clear_error();
      }
      if (code == SSL_ERROR_NONE) {
        at += done;
      } else if (code == SSL_ERROR_WANT_READ) {
        if (!PollSlice(fd_, POLLIN, readWaitMs)) return false;
      } else if (code == SSL_ERROR_WANT_WRITE) {
        const int64_t left = deadline == 0 ? kPollSliceMs : deadline - NowMs();
        if (!PollSlice(fd_, POLLOUT,
                       static_cast<int>(std::clamp<int64_t>(left, 0, kPollSliceMs)))) {
          return false;
        }
      } else {
        return false;
      }
    }
    return true;
  }

  // Guards every call on ssl_: OpenSSL sessions are one-thread-at-a-time.
  Common::PlainMutex sslMutex_;
  // Keeps whole frames apart; guards no field.
  Common::PlainMutex writeMutex_ ACQUIRED_BEFORE(sslMutex_);
  const int fd_;
  SSL* const ssl_ GUARDED_BY(sslMutex_);
  std::atomic<bool> down_{false};  // set by Shutdown: a blocked Pump gives up at its next look
  uint32_t readTimeoutMs_ = 0;     // reader thread only
  uint32_t writeTimeoutMs_ = 0;    // set before the stream is shared
};

}  // namespace

std::string OpenSslReason() {
  const unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (code == 0) return "-";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

bool SetBlocking(int fd, bool blocking) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return false;
  const int wanted = blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK;
  return ::fcntl(fd, F_SETFL, wanted) == 0;
}

std::unique_ptr<Stream> MakeSocketStream(int fd) { return std::make_unique<SocketStream>(fd); }

SSL* NewTlsServerSession(SSL_CTX* context, int fd) {
  SSL* ssl = context ? SSL_new(context) : nullptr;
  if (!ssl || !AttachSocket(ssl, fd)) {
    SSL_free(ssl);
    ERR_clear_error();
    return nullptr;
  }
  SSL_set_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_set_accept_state(ssl);
  return ssl;
}

bool TlsSessionHasSent(SSL* ssl) {
  BIO* bio = SSL_get_wbio(ssl);
  return bio && BIO_get_data(bio) && BioState(bio).sent != 0;
}

std::unique_ptr<Stream> AdoptTlsSession(int fd, SSL* ssl) {
  return std::make_unique<TlsStream>(fd, ssl);
}

std::unique_ptr<Stream> MakeTlsStream(int fd, SSL_CTX* context, TlsRole role,
                                      const std::string& host, uint32_t timeoutMs,
                                      Common::Error& error) {
  SSL* ssl = context ? SSL_new(context) : nullptr;
  if (!ssl || !SetBlocking(fd, false) || !AttachSocket(ssl, fd)) {
    error =
        MakeError(kErrorTlsHandshake, Common::Msg::ParvelTlsHandshake,
                  Common::MakeLineTag(kSource, "MakeTlsStream", __LINE__), {host, OpenSslReason()});
    SSL_free(ssl);
    ::close(fd);
    return nullptr;
  }
  SSL_set_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  bool ready = true;
  if (role == TlsRole::kClient) {
    in6_addr any6;
    in_addr any4;
    const bool literal = inet_pton(AF_INET, host.c_str(), &any4) == 1 ||
                         inet_pton(AF_INET6, host.c_str(), &any6) == 1;
    if (literal) {
      ready = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1;
    } else {
      ready =
          SSL_set1_host(ssl, host.c_str()) == 1 && SSL_set_tlsext_host_name(ssl, host.c_str()) == 1;
    }
    SSL_set_connect_state(ssl);
  } else {
    SSL_set_accept_state(ssl);
  }
  const int64_t deadline = NowMs() + timeoutMs;
  while (ready) {
    const int result = SSL_do_handshake(ssl);
    if (result == 1) return std::make_unique<TlsStream>(fd, ssl);
    const int code = SSL_get_error(ssl, result);
    const int64_t left = deadline - NowMs();
    if ((code != SSL_ERROR_WANT_READ && code != SSL_ERROR_WANT_WRITE) || left <= 0) {
      if (left <= 0 && (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE)) {
        error = MakeError(kErrorTimeout, Common::Msg::ParvelTimeout,
                          Common::MakeLineTag(kSource, "MakeTlsStream", __LINE__),
                          {std::to_string(timeoutMs)});
        ERR_clear_error();
        SSL_free(ssl);
        ::close(fd);
        return nullptr;
      }
      break;
    }
    PollSlice(fd, code == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT,
              static_cast<int>(std::min<int64_t>(left, kPollSliceMs)));
  }
  const long verify = role == TlsRole::kClient ? SSL_get_verify_result(ssl) : X509_V_OK;
  if (role == TlsRole::kClient && PeerSentFrame(ssl)) {
    // A service that cannot take the connection says so in a frame of ours before any TLS. What
    // it says is not trusted: the text is ours.
    error = MakeError(kErrorServiceBusy, Common::Msg::ParvelServiceRefusedConnection,
                      Common::MakeLineTag(kSource, "MakeTlsStream", __LINE__), {host});
    ERR_clear_error();
  } else if (verify != X509_V_OK) {
    error = MakeError(kErrorCertificate, Common::Msg::ParvelCertificateRejected,
                      Common::MakeLineTag(kSource, "MakeTlsStream", __LINE__),
                      {host, X509_verify_cert_error_string(verify)});
    ERR_clear_error();
  } else {
    error =
        MakeError(kErrorTlsHandshake, Common::Msg::ParvelTlsHandshake,
                  Common::MakeLineTag(kSource, "MakeTlsStream", __LINE__), {host, OpenSslReason()});
  }
  SSL_free(ssl);
  ::close(fd);
  return nullptr;
}

int ConnectTcp(const std::string& host, uint16_t port, uint32_t timeoutMs, Common::Error& error) {
  const std::string where = host + ":" + std::to_string(port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  const std::string name = host.size() > 2 && host.front() == '[' && host.back() == ']'
                               ? host.substr(1, host.size() - 2)
                               : host;
  if (::getaddrinfo(name.c_str(), service.c_str(), &hints, &found) != 0 || !found) {
    error = MakeError(kErrorBind, Common::Msg::ParvelBindFailed,
                      Common::MakeLineTag(kSource, "ConnectTcp", __LINE__), {where});
    return -1;
  }
  int connected = -1;
  int lastErrno = 0;
  const int64_t deadline = NowMs() + timeoutMs;
  for (addrinfo* a = found; a && connected < 0; a = a->ai_next) {
    const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      lastErrno = errno;
      continue;
    }
    SetBlocking(fd, false);
    int result = ::connect(fd, a->ai_addr, a->ai_addrlen);
    if (result != 0 && errno == EINPROGRESS) {
      pollfd entry{fd, POLLOUT, 0};
      const int64_t left = deadline - NowMs();
      result = -1;
      if (left > 0 && ::poll(&entry, 1, static_cast<int>(left)) == 1) {
        int soError = 0;
        socklen_t length = sizeof soError;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &length);
        result = soError == 0 ? 0 : -1;
        errno = soError == 0 ? 0 : soError;
      } else {
        errno = ETIMEDOUT;
      }
    }
    if (result == 0) {
      SetBlocking(fd, true);
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      connected = fd;
    } else {
      lastErrno = errno;
      ::close(fd);
    }
  }
  ::freeaddrinfo(found);
  if (connected < 0) {
    error = MakeError(kErrorBind, Common::Msg::ParvelBindFailed,
                      Common::MakeLineTag(kSource, "ConnectTcp", __LINE__), {where});
    Common::AddPosixError(error, lastErrno);
  }
  return connected;
}

}  // namespace Parvel
