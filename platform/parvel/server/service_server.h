// The service side of the transport: listens on local sockets and on TLS over TCP, checks each
// client's login, and hands calls to a handler on threads of the server's own.
//
//   class Echo : public Parvel::Server::ServiceHandler { ... };
//   Parvel::Server::ServerOptions options;
//   options.socketDirectory = dir;
//   options.localServices = {46};
//   std::unique_ptr<Parvel::Server::ServiceServer> server;
//   Common::Error error = Parvel::Server::ServiceServer::Start(options, echo, server);
//   ...
//   server->Stop(std::chrono::seconds(2));  // or server.reset(), which waits as long as it takes
//
// Every count is bounded: peers that have not logged in (apart from the connections that have),
// connections, the key derivations of logins, the threads that run calls, and the calls and their
// bytes per connection. A peer beyond a bound is told that the service is busy.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/error.h"
#include "platform/parvel/frame.h"

namespace Parvel::Server {

struct CallResult {
  Common::Error result;  // success, or the call's failure
  std::string packet;    // the reply packet (only sent for a success)
  // Set by a handler that took the call's responder (CallContext::defer) and completes the call
  // through it later; the rest of this result is then ignored.
  bool pending = false;
};

// Completes a call that its handler left pending. Shared by whatever will complete the call; any
// thread, without holding a lock that the handler's cancel callbacks take. Only the first
// Complete counts. The result is sent unless the call was canceled, its connection has ended or
// the server has stopped: then it is dropped. A responder that goes without completing its call
// fails it.
class Responder {
 public:
  virtual ~Responder() = default;
  virtual void Complete(CallResult result) = 0;
};

// One call as the handler sees it. Borrowed for the length of HandleCall.
struct CallContext {
  uint32_t connectionId = 0;
  std::string user;  // empty on the local road
  uint32_t component = 0;
  uint32_t method = 0;
  std::string_view packet;
  // Asked for at once when the client cancels the call, its connection ends or the server stops;
  // a long wait returns soon after. A wait is woken by it (std::condition_variable_any's waits
  // that take a stop token, or a std::stop_callback); a callback runs on the thread that cancels,
  // the connection's reader, so it must be short and must not block. Without a source (a call
  // made outside the transport) it is never asked for.
  std::stop_token cancel;
  // Leaves the call pending: the handler takes the responder (during HandleCall), returns a
  // result with `pending` set, and completes the call through the responder later, from any thread.
  // A pending call holds no thread, and counts against its connection's bounds until it is
  // completed or the connection ends. Empty for a call made outside the transport, which must be
  // answered by HandleCall's own result. Once only.
  std::function<std::shared_ptr<Responder>()> defer;
};

// What a service does. Called from several threads at once.
class ServiceHandler {
 public:
  virtual ~ServiceHandler() = default;
  // Whether a client may ask for `service` (the id it connects as) on the TCP road.
  virtual bool ServesService(uint32_t service) = 0;
  // The version of `component`; false when the service has no such component.
  virtual bool GetComponentVersion(uint32_t component, uint32_t& version, uint32_t& second) = 0;
  // One call; may block, or leave the call pending (CallContext::defer). Its result is sent
  // unless the call was canceled.
  virtual CallResult HandleCall(const CallContext& call) = 0;
  // The connection has ended and none of its calls runs any more; a pending one may still be
  // completed, which does nothing.
  virtual void OnConnectionClosed(uint32_t connectionId) { (void)connectionId; }
};

struct ServerOptions {
  // Local road: one socket per service id in this directory (made 0700 when missing; it must be
  // private to this user). Empty: no local sockets.
  std::string socketDirectory;
  std::vector<uint32_t> localServices;
  // TCP road with TLS: the address (loopback by default) and port (0: the kernel's choice; -1: no
  // TCP); the certificate chain and key files (PEM) and the user file are then required.
  std::string tcpAddress = "127.0.0.1";
  int tcpPort = -1;
  std::string certificateFile;
  std::string keyFile;
  std::string userFile;
  uint32_t maxBody = kDefaultMaxBody;
  // Connections that have logged in and not ended.
  size_t maxConnections = 512;
  // Peers that have not logged in yet, in their TLS handshake, their hello or their login; a
  // peer over it makes the oldest one in its handshake or hello go, or is told that the service is
  // busy. Of each peer address, at most maxSlowLoginsPerAddress may take longer than
  // promptLoginMs, and none longer than loginTimeoutMs from accept to its hello.
  size_t maxPendingLogins = 256;
  size_t maxSlowLoginsPerAddress = 4;
  uint32_t promptLoginMs = 2000;
  uint32_t loginTimeoutMs = 10000;
  // Key derivations at once (0: half the processors, from 2 to 8).
  size_t loginThreads = 0;
  // Threads that run calls, for all connections together, and how many calls of one connection
  // run at once; more wait their turn.
  size_t maxCallThreads = 256;
  size_t maxRunningCallsPerConnection = 64;
  // Calls of one connection that have come and not ended, and the bytes of their bodies; a call
  // beyond either is answered busy.
  size_t maxCallsPerConnection = 256;
  size_t maxCallBytesPerConnection = 32u << 20;
  // How long a frame to a client may take to send; a client that does not read loses the
  // connection.
  uint32_t sendTimeoutMs = 30000;
};

// What a server holds now (for tests and the control of a service).
struct ServerCounts {
  size_t connections = 0;  // logged in and not ended (their calls still ending among them)
  size_t pendingLogins = 0;
  size_t loggingIn = 0;  // of them, those whose hello has come
  size_t callThreads = 0;
};

class ServiceServer {
 public:
  // Starts listening; the handler is borrowed until the server is destroyed.
  static Common::Error Start(const ServerOptions& options, ServiceHandler& handler,
                             std::unique_ptr<ServiceServer>& server);
  // Stops and waits for the handler's calls to return, however long they take.
  virtual ~ServiceServer() = default;

  // Stops: closes the listeners (removing the socket files), every peer and connection, cancels
  // every call, and waits at most `grace` for the calls and logins to end; pending calls are
  // abandoned (completing them later does nothing). False when some still run then: the handler
  // must then stay, and the destructor waits for them. The thread that started the server.
  virtual bool Stop(std::chrono::milliseconds grace) = 0;
  // The TCP port listened on; 0 without TCP.
  virtual uint16_t TcpPort() const = 0;
  // Ends every connection at once, as a service killed mid-call would (for tests).
  virtual void DropConnections() = 0;
  virtual ServerCounts Counts() = 0;
};

}  // namespace Parvel::Server
