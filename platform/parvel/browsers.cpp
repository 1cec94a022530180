// The local service browser, the binder and the remote browser it gives.
#include "platform/parvel/browsers.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/common/catalogue.h"
#include "core/common/line_tag.h"
#include "core/common/utf.h"
#include "platform/parvel/client_connection.h"
#include "platform/parvel/errors.h"
#include "platform/parvel/frame.h"
#include "platform/parvel/ipc_error.h"
#include "platform/parvel/settings.h"
#include "platform/wardel/security_api.h"

namespace Parvel {
namespace {

// Opens connections to services over two roads: a Unix socket on the same host, and TCP with TLS
// to a remote one. On both roads a Stream is made, LogIn exchanges one hello and one answer on it,
// and ClientAccessPoint::Start then takes it over. The local road compares the peer's user before
// anything is sent. The binder proves host and credentials with a login of its own, then gives out
// a browser that keeps them and opens a new connection for each Connect. The caller's point or
// browser pointer is written only on success.
constexpr char kSource[] = "platform/parvel/browsers";

Common::Error BadArguments(const char* function, uint32_t line) {
  return MakeError(kErrorNoRequest, Common::Msg::ParvelNoRequest,
                   Common::MakeLineTag(kSource, function, line));
}

// Lets the kernel notice a peer that vanished (a host gone, a cable pulled) on a connection that
// is waiting for a reply or idle: probes after kKeepAliveIdleS of silence, and data or probes that
// stay unacknowledged for kUserTimeoutMs end the connection. Best effort: a socket that refuses
// an option still works as before.
void KeepAlive(int fd) {
  const int on = 1;
  // An idle peer that vanished is given up after about 15 + 6 * 5 = 45 seconds, the same span as
  // the 45000 ms that unacknowledged data gets.
  const int idle = kKeepAliveIdleS;
  const int interval = kKeepAliveIntervalS;
  const int count = kKeepAliveProbes;
  const unsigned int userTimeout = kUserTimeoutMs;
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
  ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeout, sizeof userTimeout);
}

// The UTF-8 form of a UTF-16 secret, converted into room made beforehand, so that no growing copy
// of it is left behind in freed memory.
SecureString SecretUtf8(const std::u16string& secret) {
  std::string converted;
  // One UTF-16 unit needs at most three UTF-8 bytes, and a surrogate pair needs four for its two
  // units, so 10 units fit in the 30 bytes reserved and the string never has to move.
  converted.reserve(secret.size() * 3);
  Common::Utf16ToUtf8(converted, secret.data(), secret.size());
  return SecureString(std::move(converted));
}

// A hello body whose password is wiped however the login ends.
struct WipedHello {
  HelloBody body;
  ~WipedHello() { WipeString(body.password); }
};

class LocalBrowser : public Binding::ServiceBrowser {
 public:
  Common::Error Connect(uint32_t service, uint64_t, Binding::AccessPoint** point,
                        const uint8_t*) override {
    if (!point) return BadArguments("Connect", __LINE__);
    std::unique_ptr<Stream> stream;
    // The login has to be over before Start: that launches the reader thread, which would
    // otherwise take the login's answer from the stream.
    if (Common::Error error = ConnectLocalService(service, stream); error.GetCode() != 0) {
      return error;
    }
    *point = ClientAccessPoint::Start(std::move(stream)).release();
    return Common::Error();
  }
};

// Opens a TLS session to the host and logs in as `service` (0: only the login).
Common::Error OpenRemote(const std::string& name, uint16_t port, uint32_t service,
                         const std::string& user, const SecureString& password,
                         std::unique_ptr<Stream>& stream) {
  // This reference to the context is given back on each path below. An SSL object holds a
  // reference of its own, so the context can go as soon as MakeTlsStream returns.
  SSL_CTX* context = Security_GetClientTlsContext();
  if (!context) {
    return MakeError(kErrorSecurityNotInitialized, Common::Msg::ParvelSecurityNotInitialized,
                     Common::MakeLineTag(kSource, "OpenRemote", __LINE__));
  }
  Common::Error error;
  const int fd = ConnectTcp(name, port, kHandshakeTimeoutMs, error);
  if (fd < 0) {
    SSL_CTX_free(context);
    return error;
  }
  // Set before the TLS handshake, so that a peer vanishing during handshake or login is noticed
  // too.
  KeepAlive(fd);
  // From here on this function no longer closes fd, even when no stream comes back: the descriptor
  // belongs to MakeTlsStream.
  stream = MakeTlsStream(fd, context, TlsRole::kClient, name, kHandshakeTimeoutMs, error);
  SSL_CTX_free(context);
  if (!stream) return error;
  error = LogIn(*stream, service, user, password);
  // The caller must not be left holding a stream that is connected but not logged in.
  if (error.GetCode() != 0) stream.reset();
  return error;
}

class RemoteBrowser : public Binding::ServiceBrowser {
 public:
  RemoteBrowser(std::string name, uint16_t port, std::string user, SecureString password)
      : name_(std::move(name)),
        port_(port),
        user_(std::move(user)),
        password_(std::move(password)) {}

  Common::Error Connect(uint32_t service, uint64_t, Binding::AccessPoint** point,
                        const uint8_t*) override {
    if (!point) return BadArguments("Connect", __LINE__);
    std::unique_ptr<Stream> stream;
    // Nothing is shared between calls: two Connects make two TCP connections, each with its own
    // TLS handshake and login.
    if (Common::Error error = OpenRemote(name_, port_, service, user_, password_, stream);
        error.GetCode() != 0) {
      return error;
    }
    *point = ClientAccessPoint::Start(std::move(stream)).release();
    return Common::Error();
  }

 private:
  const std::string name_;
  const uint16_t port_;
  const std::string user_;
  const SecureString password_;  // kept for the connections to come; wiped at the end
};

class TlsBinder : public Binding::Binder {
 public:
  Common::Error Bind(const Binding::ConnectionParameters& parameters,
                     Binding::ServiceBrowser** browser) override {
    if (!browser) return BadArguments("Bind", __LINE__);
    std::string name;
    uint16_t port = 0;
    if (Common::Error error = ParseHost(parameters.host, name, port); error.GetCode() != 0) {
      return error;
    }
    std::string user = Common::Utf16ToUtf8(parameters.user);
    SecureString password = SecretUtf8(parameters.password);
    // The login is tried now, so that a bad certificate or password fails the bind itself.
    std::unique_ptr<Stream> stream;
    Common::Error error = OpenRemote(name, port, 0, user, password, stream);
    if (error.GetCode() != 0) return error;
    // Tells the service that this connection ends on purpose. The result of the write is ignored,
    // since the login has already succeeded and the stream is dropped next.
    const std::string goodbye = EncodeFrame(FrameType::kGoodbye, 0, {});
    stream->WriteAll(goodbye.data(), goodbye.size());
    stream.reset();
    *browser = new RemoteBrowser(name, port, std::move(user), std::move(password));
    return Common::Error();
  }
};

}  // namespace

Common::Error ConnectLocalService(uint32_t service, std::unique_ptr<Stream>& stream) {
  const std::string directory = SocketDirectory();
  // Checked before a path inside the directory is built or connected to.
  if (Common::Error error = CheckSocketDirectory(directory); error.GetCode() != 0) return error;
  std::string path;
  if (Common::Error error = ServiceSocketPath(directory, service, path); error.GetCode() != 0) {
    return error;
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    Common::Error error =
        MakeError(kErrorServiceUnreachable, Common::Msg::ParvelSystemCall,
                  Common::MakeLineTag(kSource, "ConnectLocalService", __LINE__), {"socket"});
    return Common::AddPosixError(error, errno);
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The extra byte is the terminating zero, so the path may have at most 107 bytes to fit the 108
  // of sun_path on Linux.
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    // Saved first, because close may overwrite errno.
    const int cause = errno;
    ::close(fd);
    Common::Error error =
        MakeError(kErrorServiceUnreachable, Common::Msg::ParvelServiceUnreachable,
                  Common::MakeLineTag(kSource, "ConnectLocalService", __LINE__), {path});
    return Common::AddPosixError(error, cause);
  }
  ucred peer{};
  socklen_t length = sizeof peer;
  // The kernel supplies these credentials, not the peer. A failed query counts as a mismatch, and
  // the user must be exactly the same: a client running as uid 1000 refuses a service of uid 0 as
  // well.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != ::geteuid()) {
    ::close(fd);
    return MakeError(kErrorPeerUser, Common::Msg::ParvelPeerUser,
                     Common::MakeLineTag(kSource, "ConnectLocalService", __LINE__));
  }
  // The stream owns fd from here, so the paths below reset the stream instead of closing the
  // descriptor.
  stream = MakeSocketStream(fd);
  Common::Error error = LogIn(*stream, service, {}, {});
  if (error.GetCode() != 0) stream.reset();
  return error;
}

Common::Error LogIn(Stream& stream, uint32_t service, const std::string& user,
                    const SecureString& password) {
  // The limit counts UTF-8 bytes, not characters, and a value of exactly kMaxCredentialBytes still
  // passes. Longer ones are refused before anything is written.
  if (user.size() > kMaxCredentialBytes || password.size() > kMaxCredentialBytes) {
    return MakeError(kErrorLoginRefused, Common::Msg::ParvelLoginRefused,
                     Common::MakeLineTag(kSource, "LogIn", __LINE__));
  }
  // Declared outside the block so that the block can end, and the password copies be wiped, before
  // the wait for the answer begins.
  bool sent;
  {
    // Every copy of the password goes wiped: the hello, its body and the frame around it.
    WipedHello hello{{service, user, password.str()}};
    const SecureString body(EncodeHello(hello.body));
    const SecureString frame(EncodeFrame(FrameType::kHello, 0, body.view()));
    sent = stream.WriteAll(frame.data(), frame.size());
  }
  if (!sent) {
    return MakeError(kErrorConnectionLost, Common::Msg::ParvelConnectionLost,
                     Common::MakeLineTag(kSource, "LogIn", __LINE__));
  }
  // This timeout stays on the stream after the login; ClientAccessPoint::Start later sets it to 0
  // for the reader.
  stream.SetReadTimeout(kHandshakeTimeoutMs);
  Frame answer;
  Common::Error error =
      ReadFrame([&stream](void* buffer, size_t size) { return stream.ReadExactly(buffer, size); },
                kDefaultMaxBody, answer);
  if (error.GetCode() != 0) return error;
  // The welcome must carry a readable number, or the login fails with the parse error. The number
  // itself is not used.
  if (answer.type == FrameType::kWelcome) {
    uint32_t id = 0;
    return ParseU32(answer.body, id);
  }
  if (answer.type == FrameType::kRefused) {
    Common::Error reason;
    // A refusal that cannot be parsed returns the parse error in place of the service's reason.
    if (Common::Error bad = ParseErrorBody(answer.body, reason); bad.GetCode() != 0) return bad;
    return reason;
  }
  // No other frame type may answer a hello. The stream is left open here; both callers drop it on
  // an error.
  return MakeError(kErrorMalformedFrame, Common::Msg::ParvelMalformedFrame,
                   Common::MakeLineTag(kSource, "LogIn", __LINE__));
}

std::unique_ptr<Binding::ServiceBrowser> MakeLocalBrowser() {
  return std::make_unique<LocalBrowser>();
}

// The binder holds no state between binds: host, user and password live in the RemoteBrowser that
// each successful Bind creates.
std::unique_ptr<Binding::Binder> MakeBinder() { return std::make_unique<TlsBinder>(); }

}  // namespace Parvel
