// The service side of the transport: the listeners, the logins and the connections.
#include "platform/parvel/server/service_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <list>
#include <thread>

#include "core/common/catalogue.h"
#include "core/common/line_tag.h"
#include "core/common/plain_mutex.h"
#include "platform/parvel/errors.h"
#include "platform/parvel/ipc_error.h"
#include "platform/parvel/server/admission.h"
#include "platform/parvel/server/call_scheduler.h"
#include "platform/parvel/server/connection.h"
#include "platform/parvel/server/local_sockets.h"
#include "platform/parvel/server/login_pool.h"
#include "platform/parvel/server/user_file.h"
#include "platform/parvel/settings.h"
#include "platform/parvel/stream.h"

namespace Parvel::Server {
namespace {

// Runs a service from its listeners to its logged-in connections. The local sockets and the
// optional TLS port are set up first and given to an admission, which hands arrivals back. Local
// ones are decided at once, TLS ones after a password check on the login pool, and an arrival ends
// as a connection with its own reader thread or is refused. One mutex guards the connection list,
// the open count and the stopping flag. A stop closes the intake first, then shuts the connections
// down and waits for them.
constexpr char kSource[] = "platform/parvel/server/service_server";
// Connections a TCP listener queues before the service takes them.
constexpr int kBacklog = 1024;
// How long a refusal may take to send.
constexpr uint32_t kRefusalSendMs = 1000;

Common::Error SetupError(unsigned message, const std::string& what, uint32_t line) {
  return MakeError(kErrorServerSetup, message, Common::MakeLineTag(kSource, "Start", line), {what});
}

size_t LoginThreads(size_t asked) {
  if (asked != 0) return asked;
  // Half the processors, held between 2 and 8: 16 give 8, 3 give 2, and an unknown count, reported
  // as 0, gives 2 as well.
  return std::clamp<size_t>(std::thread::hardware_concurrency() / 2, 2, 8);
}

// A key or user file that others may write lets them choose who logs in.
Common::Error CheckNotWritableByOthers(const std::string& path, unsigned code) {
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0 && (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return MakeError(code, Common::Msg::ParvelFileWritableByOthers,
                     Common::MakeLineTag(kSource, "Start", __LINE__), {path});
  }
  return Common::Error();
}

// Copies the options but only refers to the handler, which must outlive it. Some field
// initializers read fields declared above them, so the order of the fields matters.
class Server : public ServiceServer {
 public:
  Server(const ServerOptions& options, ServiceHandler& handler)
      : options_(options), handler_(handler) {}
  ~Server() override;

  Common::Error Listen();
  bool Stop(std::chrono::milliseconds grace) override;
  uint16_t TcpPort() const override { return port_; }
  void DropConnections() override;
  ServerCounts Counts() override;

 private:
  struct LocalListener {
    LocalSocket socket;
    uint32_t service = 0;
  };

  // An arrival on the admission thread: a local one is decided at once, a TLS one waits for the
  // login threads.
  void Arrive(std::unique_ptr<Arrival> arrival);
  // On a login thread: the key derivation, then the decision.
  void CheckLogin(Arrival& arrival);
  // Starts the connection of a logged-in client, or tells it why not.
  void Open(Arrival& arrival, const std::string& user);
  static void Refuse(Stream& stream, const Common::Error& why);
  // Joins and lets go of the connections that have ended (all of them, once stopping).
  void Reap();

  const ServerOptions options_;
  ServiceHandler& handler_;
  UserFile users_;
  SSL_CTX* tlsContext_ = nullptr;
  std::vector<LocalListener> locals_;
  int tcpListener_ = -1;
  uint16_t port_ = 0;
  CallScheduler scheduler_{options_.maxCallThreads};
  LoginPool logins_{LoginThreads(options_.loginThreads)};
  // Connections keep a reference to this. The callback runs on the ending connection's reader
  // thread, which cannot join itself, so it gives back its place in open_ and leaves the join to
  // Reap.
  const ConnectionEnvironment environment_{handler_, scheduler_, options_, [this] {
                                             Common::PlainLock lock(mutex_);
                                             --open_;
                                             ended_.NotifyAll();
                                             // Under the lock: the admission outlives it.
                                             admission_->Tick();  // to reap the connection
                                           }};
  // Null until Listen has set up the listeners, so Stop and Counts check it first.
  std::unique_ptr<Admission> admission_;
  bool stopRequested_ = false;  // the thread that started the server
  Common::PlainMutex mutex_;
  Common::CondVar ended_;  // notified when a connection ends
  // Ended ones until they are joined.
  std::list<std::shared_ptr<Connection>> connections_ GUARDED_BY(mutex_);
  size_t open_ GUARDED_BY(mutex_) = 0;  // of them, those not ended
  uint32_t nextId_ GUARDED_BY(mutex_) = 1;
  bool stopping_ GUARDED_BY(mutex_) = false;
};

// The year of grace amounts to waiting until everything has ended, since connections and login
// threads use this object. This also cleans up after a Listen that failed half way. The admission
// goes before the TLS context it was given.
Server::~Server() {
  Stop(std::chrono::hours(24 * 365));
  admission_.reset();
  SSL_CTX_free(tlsContext_);
}

// The first call begins the shutdown and later ones only wait, so a caller may try again after
// false. Both waits share one deadline: of a grace of 500 ms, 300 spent on connections leave 200
// for the logins.
bool Server::Stop(std::chrono::milliseconds grace) {
  const auto deadline = std::chrono::steady_clock::now() + grace;
  if (!stopRequested_) {
    stopRequested_ = true;
    // The admission was given the listeners' descriptors, so it is stopped before they are closed.
    if (admission_) admission_->Stop();
    for (LocalListener& local : locals_) RemoveLocalSocket(local.socket);
    if (tcpListener_ >= 0) ::close(tcpListener_);
    tcpListener_ = -1;
    logins_.Stop();
    // Flag and shutdowns share one lock: a login still being checked either has its connection in
    // the list by now, to be shut down here, or is refused by Open.
    Common::PlainLock lock(mutex_);
    stopping_ = true;
    for (auto& connection : connections_) connection->Shutdown();
  }
  {
    Common::PlainLock lock(mutex_);
    const bool ended =
        ended_.WaitUntil(lock, deadline, [this]() REQUIRES(mutex_) { return open_ == 0; });
    if (!ended) return false;
  }
  // Login threads run CheckLogin on this object, so they must have ended before it may be
  // destroyed.
  if (!logins_.WaitEnded(deadline)) return false;
  Reap();
  return true;
}

// Only asks the present connections to end; Reap joins them later. New clients are still accepted,
// as stopping_ stays unset.
void Server::DropConnections() {
  Common::PlainLock lock(mutex_);
  for (auto& connection : connections_) connection->Shutdown();
}

ServerCounts Server::Counts() {
  ServerCounts counts;
  {
    Common::PlainLock lock(mutex_);
    counts.connections = open_;
  }
  counts.pendingLogins = admission_ ? admission_->Pending() : 0;
  counts.loggingIn = admission_ ? admission_->HandedOn() : 0;
  counts.callThreads = scheduler_.Threads();
  return counts;
}

void Server::Reap() {
  std::vector<std::shared_ptr<Connection>> done;
  {
    Common::PlainLock lock(mutex_);
    for (auto it = connections_.begin(); it != connections_.end();) {
      if ((*it)->Finished()) {
        done.push_back(std::move(*it));
        it = connections_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Joined without the lock: a reader's last act, onFinished, takes mutex_, so joining under it
  // could wait forever.
  for (auto& connection : done) connection->Join();
}

void Server::Refuse(Stream& stream, const Common::Error& why) {
  // A client that does not read would otherwise hold up the admission or login thread that calls
  // this. The result of the write is ignored, as the stream ends either way.
  stream.SetWriteTimeout(kRefusalSendMs);
  const std::string frame = EncodeFrame(FrameType::kRefused, 0, EncodeErrorBody(why));
  stream.WriteAll(frame.data(), frame.size());
  stream.Shutdown();
}

void Server::Arrive(std::unique_ptr<Arrival> arrival) {
  if (!arrival->tls) {
    // The peer's user was checked at accept; the hello must ask for the socket's own service.
    if (arrival->hello.service != arrival->service) {
      Refuse(*arrival->stream, MakeError(kErrorLoginRefused, Common::Msg::ParvelLoginRefused,
                                         Common::MakeLineTag(kSource, "Arrive", __LINE__)));
      return;
    }
    Open(*arrival, {});
    return;
  }
  // std::function needs a copyable job, so the arrival becomes shared. This share also keeps the
  // stream for the refusal when Post drops the job.
  std::shared_ptr<Arrival> shared = std::move(arrival);
  const std::string address = shared->address;
  if (!logins_.Post(address, [this, shared] { CheckLogin(*shared); })) {
    Refuse(*shared->stream, MakeError(kErrorServiceBusy, Common::Msg::ParvelTooManyLogins,
                                      Common::MakeLineTag(kSource, "Arrive", __LINE__)));
  }
}

void Server::CheckLogin(Arrival& arrival) {
  const bool known = users_.Check(arrival.hello.user, arrival.hello.password);
  // Wiped right after its only use, whatever the outcome; unlike a plain memset, this call is not
  // optimized away.
  OPENSSL_cleanse(arrival.hello.password.data(), arrival.hello.password.size());
  arrival.hello.password.clear();
  if (!known) {
    // One answer for every wrong login: it must not tell which half was wrong.
    Refuse(*arrival.stream, MakeError(kErrorLoginRefused, Common::Msg::ParvelLoginRefused,
                                      Common::MakeLineTag(kSource, "CheckLogin", __LINE__)));
    return;
  }
  const uint32_t service = arrival.hello.service;
  // Service 0 asks only for the login (the binder's check).
  if (service != 0 && !handler_.ServesService(service)) {
    Refuse(*arrival.stream, MakeError(kErrorServiceUnreachable, Common::Msg::ParvelServiceNotServed,
                                      Common::MakeLineTag(kSource, "CheckLogin", __LINE__),
                                      {std::to_string(service)}));
    return;
  }
  Open(arrival, arrival.hello.user);
}

// Ended connections that wait for their join do not count against the limit: with a limit of 2, a
// third client gets in as soon as one of the two has ended.
void Server::Open(Arrival& arrival, const std::string& user) {
  Common::Error refusal;
  std::shared_ptr<Connection> connection;
  {
    Common::PlainLock lock(mutex_);
    if (stopping_) {
      refusal = MakeError(kErrorServiceBusy, Common::Msg::ParvelServiceBusy,
                          Common::MakeLineTag(kSource, "Open", __LINE__));
    } else if (open_ >= options_.maxConnections) {
      refusal = MakeError(kErrorServiceBusy, Common::Msg::ParvelTooManyConnections,
                          Common::MakeLineTag(kSource, "Open", __LINE__),
                          {std::to_string(options_.maxConnections)});
    } else {
      const uint32_t id = nextId_++;
      // Ids wrap from 4294967295 to 1, so 0 is never given out.
      if (nextId_ == 0) nextId_ = 1;
      connection = std::make_shared<Connection>(environment_, id, std::move(arrival.stream), user);
      // Started under the lock: a reader that ends at once waits in onFinished until its
      // connection is listed and counted. Otherwise open_ could be lowered before it was raised.
      if (connection->Start()) {
        connections_.push_back(connection);
        ++open_;
        return;
      }
    }
  }
  // The reader thread could not start. The connection owns the stream by now, so the refusal goes
  // through it, and outside the lock, as a send may have to wait for the client.
  if (connection) {
    connection->Refuse(MakeError(kErrorServiceBusy, Common::Msg::ParvelServiceBusy,
                                 Common::MakeLineTag(kSource, "Open", __LINE__)));
    return;
  }
  Refuse(*arrival.stream, refusal);
}

Common::Error Server::Listen() {
  std::vector<AdmissionListener> listeners;
  if (!options_.socketDirectory.empty()) {
    const std::string& dir = options_.socketDirectory;
    if (Common::Error error = PrepareSocketDirectory(dir); error.GetCode() != 0) return error;
    for (uint32_t service : options_.localServices) {
      LocalListener local;
      local.service = service;
      std::string path;
      if (Common::Error error = ServiceSocketPath(dir, service, path); error.GetCode() != 0) {
        return error;
      }
      if (Common::Error error = BindLocalSocket(path, local.socket); error.GetCode() != 0) {
        return error;
      }
      // Kept at once, so that Stop removes this socket if a later step of Listen fails.
      locals_.push_back(local);
      listeners.push_back({local.socket.fd, false, service});
    }
  }
  // A negative port means no TCP; 0 lets the system choose one, which getsockname reads back for
  // port_.
  if (options_.tcpPort >= 0) {
    if (options_.userFile.empty()) {
      return SetupError(Common::Msg::ParvelUserFile, "-", __LINE__);
    }
    if (Common::Error error = users_.Load(options_.userFile); error.GetCode() != 0) return error;
    if (Common::Error error = CheckNotWritableByOthers(options_.keyFile, kErrorServerSetup);
        error.GetCode() != 0) {
      return error;
    }
    tlsContext_ = SSL_CTX_new(TLS_server_method());
    if (!tlsContext_ || SSL_CTX_set_min_proto_version(tlsContext_, TLS1_2_VERSION) != 1 ||
        SSL_CTX_use_certificate_chain_file(tlsContext_, options_.certificateFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(tlsContext_, options_.keyFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(tlsContext_) != 1) {
      return SetupError(Common::Msg::ParvelServerTls, OpenSslReason(), __LINE__);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(options_.tcpPort));
    if (::inet_pton(AF_INET, options_.tcpAddress.c_str(), &address.sin_addr) != 1) {
      return SetupError(Common::Msg::ParvelBadHost, options_.tcpAddress, __LINE__);
    }
    tcpListener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const int one = 1;
    if (tcpListener_ >= 0) {
      ::setsockopt(tcpListener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    }
    socklen_t length = sizeof address;
    if (tcpListener_ < 0 ||
        ::bind(tcpListener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(tcpListener_, kBacklog) != 0 ||
        ::getsockname(tcpListener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return SetupError(Common::Msg::ParvelSystemCall, "bind " + options_.tcpAddress, __LINE__);
    }
    port_ = ntohs(address.sin_port);
    listeners.push_back({tcpListener_, true, 0});
  }
  AdmissionLimits limits;
  limits.maxPending = options_.maxPendingLogins;
  limits.maxSlowPerAddress = options_.maxSlowLoginsPerAddress;
  limits.promptMs = options_.promptLoginMs;
  limits.timeoutMs = options_.loginTimeoutMs;
  // Assigned before its Start, since an arrival may come at once and the end of its connection
  // uses admission_.
  admission_ = std::make_unique<Admission>(
      std::move(listeners), tlsContext_, limits,
      [this](std::unique_ptr<Arrival> arrival) { Arrive(std::move(arrival)); }, [this] { Reap(); });
  return admission_->Start();
}

}  // namespace

Common::Error ServiceServer::Start(const ServerOptions& options, ServiceHandler& handler,
                                   std::unique_ptr<ServiceServer>& server) {
  auto made = std::make_unique<Server>(options, handler);
  // On failure `made` is destroyed here, which takes down the listeners set up so far, and
  // `server` is left untouched.
  if (Common::Error error = made->Listen(); error.GetCode() != 0) return error;
  server = std::move(made);
  return Common::Error();
}

}  // namespace Parvel::Server
