// The service's peers before they log in: accepting them, their TLS handshakes and their hellos,
// all on one thread that waits on every such peer at once. They have a budget of their own, apart
// from the connections that have logged in, and cost a socket and a little state each, no thread.
//
// Budget: at most `maxPending` peers that have not logged in (held here, or handed on and still
// checking their login). When a new peer finds it full, the oldest one still in its handshake or
// hello makes room; when all of them are checking their logins, the new one is told that the
// service is busy. Of each peer address, at most `maxSlowPerAddress` peers may take longer than a
// prompt login does (`promptMs`); beyond that the oldest go. No peer may take longer than
// `timeoutMs` from accept to its hello. A prompt client is the newest of all and is not the one
// that goes.
//
//   Parvel::Server::Admission admission(listeners, tlsContext, limits,
//                                       [&](std::unique_ptr<Parvel::Server::Arrival> arrival)
//                                       {...},
//                                       [&] { ReapConnections(); });
//   Common::Error error = admission.Start();
//   ...
//   admission.Stop();
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/common/error.h"
#include "platform/parvel/frame.h"
#include "platform/parvel/stream.h"

namespace Parvel::Server {

// A listening socket whose peers the admission takes (borrowed: the server closes it after Stop).
struct AdmissionListener {
  int fd = -1;
  bool tls = false;
  uint32_t service = 0;  // of a local socket
};

struct AdmissionLimits {
  size_t maxPending = 256;
  size_t maxSlowPerAddress = 4;
  uint32_t promptMs = 2000;
  uint32_t timeoutMs = 10000;
};

// Holds one place of the budget; given back when it goes. Movable.
class AdmissionTicket {
 public:
  AdmissionTicket() = default;
  explicit AdmissionTicket(std::shared_ptr<std::atomic<size_t>> count) : count_(std::move(count)) {
    count_->fetch_add(1);
  }
  AdmissionTicket(AdmissionTicket&&) = default;
  AdmissionTicket& operator=(AdmissionTicket&& other) noexcept {
    std::swap(count_, other.count_);  // this one's place goes with `other`
    return *this;
  }
  ~AdmissionTicket() {
    if (count_) count_->fetch_sub(1);
  }

 private:
  std::shared_ptr<std::atomic<size_t>> count_;
};

// A peer whose hello has arrived, handed on to decide its login. Its password is wiped when it
// goes.
struct Arrival {
  ~Arrival();
  std::unique_ptr<Stream> stream;  // the hello read off it; the next bytes are the client's calls
  HelloBody hello;
  bool tls = false;
  uint32_t service = 0;  // of the local socket it came by
  std::string address;   // the peer's address ("local" on the local road)
  AdmissionTicket ticket;
};

class Admission {
 public:
  // Called on the admission thread for each arrival; must not wait long.
  using OnArrival = std::function<void(std::unique_ptr<Arrival>)>;
  // Called on the admission thread a few times a second while peers are held, at most every
  // 50 ms, and soon after each Tick.
  using OnTick = std::function<void()>;

  // `context` (borrowed) serves the TLS listeners.
  Admission(std::vector<AdmissionListener> listeners, SSL_CTX* context, AdmissionLimits limits,
            OnArrival onArrival, OnTick onTick);
  // Stops.
  ~Admission();
  Admission(const Admission&) = delete;
  Admission& operator=(const Admission&) = delete;

  // Starts the admission thread.
  Common::Error Start();
  // Ends the thread and closes every peer it holds. Any thread but the admission thread.
  void Stop();
  // Asks for an OnTick soon. Any thread, between Start and the destructor.
  void Tick();
  // The peers that have not logged in: held here or handed on and not yet decided. Any thread.
  size_t Pending() const { return held_.load() + handedOn_->load(); }
  // Of them, those handed on (their hello has come). Any thread.
  size_t HandedOn() const { return handedOn_->load(); }

 private:
  struct Peer;
  struct Lingering {
    int fd;
    int64_t until;
  };

  void Loop();
  void AcceptSome(const AdmissionListener& listener);
  void Take(int fd, const AdmissionListener& listener, std::string address);
  // Moves the handshake and then the hello on as far as the socket allows.
  void Step(Peer& peer);
  void HandOn(Peer& peer);
  // Ends a peer; `busy` tells it so where it can still understand.
  void Drop(Peer& peer, bool busy);
  // Sends `bytes`, then keeps the socket a short while to read what the peer still sends, so that
  // closing it does not reset the connection before the peer has read them.
  void Linger(int fd, const std::string& bytes);
  // Deadlines, slow peers per address, lingering sockets; forgets peers that are done.
  void Sweep(int64_t now);

  std::vector<AdmissionListener> listeners_;
  SSL_CTX* const context_;
  const AdmissionLimits limits_;
  const OnArrival onArrival_;
  const OnTick onTick_;
  const std::string busy_;  // the frame that tells a peer the service is busy
  int wake_[2] = {-1, -1};
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> tickAsked_{false};
  // The admission thread's own, apart from the counts.
  std::list<std::unique_ptr<Peer>> peers_;  // oldest first
  std::vector<Lingering> lingering_;
  int64_t pausedUntil_ = 0;  // no accepting before then (out of descriptors)
  std::atomic<size_t> held_{0};
  const std::shared_ptr<std::atomic<size_t>> handedOn_ = std::make_shared<std::atomic<size_t>>(0);
};

}  // namespace Parvel::Server
