// The service side of the transport: listens on local sockets and on TLS over TCP, checks each
// client's login, and hands calls to a handler on threads of their own.
//
//   class Echo : public Parvel::Server::ServiceHandler { ... };
//   Parvel::Server::ServerOptions options;
//   options.socketDirectory = dir;
//   options.localServices = {46};
//   std::unique_ptr<Parvel::Server::ServiceServer> server;
//   Common::Error error = Parvel::Server::ServiceServer::Start(options, echo, server);
//   ...
//   server.reset();  // stops: closes every connection and waits for the handler's calls
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/error.h"
#include "platform/parvel/frame.h"

namespace Parvel::Server {

// One call as the handler sees it. Borrowed for the length of HandleCall.
struct CallContext {
  uint32_t connectionId = 0;
  std::string user;  // empty on the local road
  uint32_t component = 0;
  uint32_t method = 0;
  std::string_view packet;
  // Turns true when the client cancels the call or the connection ends; a long wait should watch
  // it and return soon after.
  const std::atomic<bool>* canceled = nullptr;
};

struct CallResult {
  Common::Error result;  // success, or the call's failure
  std::string packet;    // the reply packet (only sent for a success)
};

// What a service does. Called from several threads at once.
class ServiceHandler {
 public:
  virtual ~ServiceHandler() = default;
  // Whether a client may ask for `service` (the id it connects as) on the TCP road.
  virtual bool ServesService(uint32_t service) = 0;
  // The version of `component`; false when the service has no such component.
  virtual bool GetComponentVersion(uint32_t component, uint32_t& version, uint32_t& second) = 0;
  // One call; may block (a long poll). Its result is sent unless the call was canceled.
  virtual CallResult HandleCall(const CallContext& call) = 0;
  // The connection has ended and none of its calls runs any more.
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
  size_t maxConnections = 64;
  size_t maxCallsPerConnection = 256;
};

class ServiceServer {
 public:
  // Starts listening; the handler is borrowed until the server is destroyed.
  static Common::Error Start(const ServerOptions& options, ServiceHandler& handler,
                             std::unique_ptr<ServiceServer>& server);
  // Stops: closes the listeners and every connection, waits for the handler's calls to return
  // and removes the socket files.
  virtual ~ServiceServer() = default;

  // The TCP port listened on; 0 without TCP.
  virtual uint16_t TcpPort() const = 0;
  // Ends every connection at once, as a service killed mid-call would (for tests).
  virtual void DropConnections() = 0;
};

}  // namespace Parvel::Server
