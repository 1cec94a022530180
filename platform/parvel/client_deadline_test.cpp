// The client's bounds on a peer that stops answering: call deadlines and what they end, the end
// of a connection whose peer no longer reads, keepalive on the remote road, and completions that
// no worker thread can take.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "core/common/error_text.h"
#include "core/common/testing/scratch_dir.h"
#include "core/common/utf.h"
#include "platform/parvel/browsers.h"
#include "platform/parvel/client_connection.h"
#include "platform/parvel/frame.h"
#include "platform/parvel/ipc_client_api.h"
#include "platform/parvel/ipc_error.h"
#include "platform/parvel/request_codec.h"
#include "platform/parvel/server/service_server.h"
#include "platform/parvel/server/user_file.h"
#include "platform/parvel/settings.h"
#include "platform/parvel/testing/transport_test_support.h"
#include "platform/parvel/worker_pool.h"
#include "platform/wardel/security_api.h"

namespace {

using namespace ParvelTesting;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A call whose body names its own deadline.
class DeadlineCall : public BytesCall {
 public:
  DeadlineCall(uint32_t method, std::string packet, uint32_t deadlineMs)
      : BytesCall(method, std::move(packet), nullptr), deadlineMs_(deadlineMs) {}
  uint32_t GetDeadlineMs() const override { return deadlineMs_; }

 private:
  const uint32_t deadlineMs_;
};

std::unique_ptr<Parvel::CallBody> Bounded(uint32_t deadlineMs, std::string packet = "p") {
  return std::make_unique<DeadlineCall>(kEcho, std::move(packet), deadlineMs);
}

// A local service that logs one client in and then never answers. It reads what comes, or with
// `reads` false reads nothing more after the login. It lets go of the connection when the client
// closes it, when it is destroyed, or after 20 s, so that no test hangs on a client that does not
// give up.
class SilentPeer {
 public:
  SilentPeer(const std::string& path, bool reads) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 4) != 0) {
      return;
    }
    thread_ = std::thread([this, reads] { Serve(reads); });
  }
  ~SilentPeer() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
  }
  bool Listening() const { return thread_.joinable(); }
  // Bytes that arrived and were left unread.
  int Unread() const {
    int queued = 0;
    const int fd = accepted_.load();
    if (fd >= 0) ::ioctl(fd, FIONREAD, &queued);
    return queued;
  }

 private:
  bool Stopped(Clock::time_point until) const { return stop_.load() || Clock::now() > until; }

  void Serve(bool reads) {
    const auto until = Clock::now() + 20s;
    pollfd entry{listener_, POLLIN, 0};
    while (!Stopped(until) && ::poll(&entry, 1, 50) != 1) {
    }
    if (Stopped(until)) return;
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    timeval limit{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    Parvel::Frame hello;
    const auto read = [fd](void* buffer, size_t size) {
      auto* p = static_cast<char*>(buffer);
      while (size != 0) {
        const ssize_t n = ::recv(fd, p, size, 0);
        if (n <= 0) return false;
        p += n;
        size -= static_cast<size_t>(n);
      }
      return true;
    };
    if (Parvel::ReadFrame(read, Parvel::kDefaultMaxBody, hello).GetCode() == 0) {
      const std::string welcome =
          Parvel::EncodeFrame(Parvel::FrameType::kWelcome, 0, Parvel::EncodeU32(7));
      ::send(fd, welcome.data(), welcome.size(), MSG_NOSIGNAL);
    }
    accepted_.store(fd);
    char buffer[4096];
    while (!Stopped(until)) {
      pollfd watch{fd, static_cast<short>(reads ? POLLIN : 0), 0};
      if (::poll(&watch, 1, 50) != 1) continue;
      if (!reads) {
        if (watch.revents & (POLLHUP | POLLERR)) break;
        continue;
      }
      if (::recv(fd, buffer, sizeof buffer, 0) <= 0) break;
    }
    accepted_.store(-1);
    ::close(fd);
  }

  int listener_ = -1;
  std::atomic<int> accepted_{-1};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A call past its deadline ends, and with it the connection: every other call on it and every
// later one fail at once with the same clear error.
TEST(ClientDeadlineTest, ACallPastItsDeadlineGivesTheConnectionUp) {
  const struct {
    const char* name;
    uint32_t bodyDeadlineMs;  // 0: the library's default
    uint32_t waitTimeoutMs;   // 0: until the call's deadline
    bool attached;
  } cases[] = {
      {"the call's own deadline, waited for", 300, 0, false},
      {"the wait's timeout", 0, 300, false},
      {"the call's own deadline, attached", 300, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PrivateSockets sockets("parvel_deadline_test");
    SilentPeer peer(sockets.ServicePath(), true);
    ASSERT_TRUE(peer.Listening());
    std::unique_ptr<Binding::AccessPoint> point;
    ASSERT_EQ(ConnectLocal(kService, point).GetCode(), 0u);

    // A call with the default deadline, which the expiry of the other ends as well.
    auto waiting = MakeCall(kEcho, "bystander");
    RecordingHandler bystander;
    std::unique_ptr<Binding::PendingCall> bystanderCall;
    ASSERT_EQ(StartAttached(*point, waiting, bystander, bystanderCall).GetCode(), 0u);

    const auto start = Clock::now();
    auto body = Bounded(c.bodyDeadlineMs);
    Common::Error result;
    if (c.attached) {
      RecordingHandler handler;
      std::unique_ptr<Binding::PendingCall> call;
      ASSERT_EQ(StartAttached(*point, body, handler, call).GetCode(), 0u);
      ASSERT_TRUE(handler.WaitFinished(10s));
      std::lock_guard<std::mutex> lock(handler.mutex);
      EXPECT_EQ(handler.events, (std::vector<std::string>{"failure", "finished"}));
      result = handler.failure;
    } else {
      Binding::PendingCall* call = nullptr;
      ASSERT_EQ(Parvel::ExecuteCall(*point, body, &call).GetCode(), 0u);
      std::unique_ptr<Binding::PendingCall> owned(call);
      result = owned->Wait(c.waitTimeoutMs);
    }
    const auto took = Clock::now() - start;
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 5s);
    EXPECT_EQ(result.GetCode(), Parvel::kErrorConnectionLost);
    EXPECT_NE(Text(result).find("did not respond within 300 milliseconds"), std::string::npos)
        << Text(result);

    ASSERT_TRUE(bystander.WaitFinished(2s));
    {
      std::lock_guard<std::mutex> lock(bystander.mutex);
      EXPECT_EQ(bystander.failure.GetCode(), Parvel::kErrorConnectionLost);
      EXPECT_EQ(Text(bystander.failure), Text(result));
    }
    auto later = MakeCall(kEcho, "later");
    Binding::PendingCall* none = nullptr;
    EXPECT_EQ(Parvel::ExecuteCall(*point, later, &none).GetCode(), Parvel::kErrorConnectionLost);
    EXPECT_EQ(none, nullptr);
  }
}

// A call that ends in time leaves nothing armed behind: the connection goes on long after the
// call's deadline would have passed.
TEST(ClientDeadlineTest, ACallThatEndsInTimeLeavesTheConnectionAlone) {
  PrivateSockets sockets("parvel_deadline_test");
  TestHandler handler;
  Parvel::Server::ServerOptions options;
  options.socketDirectory = sockets.Dir();
  options.localServices = {kService};
  std::unique_ptr<Parvel::Server::ServiceServer> server;
  ASSERT_EQ(Parvel::Server::ServiceServer::Start(options, handler, server).GetCode(), 0u);
  std::unique_ptr<Binding::AccessPoint> point;
  ASSERT_EQ(ConnectLocal(kService, point).GetCode(), 0u);
  for (int i = 0; i < 20; ++i) {
    auto body = Bounded(100);
    Binding::PendingCall* call = nullptr;
    ASSERT_EQ(Parvel::ExecuteCall(*point, body, &call).GetCode(), 0u);
    std::unique_ptr<Binding::PendingCall> owned(call);
    ASSERT_EQ(owned->Wait(0).GetCode(), 0u);
  }
  std::this_thread::sleep_for(300ms);  // past every deadline of the calls above
  auto body = MakeCall(kEcho, "still there");
  Binding::PendingCall* call = nullptr;
  ASSERT_EQ(Parvel::ExecuteCall(*point, body, &call).GetCode(), 0u);
  std::unique_ptr<Binding::PendingCall> owned(call);
  EXPECT_EQ(owned->Wait(0).GetCode(), 0u);
}

// The peer stops reading while a large call is being written: a cancel frame that cannot leave
// gives the connection up within its bound, and the blocked writer ends with it. (The goodbye
// of a connection's end is bounded the same way.)
TEST(ClientDeadlineTest, AFrameThatThePeerNeverTakesGivesTheConnectionUp) {
  PrivateSockets sockets("parvel_deadline_test");
  auto peer = std::make_unique<SilentPeer>(sockets.ServicePath(), false);
  ASSERT_TRUE(peer->Listening());
  std::unique_ptr<Binding::AccessPoint> point;
  ASSERT_EQ(ConnectLocal(kService, point).GetCode(), 0u);
  auto small = MakeCall(kEcho, "to be canceled");
  Binding::PendingCall* made = nullptr;
  ASSERT_EQ(Parvel::ExecuteCall(*point, small, &made).GetCode(), 0u);
  std::unique_ptr<Binding::PendingCall> canceled(made);

  Binding::AccessPoint* raw = point.get();
  std::promise<Common::Error> writerResult;
  std::thread writer([raw, &writerResult] {
    auto body = Bounded(60000, std::string(8u << 20, 'w'));
    Binding::PendingCall* call = nullptr;
    Common::Error error = Parvel::ExecuteCall(*raw, body, &call);
    std::unique_ptr<Binding::PendingCall> owned(call);
    if (error.GetCode() == 0) error = owned->Wait(0);
    writerResult.set_value(error);
  });
  // The write has started once bytes wait unread at the peer; then it soon fills every buffer.
  for (int i = 0; i < 500 && peer->Unread() <= 100; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_GT(peer->Unread(), 100);
  std::this_thread::sleep_for(200ms);

  const auto start = Clock::now();
  std::future<void> cancel = std::async(std::launch::async, [&canceled] { canceled->Cancel(); });
  const bool inTime = cancel.wait_for(15s) == std::future_status::ready;
  const auto took = Clock::now() - start;
  peer.reset();  // frees a client that did not give up by itself
  cancel.wait();
  writer.join();
  EXPECT_TRUE(inTime);
  EXPECT_LT(took, 10s);
  const Common::Error written = writerResult.get_future().get();
  EXPECT_EQ(written.GetCode(), Parvel::kErrorConnectionLost);
  EXPECT_NE(Text(written).find("did not respond within 5000 milliseconds"), std::string::npos)
      << Text(written);
  EXPECT_EQ(canceled->Wait(0).GetCode(), Parvel::kErrorCanceled);
  const auto ending = Clock::now();
  point.reset();
  EXPECT_LT(Clock::now() - ending, 2s);
}

// The remote road's TCP connection is made with keepalive and a user timeout.
TEST(ClientDeadlineTest, RemoteConnectionsUseKeepAlive) {
  Testing::ScratchDir scratch("parvel_keepalive_test");
  TestCertificates certificates;
  std::string why;
  ASSERT_TRUE(TestCertificates::Make(scratch.Root(), certificates, why)) << why;
  TestHandler handler;
  Parvel::Server::ServerOptions options;
  options.tcpPort = 0;
  options.certificateFile = certificates.serverCert;
  options.keyFile = certificates.serverKey;
  options.userFile =
      scratch.Write("users", Parvel::Server::UserFile::MakeLine("reader", "pw", 1000) + "\n");
  std::unique_ptr<Parvel::Server::ServiceServer> server;
  ASSERT_EQ(Parvel::Server::ServiceServer::Start(options, handler, server).GetCode(), 0u);
  setenv(Wardel::kCaFileVariable, certificates.caFile.c_str(), 1);
  ASSERT_EQ(Security_Initialize(0, 0, 0), 0);
  std::unique_ptr<Binding::ServiceBrowser> browser;
  const std::string host = "127.0.0.1:" + std::to_string(server->TcpPort());
  ASSERT_EQ(BindTls(host, "reader", "pw", browser).GetCode(), 0u);
  Binding::AccessPoint* made = nullptr;
  const uint8_t zeros[16] = {};
  ASSERT_EQ(browser->Connect(kService, 0, &made, zeros).GetCode(), 0u);
  std::unique_ptr<Binding::AccessPoint> point(made);
  unsetenv(Wardel::kCaFileVariable);

  // The client's sockets are those of this process whose peer is the service's port.
  int checked = 0;
  DIR* fds = ::opendir("/proc/self/fd");
  ASSERT_NE(fds, nullptr);
  for (dirent* entry = ::readdir(fds); entry; entry = ::readdir(fds)) {
    const int fd = std::atoi(entry->d_name);
    sockaddr_in peerAddress{};
    socklen_t length = sizeof peerAddress;
    if (entry->d_name[0] == '.' ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&peerAddress), &length) != 0 ||
        peerAddress.sin_family != AF_INET ||
        ntohs(peerAddress.sin_port) != static_cast<uint16_t>(server->TcpPort())) {
      continue;
    }
    const auto option = [fd](int level, int name) {
      unsigned int value = 0;
      socklen_t size = sizeof value;
      return ::getsockopt(fd, level, name, &value, &size) == 0 ? value : ~0u;
    };
    EXPECT_EQ(option(SOL_SOCKET, SO_KEEPALIVE), 1u);
    EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPIDLE), static_cast<unsigned>(Parvel::kKeepAliveIdleS));
    EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPINTVL),
              static_cast<unsigned>(Parvel::kKeepAliveIntervalS));
    EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPCNT), static_cast<unsigned>(Parvel::kKeepAliveProbes));
    EXPECT_EQ(option(IPPROTO_TCP, TCP_USER_TIMEOUT), Parvel::kUserTimeoutMs);
    ++checked;
  }
  ::closedir(fds);
  EXPECT_GE(checked, 1);
  EXPECT_LE(Parvel::kKeepAliveIdleS + Parvel::kKeepAliveIntervalS * Parvel::kKeepAliveProbes, 60);
}

void NoThreads(std::function<void()>) {
  throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
}

// No worker thread can be started: every way a call ends still reaches its handler, on the
// thread that ended it.
TEST(ClientDeadlineTest, ACompletionThatNoWorkerTakesIsDeliveredAnyway) {
  PrivateSockets sockets("parvel_deadline_test");
  TestHandler service;
  Parvel::Server::ServerOptions options;
  options.socketDirectory = sockets.Dir();
  options.localServices = {kService};
  std::unique_ptr<Parvel::Server::ServiceServer> server;
  ASSERT_EQ(Parvel::Server::ServiceServer::Start(options, service, server).GetCode(), 0u);
  // The connection that is lost goes to a peer of its own, which simply goes away.
  PrivateSockets elsewhere("parvel_deadline_test");
  Parvel::WorkerPool refusing(Parvel::WorkerPool::kMaxWorkers, NoThreads);

  enum class End { kReply, kCancel, kAttachAfterTheEnd, kLostConnection };
  // Where the handler hears of the end: on the thread that ended the call, which for a reply is
  // the reader's or, when the reply came before Attach, this one.
  enum class Where { kEither, kHere, kElsewhere };
  const struct {
    const char* name;
    End end;
    uint32_t method;
    std::vector<std::string> events;
    unsigned failure;
    Where where;
  } cases[] = {
      {"reply", End::kReply, kEcho, {"success", "finished"}, 0, Where::kEither},
      {"cancel",
       End::kCancel,
       kSlow,
       {"failure", "finished"},
       Parvel::kErrorCanceled,
       Where::kHere},
      {"attach after the end",
       End::kAttachAfterTheEnd,
       kEcho,
       {"success", "finished"},
       0,
       Where::kHere},
      {"lost connection",
       End::kLostConnection,
       kEcho,
       {"failure", "finished"},
       Parvel::kErrorConnectionLost,
       Where::kElsewhere},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<SilentPeer> peer;
    if (c.end == End::kLostConnection) {
      setenv(Parvel::kSocketDirVariable, elsewhere.Dir().c_str(), 1);
      peer = std::make_unique<SilentPeer>(elsewhere.ServicePath(), true);
    } else {
      setenv(Parvel::kSocketDirVariable, sockets.Dir().c_str(), 1);
    }
    std::unique_ptr<Parvel::Stream> stream;
    ASSERT_EQ(Parvel::ConnectLocalService(kService, stream).GetCode(), 0u);
    std::unique_ptr<Parvel::ClientAccessPoint> point =
        Parvel::ClientAccessPoint::Start(std::move(stream), Parvel::kDefaultMaxBody, &refusing);
    auto body = MakeCall(c.method, "x");
    RecordingHandler handler;
    Binding::PendingCall* made = nullptr;
    ASSERT_EQ(Parvel::ExecuteCall(*point, body, &made).GetCode(), 0u);
    std::unique_ptr<Binding::PendingCall> call(made);
    if (c.end == End::kAttachAfterTheEnd) {
      ASSERT_EQ(call->Wait(0).GetCode(), 0u);
      ASSERT_EQ(call->Attach(&handler).GetCode(), 0u);
    } else {
      ASSERT_EQ(call->Attach(&handler).GetCode(), 0u);
    }
    if (c.method == kSlow) {
      for (int i = 0; i < 500 && service.slowStarted.load() == 0; ++i) {
        std::this_thread::sleep_for(2ms);
      }
    }
    if (c.end == End::kCancel) call->Cancel();
    if (c.end == End::kLostConnection) peer.reset();
    ASSERT_TRUE(handler.WaitFinished(5s));
    std::lock_guard<std::mutex> lock(handler.mutex);
    EXPECT_EQ(handler.events, c.events);
    EXPECT_EQ(handler.failure.GetCode(), c.failure);
    if (c.where != Where::kEither) {
      EXPECT_EQ(handler.finishThread == std::this_thread::get_id(), c.where == Where::kHere);
    }
    service.slowStarted.store(0);
  }
}

}  // namespace
