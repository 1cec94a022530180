// Test support of the transport: a call body over plain bytes, a service handler with echo, slow
// and failing methods, a job handler that records what it is told, and test certificates.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "core/common/error.h"
#include "core/common/error_text.h"
#include "core/common/testing/scratch_dir.h"
#include "core/common/utf.h"
#include "platform/parvel/ipc_client_api.h"
#include "platform/parvel/request_codec.h"
#include "platform/parvel/server/service_server.h"
#include "platform/parvel/stream.h"

namespace ParvelTesting {

inline constexpr uint32_t kComponent = 271;
inline constexpr uint32_t kService = 46;

// The test handler's methods.
enum Method : uint32_t {
  kEcho = 1,         // replies with the packet
  kSlow = 2,         // waits until canceled (at most 10 s), then replies with the packet
  kFail = 3,         // fails with kTestFailure
  kDelayedEcho = 4,  // waits 20 ms, then echoes
  kLarge = 5,        // replies with as many bytes as the packet's decimal number says
  kStubborn = 6,     // waits the packet's decimal number of milliseconds whatever a cancel says
  kDeferred = 7,     // leaves the call pending; the test completes it (TestHandler::deferred),
                     // or, for the packet "now", the handler before it returns
};
inline constexpr unsigned kTestFailure = 0x7E0001;

// The text of `error` in UTF-8, for test messages.
inline std::string Text(const Common::Error& error) {
  return Common::Utf16ToUtf8(Common::GetErrorText(error));
}

// Polls `done` every 2 ms until it holds (true) or `limit` has passed (false).
template <class Done>
bool WaitUntil(Done done, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// A call whose packet is given; its reply goes to `reply` (shared, so that a test can see that a
// dropped reply never arrives).
class BytesCall : public Parvel::CallBody {
 public:
  BytesCall(uint32_t method, std::string packet, std::shared_ptr<std::string> reply)
      : method_(method), packet_(std::move(packet)), reply_(std::move(reply)) {}
  uint32_t GetComponentId() const override { return kComponent; }
  uint32_t GetMethodNumber() const override { return method_; }
  Common::Error Encode(std::string& bytes) override;
  Common::Error Decode(const uint8_t* data, size_t size) override;

 private:
  const uint32_t method_;
  const std::string packet_;
  const std::shared_ptr<std::string> reply_;
};

std::unique_ptr<Parvel::CallBody> MakeCall(uint32_t method, std::string packet,
                                           std::shared_ptr<std::string> reply = nullptr);

class TestHandler : public Parvel::Server::ServiceHandler {
 public:
  bool ServesService(uint32_t service) override { return service == kService; }
  bool GetComponentVersion(uint32_t component, uint32_t& version, uint32_t& second) override;
  Parvel::Server::CallResult HandleCall(const Parvel::Server::CallContext& call) override;

  std::atomic<int> calls{0};
  std::atomic<int> slowStarted{0};
  std::atomic<int> canceledSeen{0};
  std::atomic<int> running{0};      // calls in HandleCall now
  std::atomic<int> mostRunning{0};  // the most there ever were at once

  // The calls of kDeferred, in the order they came.
  struct Deferred {
    std::shared_ptr<Parvel::Server::Responder> responder;
    std::stop_token cancel;
    std::string packet;
  };
  std::mutex deferredMutex;  // guards deferred
  std::vector<Deferred> deferred;
  size_t DeferredCount() {
    std::lock_guard<std::mutex> lock(deferredMutex);
    return deferred.size();
  }
};

// Records a job handler's events; Wait blocks until OnFinished (bounded).
class RecordingHandler : public JobManagement::JobHandler {
 public:
  void OnSuccess() override;
  void OnFailure(const Common::Error& error) override;
  void OnFinished() override;
  // True when OnFinished came within `timeout`.
  bool WaitFinished(std::chrono::milliseconds timeout = std::chrono::seconds(10));

  std::mutex mutex;  // guards the fields below
  std::condition_variable changed;
  std::vector<std::string> events;  // "success", "failure", "finished"
  Common::Error failure;
  std::thread::id finishThread;
  // Called inside OnFinished before it is recorded (e.g. to release the pending call).
  std::function<void()> onFinished;
};

// Certificates for the TLS road, made with the openssl command; nothing of them is committed.
struct TestCertificates {
  std::string caFile;       // the CA that signed both server certificates
  std::string otherCaFile;  // a CA that signed nothing here
  std::string serverCert;   // for IP 127.0.0.1
  std::string serverKey;
  std::string otherHostCert;  // for DNS other.example only
  std::string otherHostKey;
  // Makes them in `directory`; false (with what failed in `why`) when openssl fails.
  static bool Make(const std::string& directory, TestCertificates& made, std::string& why);
};

// Starts a TLS service for `handler` on a loopback port of the kernel's choice, its certificates
// made in `scratch`, with the users "user0", "user1", ... of `passwords` (1,000 iterations each,
// so that logins are quick), and points this process's clients at its CA.
Common::Error StartTlsService(const Testing::ScratchDir& scratch,
                              const std::vector<std::string>& passwords,
                              Parvel::Server::ServiceHandler& handler,
                              std::unique_ptr<Parvel::Server::ServiceServer>& server);

// Starts `body` on `point` and attaches `handler`: the pending call lands in `call` (before the
// handler may be told of anything) and the error is that of the first step that failed.
Common::Error StartAttached(Binding::AccessPoint& point, std::unique_ptr<Parvel::CallBody>& body,
                            JobManagement::JobHandler& handler,
                            std::unique_ptr<Binding::PendingCall>& call);

// The access point of a local connection to `service` (socket directory from the environment).
Common::Error ConnectLocal(uint32_t service, std::unique_ptr<Binding::AccessPoint>& point);

// Binds on the TLS road to `host` ("address:port") as `user` with `password`, trusting the CA the
// environment names; the service browser lands in `browser`.
Common::Error BindTls(const std::string& host, const std::string& user, const std::string& password,
                      std::unique_ptr<Binding::ServiceBrowser>& browser);

// A raw stream socket connected to the local socket at `path`, owned by the caller; -1 when the
// path does not fit a socket address or the connect fails.
int ConnectUnix(const std::string& path);

// A raw TCP socket from the loopback address `source` (such as "127.0.0.2") to 127.0.0.1:`port`,
// owned by the caller; -1 when it cannot connect.
int ConnectTcpFrom(const std::string& source, uint16_t port);

// A TLS stream from `source` to the service on 127.0.0.1:`port`, trusting the CA the environment
// names, logged in as `user` with `password` asking for `service`; the login's error otherwise.
Common::Error LogInTlsFrom(const std::string& source, uint16_t port, uint32_t service,
                           const std::string& user, const std::string& password,
                           std::unique_ptr<Parvel::Stream>& stream);

// The descriptors of this process that are sockets.
std::vector<int> SocketDescriptors();

// The threads of this process now.
size_t ProcessThreads();

// A private socket directory that the environment names while the object lives, so that the
// clients of this process find the test's services there.
class PrivateSockets {
 public:
  explicit PrivateSockets(const std::string& prefix);
  ~PrivateSockets();
  PrivateSockets(const PrivateSockets&) = delete;
  PrivateSockets& operator=(const PrivateSockets&) = delete;
  const std::string& Dir() const { return sockets_; }
  // The socket of the test service kService.
  std::string ServicePath() const;

 private:
  Testing::ScratchDir scratch_;
  const std::string sockets_;
};

}  // namespace ParvelTesting
