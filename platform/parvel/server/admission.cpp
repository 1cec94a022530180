// The service's peers before they log in, on one thread that waits on all of them.
#include "platform/parvel/server/admission.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>

#include "core/common/catalogue.h"
#include "core/common/line_tag.h"
#include "platform/parvel/errors.h"
#include "platform/parvel/ipc_error.h"

namespace Parvel::Server {
namespace {

constexpr char kSource[] = "platform/parvel/server/admission";
// The longest hello: a service id and two strings of at most kMaxCredentialBytes.
constexpr uint32_t kMaxHelloBody = 4 + 2 * (2 + kMaxCredentialBytes);
// How often the budget's deadlines are looked at, at least.
constexpr int kSweepMs = 250;
// Peers taken from one listener before the others get their turn.
constexpr int kAcceptBurst = 64;
// Out of descriptors: how long accepting rests, so that the loop does not spin on a listener it
// cannot serve.
constexpr int64_t kPauseMs = 100;
// Refused peers still being given their answer, and for how long each.
constexpr size_t kMaxLingering = 64;
constexpr int64_t kLingerMs = 1000;
// A TCP peer that vanishes is noticed within about a minute even when nothing is being sent.
constexpr int kKeepIdleSeconds = 30;
constexpr int kKeepIntervalSeconds = 10;
constexpr int kKeepCount = 3;
constexpr unsigned kUserTimeoutMs = 60000;

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string BusyFrame() {
  return EncodeFrame(
      FrameType::kRefused, 0,
      EncodeErrorBody(MakeError(kErrorServiceBusy, Common::Msg::ParvelTooManyLogins,
                                Common::MakeLineTag(kSource, "Admission", __LINE__))));
}

void Wipe(std::string& secret) {
  if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
  secret.clear();
}

std::string AddressText(const sockaddr_storage& from) {
  char text[INET6_ADDRSTRLEN] = "?";
  if (from.ss_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(from).sin_addr, text, sizeof text);
  } else if (from.ss_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(from).sin6_addr, text,
                sizeof text);
  }
  return text;
}

void KeepAlive(int fd) {
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &kKeepIdleSeconds, sizeof kKeepIdleSeconds);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &kKeepIntervalSeconds, sizeof kKeepIntervalSeconds);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &kKeepCount, sizeof kKeepCount);
  ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &kUserTimeoutMs, sizeof kUserTimeoutMs);
}

// Reads what has arrived on `fd` and drops it; false once the peer has closed or failed.
bool DrainReadable(int fd) {
  char scratch[4096];
  for (int i = 0; i < 16; ++i) {
    const ssize_t n = ::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT);
    if (n > 0) continue;
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
  }
  return true;
}

}  // namespace

struct Admission::Peer {
  int fd = -1;
  SSL* ssl = nullptr;  // TLS only
  bool tls = false;
  uint32_t service = 0;
  std::string address;
  int64_t since = 0;
  bool secured = false;  // the handshake is done (from the start on the local road)
  bool done = false;     // handed on or dropped: to be forgotten
  short events = POLLIN;
  std::string hello;  // the hello frame's bytes so far
  size_t needed = kFrameHeaderSize;
};

Arrival::~Arrival() { Wipe(hello.password); }

Admission::Admission(std::vector<AdmissionListener> listeners, SSL_CTX* context,
                     AdmissionLimits limits, OnArrival onArrival, OnTick onTick)
    : listeners_(std::move(listeners)),
      context_(context),
      limits_(limits),
      onArrival_(std::move(onArrival)),
      onTick_(std::move(onTick)),
      busy_(BusyFrame()) {}

Admission::~Admission() {
  Stop();
  for (int fd : wake_) {
    if (fd >= 0) ::close(fd);
  }
}

Common::Error Admission::Start() {
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
    Common::Error error = MakeError(kErrorServerSetup, Common::Msg::ParvelSystemCall,
                                    Common::MakeLineTag(kSource, "Start", __LINE__), {"pipe2"});
    return Common::AddPosixError(error, errno);
  }
  thread_ = std::thread([this] { Loop(); });
  return Common::Error();
}

void Admission::Stop() {
  if (thread_.joinable()) {
    stopping_.store(true);
    const char byte = 0;
    (void)!::write(wake_[1], &byte, 1);
    thread_.join();
  }
  for (auto& peer : peers_) {
    if (!peer->done) Drop(*peer, false);
  }
  peers_.clear();
  for (const Lingering& lingering : lingering_) ::close(lingering.fd);
  lingering_.clear();
  held_.store(0);
}

void Admission::Tick() {
  tickAsked_.store(true);
  const char byte = 0;
  (void)!::write(wake_[1], &byte, 1);
}

void Admission::Loop() {
  std::vector<pollfd> entries;
  std::vector<Peer*> polled;
  int64_t swept = 0;
  while (!stopping_.load()) {
    const int64_t now = NowMs();
    // Not at every event: a busy loop would spend itself on the sweep.
    if (now - swept >= kSweepMs / 5 || tickAsked_.exchange(false)) {
      Sweep(now);
      onTick_();
      swept = now;
    }
    entries.clear();
    polled.clear();
    entries.push_back({wake_[0], POLLIN, 0});
    const bool accepting = now >= pausedUntil_;
    for (const AdmissionListener& listener : listeners_) {
      entries.push_back({accepting ? listener.fd : -1, POLLIN, 0});
    }
    for (auto& peer : peers_) {
      entries.push_back({peer->fd, peer->events, 0});
      polled.push_back(peer.get());
    }
    const size_t firstLingering = entries.size();
    for (const Lingering& lingering : lingering_) entries.push_back({lingering.fd, POLLIN, 0});
    // With no peer to time and no socket lingering, only an event or a Tick wakes the thread.
    int timeout = peers_.empty() && lingering_.empty() ? -1 : kSweepMs;
    if (!accepting) {
      timeout = static_cast<int>(std::clamp<int64_t>(pausedUntil_ - now, 1, kSweepMs));
    }
    if (::poll(entries.data(), entries.size(), timeout) < 0 && errno != EINTR) {
      // Nothing to wait on is broken beyond repair; rest, so that a stop is still seen.
      ::poll(nullptr, 0, kSweepMs);
      continue;
    }
    if (entries[0].revents != 0) {
      char scratch[64];
      while (::read(wake_[0], scratch, sizeof scratch) > 0) {
      }
      continue;
    }
    for (size_t i = 0; i < polled.size(); ++i) {
      const pollfd& entry = entries[1 + listeners_.size() + i];
      if (entry.revents != 0 && !polled[i]->done) Step(*polled[i]);
    }
    for (size_t i = lingering_.size(); i-- > 0;) {
      if (entries[firstLingering + i].revents != 0 && !DrainReadable(lingering_[i].fd)) {
        ::close(lingering_[i].fd);
        lingering_.erase(lingering_.begin() + static_cast<std::ptrdiff_t>(i));
      }
    }
    peers_.remove_if([](const std::unique_ptr<Peer>& peer) { return peer->done; });
    for (size_t i = 0; i < listeners_.size(); ++i) {
      if (entries[1 + i].revents != 0) AcceptSome(listeners_[i]);
    }
    held_.store(peers_.size());
  }
}

void Admission::AcceptSome(const AdmissionListener& listener) {
  for (int i = 0; i < kAcceptBurst; ++i) {
    sockaddr_storage from{};
    socklen_t length = sizeof from;
    const int fd = ::accept4(listener.fd, reinterpret_cast<sockaddr*>(&from), &length,
                             SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        pausedUntil_ = NowMs() + kPauseMs;
      }
      return;
    }
    if (listener.tls) {
      KeepAlive(fd);
      Take(fd, listener, AddressText(from));
      continue;
    }
    ucred peer{};
    socklen_t size = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.uid != ::geteuid()) {
      ::close(fd);
      continue;
    }
    Take(fd, listener, "local");
  }
}

void Admission::Take(int fd, const AdmissionListener& listener, std::string address) {
  if (peers_.size() + handedOn_->load() >= limits_.maxPending) {
    // Full: the oldest peer still in its handshake or hello makes room; logins under way stay.
    if (peers_.empty()) {
      Linger(fd, busy_);
      return;
    }
    Drop(*peers_.front(), true);
    peers_.pop_front();
  }
  auto peer = std::make_unique<Peer>();
  peer->fd = fd;
  peer->tls = listener.tls;
  peer->service = listener.service;
  peer->address = std::move(address);
  peer->since = NowMs();
  peer->secured = !listener.tls;
  if (listener.tls) {
    peer->ssl = NewTlsServerSession(context_, fd);
    if (!peer->ssl) {
      ::close(fd);
      return;
    }
  }
  peers_.push_back(std::move(peer));
}

void Admission::Step(Peer& peer) {
  if (!peer.secured) {
    const int result = SSL_do_handshake(peer.ssl);
    if (result != 1) {
      const int code = SSL_get_error(peer.ssl, result);
      ERR_clear_error();
      if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) {
        peer.events = code == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
      } else {
        Drop(peer, false);
      }
      return;
    }
    peer.secured = true;
  }
  // The hello and not a byte more: what follows belongs to the connection.
  for (;;) {
    const size_t have = peer.hello.size();
    peer.hello.resize(peer.needed);
    size_t got = 0;
    if (peer.tls) {
      if (SSL_read_ex(peer.ssl, peer.hello.data() + have, peer.needed - have, &got) != 1) {
        const int code = SSL_get_error(peer.ssl, 0);
        ERR_clear_error();
        peer.hello.resize(have);
        if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) {
          peer.events = code == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
        } else {
          Drop(peer, false);
        }
        return;
      }
    } else {
      const ssize_t n = ::recv(peer.fd, peer.hello.data() + have, peer.needed - have, MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        peer.hello.resize(have);
        peer.events = POLLIN;
        return;
      }
      if (n <= 0) {
        Drop(peer, false);
        return;
      }
      got = static_cast<size_t>(n);
    }
    peer.hello.resize(have + got);
    if (peer.hello.size() < peer.needed) continue;
    if (peer.needed == kFrameHeaderSize) {
      FrameHeader header;
      if (ParseFrameHeader(reinterpret_cast<const unsigned char*>(peer.hello.data()), kMaxHelloBody,
                           header)
                  .GetCode() != 0 ||
          header.type != FrameType::kHello) {
        Drop(peer, false);
        return;
      }
      peer.needed += header.length;
      if (header.length != 0) continue;
    }
    HandOn(peer);
    return;
  }
}

void Admission::HandOn(Peer& peer) {
  auto arrival = std::make_unique<Arrival>();
  const bool parsed =
      ParseHello(std::string_view(peer.hello).substr(kFrameHeaderSize), arrival->hello).GetCode() ==
      0;
  Wipe(peer.hello);
  if (!parsed) {
    Drop(peer, false);
    return;
  }
  if (peer.tls) {
    arrival->stream = AdoptTlsSession(peer.fd, peer.ssl);
  } else {
    SetBlocking(peer.fd, true);
    arrival->stream = MakeSocketStream(peer.fd);
  }
  peer.fd = -1;
  peer.ssl = nullptr;
  peer.done = true;
  arrival->tls = peer.tls;
  arrival->service = peer.service;
  arrival->address = peer.address;
  arrival->ticket = AdmissionTicket(handedOn_);
  onArrival_(std::move(arrival));
}

void Admission::Drop(Peer& peer, bool busy) {
  if (peer.ssl) {
    // A peer that has seen TLS from us would take our plain answer for a broken record.
    if (TlsSessionHasSent(peer.ssl)) busy = false;
    SSL_free(peer.ssl);
    peer.ssl = nullptr;
  }
  Wipe(peer.hello);
  if (busy) {
    Linger(peer.fd, busy_);
  } else {
    // Read first what has come: a socket closed with unread bytes resets the connection rather
    // than ending it.
    DrainReadable(peer.fd);
    ::close(peer.fd);
  }
  peer.fd = -1;
  peer.done = true;
}

void Admission::Linger(int fd, const std::string& bytes) {
  if (lingering_.size() >= kMaxLingering) {
    ::close(fd);
    return;
  }
  // What the peer sent first is read: closing a socket with unread bytes resets the connection,
  // and the reset may reach the peer before the answer does.
  DrainReadable(fd);
  (void)!::send(fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
  lingering_.push_back({fd, NowMs() + kLingerMs});
}

void Admission::Sweep(int64_t now) {
  for (auto& peer : peers_) {
    if (!peer->done && now - peer->since >= limits_.timeoutMs) Drop(*peer, false);
  }
  std::map<std::string, size_t> slow;
  for (const auto& peer : peers_) {
    if (!peer->done && now - peer->since >= limits_.promptMs) ++slow[peer->address];
  }
  for (auto& peer : peers_) {
    if (peer->done || now - peer->since < limits_.promptMs) continue;
    size_t& count = slow[peer->address];
    if (count > limits_.maxSlowPerAddress) {
      Drop(*peer, true);
      --count;
    }
  }
  peers_.remove_if([](const std::unique_ptr<Peer>& peer) { return peer->done; });
  for (size_t i = lingering_.size(); i-- > 0;) {
    if (now >= lingering_[i].until) {
      ::close(lingering_[i].fd);
      lingering_.erase(lingering_.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
  held_.store(peers_.size());
}

}  // namespace Parvel::Server
