// The service side of the transport.
#include "platform/parvel/server/service_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <thread>

#include "core/common/catalogue.h"
#include "core/common/line_tag.h"
#include "platform/parvel/errors.h"
#include "platform/parvel/ipc_error.h"
#include "platform/parvel/server/user_file.h"
#include "platform/parvel/settings.h"
#include "platform/parvel/stream.h"
#include "platform/parvel/worker_pool.h"

namespace Parvel::Server {
namespace {

constexpr char kSource[] = "platform/parvel/server/service_server";

Common::Error SetupError(unsigned message, const std::string& what, uint32_t line) {
  return MakeError(kErrorServerSetup, message, Common::MakeLineTag(kSource, "Start", line), {what});
}

struct Listener {
  int fd = -1;
  bool tls = false;
  uint32_t service = 0;  // the local socket's service; 0 for TCP
  std::string path;      // the local socket's file
};

class Server;

// One client connection: its stream, its running calls and its thread.
class Connection {
 public:
  // Takes over the accepted socket `fd`.
  Connection(Server& server, uint32_t id, int fd, bool tls, uint32_t service)
      : server_(server), id_(id), fd_(fd), tls_(tls), service_(service) {}
  ~Connection() { ::close(fd_); }

  // The connection's thread: TLS handshake, login, then its frames until it ends.
  void Run(SSL_CTX* context);
  // Ends the connection from any thread; the socket stays open until the connection is
  // destroyed, so the descriptor cannot be reused under a late call.
  void Shutdown() { ::shutdown(fd_, SHUT_RDWR); }
  bool Finished() const { return finished_.load(); }
  std::thread& Thread() { return thread_; }

 private:
  struct RunningCall {
    std::atomic<bool> canceled{false};
    bool done = false;  // guarded by mutex_
  };

  bool Handshake();
  // Reads frames until the connection ends or a call comes; a call is run on this thread while a
  // worker reads on, so that its reply leaves without a hand-off. The reading moves from thread
  // to thread this way; one thread reads at a time. Tells Run when the reading has ended.
  void ReadFrames();
  // Takes the call in (under the bounds), or answers it busy and gives null.
  RunningCall* Admit(uint32_t callId);
  // Runs an admitted call and sends its reply unless it was canceled; its last touch of the
  // connection.
  void RunCall(RunningCall* running, uint32_t callId, const std::string& body);
  void StartCall(uint32_t callId, std::string body);
  void Send(FrameType type, uint32_t callId, std::string_view body);
  void ReapCalls(bool all);

  Server& server_;
  const uint32_t id_;
  const int fd_;
  std::unique_ptr<Stream> stream_;  // set by the connection's thread before any call starts
  const bool tls_;
  const uint32_t service_;
  std::string user_;
  std::thread thread_;
  std::atomic<bool> finished_{false};
  std::mutex mutex_;                   // guards calls_, ended_, the calls' done and readingEnded_
  std::condition_variable callEnded_;  // also tells that the reading has ended
  bool readingEnded_ = false;
  std::map<uint32_t, std::unique_ptr<RunningCall>> calls_;
  std::list<std::unique_ptr<RunningCall>> ended_;  // canceled ones still running
};

class Server : public ServiceServer {
 public:
  Server(const ServerOptions& options, ServiceHandler& handler)
      : options_(options), handler_(handler) {}
  ~Server() override;

  Common::Error Listen();
  uint16_t TcpPort() const override { return port_; }
  void DropConnections() override;

  ServiceHandler& Handler() { return handler_; }
  WorkerPool& Calls() { return calls_; }
  const ServerOptions& Options() const { return options_; }
  const UserFile& Users() const { return users_; }

 private:
  void AcceptLoop();
  void Accept(const Listener& listener);
  void ReapConnections(bool all);

  const ServerOptions options_;
  ServiceHandler& handler_;
  // The calls' threads, kept for the next call (a thread per call cost more than a short call);
  // as many as may run at once, since a call may block. Outlives the connections.
  // Each connection's reading may sit on one of them too.
  WorkerPool calls_{options_.maxConnections * (options_.maxCallsPerConnection + 1)};
  UserFile users_;
  SSL_CTX* tlsContext_ = nullptr;
  std::vector<Listener> listeners_;
  uint16_t port_ = 0;
  int wake_[2] = {-1, -1};
  std::thread acceptor_;
  std::mutex mutex_;  // guards connections_ and nextId_
  std::list<std::unique_ptr<Connection>> connections_;
  uint32_t nextId_ = 1;
};

void Connection::Send(FrameType type, uint32_t callId, std::string_view body) {
  const std::string frame = EncodeFrame(type, callId, body);
  if (!stream_->WriteAll(frame.data(), frame.size())) stream_->Shutdown();
}

bool Connection::Handshake() {
  stream_->SetReadTimeout(kHandshakeTimeoutMs);
  Frame frame;
  const Common::Error error =
      ReadFrame([this](void* buffer, size_t size) { return stream_->ReadExactly(buffer, size); },
                kMaxCredentialBytes * 2 + 16, frame);
  if (error.GetCode() != 0 || frame.type != FrameType::kHello) return false;
  HelloBody hello;
  if (ParseHello(frame.body, hello).GetCode() != 0) return false;
  bool accepted;
  if (tls_) {
    accepted = server_.Users().Check(hello.user, hello.password) &&
               (hello.service == 0 || server_.Handler().ServesService(hello.service));
  } else {
    accepted = hello.service == service_;  // the peer's user was checked at accept
  }
  OPENSSL_cleanse(hello.password.data(), hello.password.size());
  OPENSSL_cleanse(frame.body.data(), frame.body.size());
  if (!accepted) {
    // One answer for every refusal: it must not tell which half of a login was wrong.
    Send(FrameType::kRefused, 0,
         EncodeErrorBody(MakeError(kErrorLoginRefused, Common::Msg::ParvelLoginRefused,
                                   Common::MakeLineTag(kSource, "Handshake", __LINE__))));
    return false;
  }
  user_ = hello.user;
  Send(FrameType::kWelcome, 0, EncodeU32(id_));
  stream_->SetReadTimeout(0);
  return true;
}

void Connection::ReapCalls(bool all) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (all) {
    for (auto& [id, call] : calls_) call->canceled.store(true);
    callEnded_.wait(lock, [this] {
      for (const auto& [id, call] : calls_) {
        if (!call->done) return false;
      }
      for (const auto& call : ended_) {
        if (!call->done) return false;
      }
      return true;
    });
  }
  for (auto it = calls_.begin(); it != calls_.end();) {
    it = it->second->done ? calls_.erase(it) : std::next(it);
  }
  for (auto it = ended_.begin(); it != ended_.end();) {
    it = (*it)->done ? ended_.erase(it) : std::next(it);
  }
}

Connection::RunningCall* Connection::Admit(uint32_t callId) {
  ReapCalls(false);
  std::lock_guard<std::mutex> lock(mutex_);
  if (calls_.size() + ended_.size() >= server_.Options().maxCallsPerConnection ||
      calls_.count(callId)) {
    Send(FrameType::kReply, callId,
         EncodeReply(MakeError(kErrorServiceBusy, Common::Msg::ParvelServiceBusy,
                               Common::MakeLineTag(kSource, "StartCall", __LINE__)),
                     {}));
    return nullptr;
  }
  auto call = std::make_unique<RunningCall>();
  RunningCall* running = call.get();
  calls_.emplace(callId, std::move(call));
  return running;
}

void Connection::RunCall(RunningCall* running, uint32_t callId, const std::string& body) {
  CallHeader header;
  std::string_view packet;
  // The body parsed before: ParseCall only fails for fewer than eight bytes.
  ParseCall(body, header, packet);
  CallContext context;
  context.connectionId = id_;
  context.user = user_;
  context.component = header.component;
  context.method = header.method;
  context.packet = std::string_view(body).substr(kCallHeaderSize);
  context.canceled = &running->canceled;
  CallResult result = server_.Handler().HandleCall(context);
  if (!running->canceled.load()) {
    Send(FrameType::kReply, callId,
         EncodeReply(result.result,
                     result.result.GetCode() == 0 ? std::string_view(result.packet) : ""));
  }
  // The last touch of the connection: once done, it may go.
  std::lock_guard<std::mutex> lock(mutex_);
  running->done = true;
  callEnded_.notify_all();
}

void Connection::StartCall(uint32_t callId, std::string body) {
  RunningCall* running = Admit(callId);
  if (!running) return;
  const bool started = server_.Calls().Post(
      [this, running, callId, body = std::move(body)] { RunCall(running, callId, body); });
  if (!started) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      calls_.erase(callId);
    }
    Send(FrameType::kReply, callId,
         EncodeReply(MakeError(kErrorServiceBusy, Common::Msg::ParvelServiceBusy,
                               Common::MakeLineTag(kSource, "StartCall", __LINE__)),
                     {}));
  }
}

void Connection::ReadFrames() {
  const uint32_t maxBody = server_.Options().maxBody;
  const ReadExactly read = [this](void* buffer, size_t size) {
    return stream_->ReadExactly(buffer, size);
  };
  for (;;) {
    Frame frame;
    if (ReadFrame(read, maxBody, frame).GetCode() != 0) break;
    bool stop = false;
    switch (frame.type) {
      case FrameType::kCall: {
        CallHeader header;
        std::string_view packet;
        if (ParseCall(frame.body, header, packet).GetCode() != 0) {
          stop = true;
          break;
        }
        RunningCall* running = Admit(frame.callId);
        if (!running) break;
        if (server_.Calls().Post([this] { ReadFrames(); })) {
          RunCall(running, frame.callId, frame.body);
          return;  // the worker reads on
        }
        // No worker takes the reading: the call waits for one, as any call would.
        {
          std::lock_guard<std::mutex> lock(mutex_);
          calls_.erase(frame.callId);
        }
        StartCall(frame.callId, std::move(frame.body));
        break;
      }
      case FrameType::kCancel: {
        std::lock_guard<std::mutex> lock(mutex_);
        auto found = calls_.find(frame.callId);
        if (found != calls_.end()) {
          found->second->canceled.store(true);
          ended_.push_back(std::move(found->second));
          calls_.erase(found);
        }
        break;
      }
      case FrameType::kVersionQuery: {
        uint32_t component = 0;
        if (ParseU32(frame.body, component).GetCode() != 0) {
          stop = true;
          break;
        }
        VersionReplyBody reply;
        reply.found = server_.Handler().GetComponentVersion(component, reply.version, reply.second);
        Send(FrameType::kVersionReply, frame.callId, EncodeVersionReply(reply));
        break;
      }
      case FrameType::kPing:
        Send(FrameType::kPong, frame.callId, frame.body);
        break;
      default:
        // Goodbye, or a frame that only a service sends: either way the connection ends.
        stop = true;
        break;
    }
    if (stop) break;
  }
  // The last touch of the connection by a worker that reads: Run may end it now.
  std::lock_guard<std::mutex> lock(mutex_);
  readingEnded_ = true;
  callEnded_.notify_all();
}

void Connection::Run(SSL_CTX* context) {
  if (tls_) {
    Common::Error error;
    stream_ = MakeTlsStream(::dup(fd_), context, TlsRole::kServer, {}, kHandshakeTimeoutMs, error);
  } else {
    stream_ = MakeSocketStream(::dup(fd_));
  }
  if (!stream_) {
    server_.Handler().OnConnectionClosed(id_);
    finished_.store(true);
    return;
  }
  if (Handshake()) {
    ReadFrames();
    std::unique_lock<std::mutex> lock(mutex_);
    callEnded_.wait(lock, [this] { return readingEnded_; });
  }
  stream_->Shutdown();
  ReapCalls(true);
  server_.Handler().OnConnectionClosed(id_);
  finished_.store(true);
}

Server::~Server() {
  if (wake_[1] >= 0) {
    const char byte = 0;
    (void)!::write(wake_[1], &byte, 1);
  }
  if (acceptor_.joinable()) acceptor_.join();
  ReapConnections(true);
  for (const Listener& listener : listeners_) {
    ::close(listener.fd);
    if (!listener.path.empty()) ::unlink(listener.path.c_str());
  }
  for (int fd : wake_) {
    if (fd >= 0) ::close(fd);
  }
  SSL_CTX_free(tlsContext_);
}

void Server::ReapConnections(bool all) {
  std::list<std::unique_ptr<Connection>> done;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = connections_.begin(); it != connections_.end();) {
      if (all) (*it)->Shutdown();
      if (all || (*it)->Finished()) {
        done.push_back(std::move(*it));
        it = connections_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& connection : done) connection->Thread().join();
}

void Server::DropConnections() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& connection : connections_) connection->Shutdown();
}

Common::Error Server::Listen() {
  if (::pipe2(wake_, O_CLOEXEC) != 0) {
    return SetupError(Common::Msg::ParvelSystemCall, "pipe2", __LINE__);
  }
  if (!options_.socketDirectory.empty()) {
    const std::string& dir = options_.socketDirectory;
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
      return SetupError(Common::Msg::ParvelSocketDirectoryUnsafe, dir, __LINE__);
    }
    if (Common::Error error = CheckSocketDirectory(dir); error.GetCode() != 0) return error;
    for (uint32_t service : options_.localServices) {
      Listener listener;
      listener.service = service;
      if (Common::Error error = ServiceSocketPath(dir, service, listener.path);
          error.GetCode() != 0) {
        return error;
      }
      listener.fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::memcpy(address.sun_path, listener.path.c_str(), listener.path.size() + 1);
      // A socket file left by a service that died is replaced; the directory is ours alone.
      ::unlink(listener.path.c_str());
      const mode_t old = ::umask(0177);
      const bool bound =
          listener.fd >= 0 &&
          ::bind(listener.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
      ::umask(old);
      if (!bound || ::chmod(listener.path.c_str(), 0600) != 0 || ::listen(listener.fd, 64) != 0) {
        if (listener.fd >= 0) ::close(listener.fd);
        return SetupError(Common::Msg::ParvelSystemCall, "bind " + listener.path, __LINE__);
      }
      listeners_.push_back(listener);
    }
  }
  if (options_.tcpPort >= 0) {
    if (options_.userFile.empty()) {
      return SetupError(Common::Msg::ParvelUserFile, "-", __LINE__);
    }
    if (Common::Error error = users_.Load(options_.userFile); error.GetCode() != 0) return error;
    tlsContext_ = SSL_CTX_new(TLS_server_method());
    if (!tlsContext_ || SSL_CTX_set_min_proto_version(tlsContext_, TLS1_2_VERSION) != 1 ||
        SSL_CTX_use_certificate_chain_file(tlsContext_, options_.certificateFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(tlsContext_, options_.keyFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(tlsContext_) != 1) {
      return SetupError(Common::Msg::ParvelServerTls, OpenSslReason(), __LINE__);
    }
    Listener listener;
    listener.tls = true;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(options_.tcpPort));
    if (::inet_pton(AF_INET, options_.tcpAddress.c_str(), &address.sin_addr) != 1) {
      return SetupError(Common::Msg::ParvelBadHost, options_.tcpAddress, __LINE__);
    }
    listener.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    if (listener.fd >= 0) ::setsockopt(listener.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    socklen_t length = sizeof address;
    if (listener.fd < 0 ||
        ::bind(listener.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener.fd, 64) != 0 ||
        ::getsockname(listener.fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      if (listener.fd >= 0) ::close(listener.fd);
      return SetupError(Common::Msg::ParvelSystemCall, "bind " + options_.tcpAddress, __LINE__);
    }
    port_ = ntohs(address.sin_port);
    listeners_.push_back(listener);
  }
  acceptor_ = std::thread([this] { AcceptLoop(); });
  return Common::Error();
}

void Server::AcceptLoop() {
  for (;;) {
    std::vector<pollfd> entries;
    entries.push_back({wake_[0], POLLIN, 0});
    for (const Listener& listener : listeners_) entries.push_back({listener.fd, POLLIN, 0});
    const int n = ::poll(entries.data(), entries.size(), 1000);
    if (n < 0 && errno != EINTR) return;
    if (entries[0].revents != 0) return;
    ReapConnections(false);
    for (size_t i = 1; i < entries.size(); ++i) {
      if (entries[i].revents & POLLIN) Accept(listeners_[i - 1]);
    }
  }
}

void Server::Accept(const Listener& listener) {
  const int fd = ::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return;
  std::lock_guard<std::mutex> lock(mutex_);
  if (connections_.size() >= options_.maxConnections) {
    ::close(fd);
    return;
  }
  if (!listener.tls) {
    ucred peer{};
    socklen_t length = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != ::geteuid()) {
      ::close(fd);
      return;
    }
  } else {
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  const uint32_t id = nextId_++;
  connections_.push_back(
      std::make_unique<Connection>(*this, id, fd, listener.tls, listener.service));
  Connection* connection = connections_.back().get();
  connection->Thread() =
      std::thread([connection, context = tlsContext_] { connection->Run(context); });
}

}  // namespace

Common::Error ServiceServer::Start(const ServerOptions& options, ServiceHandler& handler,
                                   std::unique_ptr<ServiceServer>& server) {
  auto made = std::make_unique<Server>(options, handler);
  if (Common::Error error = made->Listen(); error.GetCode() != 0) return error;
  server = std::move(made);
  return Common::Error();
}

}  // namespace Parvel::Server
