// The service's bounds under many peers and hostile ones: the budget of peers that have not logged
// in, logins that take turns by address, the connection cap, the calls and bytes a connection may
// have unfinished, the threads that run calls, the send deadline and a stop that waits a bounded
// time.
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/common/error_text.h"
#include "core/common/testing/scratch_dir.h"
#include "core/common/utf.h"
#include "platform/parvel/frame.h"
#include "platform/parvel/ipc_client_api.h"
#include "platform/parvel/ipc_error.h"
#include "platform/parvel/request_codec.h"
#include "platform/parvel/server/service_server.h"
#include "platform/parvel/server/user_file.h"
#include "platform/parvel/settings.h"
#include "platform/parvel/stream.h"
#include "platform/parvel/testing/transport_test_support.h"
#include "platform/wardel/security_api.h"

namespace {

using namespace ParvelTesting;
using Clock = std::chrono::steady_clock;

constexpr char kUser[] = "reader";
constexpr char kPassword[] = "s3cret-Pa55";
// A user whose login takes a good part of a second: logins of it pile up.
constexpr char kSlowUser[] = "patient";
constexpr uint32_t kSlowIterations = 1000000;
// One whose login takes a tenth of that.
constexpr char kDearUser[] = "dear";
constexpr uint32_t kDearIterations = 250000;

// True once the service has closed `fd` (readable: its busy answer, the end, or both).
bool ClosedByTheService(int fd) {
  pollfd entry{fd, POLLIN, 0};
  return ::poll(&entry, 1, 0) == 1;
}

class ServiceLimitsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    scratch_ = new Testing::ScratchDir("parvel_limits_test");
    std::string why;
    made_ = TestCertificates::Make(scratch_->Root(), certificates_, why);
    if (!made_) std::fprintf(stderr, "openssl failed: %s\n", why.c_str());
    using Parvel::Server::UserFile;
    userFile_ = scratch_->Write(
        "users", UserFile::MakeLine(kUser, kPassword, 1000) + "\n" +
                     UserFile::MakeLine(kSlowUser, kPassword, kSlowIterations) + "\n" +
                     UserFile::MakeLine(kDearUser, kPassword, kDearIterations) + "\n");
    ::chmod(userFile_.c_str(), 0600);
  }
  static void TearDownTestSuite() {
    delete scratch_;
    scratch_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(made_);
    setenv(Parvel::kSocketDirVariable, sockets_.c_str(), 1);
    setenv(Wardel::kCaFileVariable, certificates_.caFile.c_str(), 1);
    ASSERT_EQ(Security_Initialize(0, 0, 0), 0);
  }
  void TearDown() override {
    server_.reset();
    unsetenv(Parvel::kSocketDirVariable);
    unsetenv(Wardel::kCaFileVariable);
  }

  // Serves on the local socket and on a TLS port of the kernel's choice under `options`.
  void Serve(Parvel::Server::ServerOptions options) {
    options.socketDirectory = sockets_;
    options.localServices = {kService};
    options.tcpPort = 0;
    options.certificateFile = certificates_.serverCert;
    options.keyFile = certificates_.serverKey;
    options.userFile = userFile_;
    const Common::Error started = Parvel::Server::ServiceServer::Start(options, handler_, server_);
    ASSERT_EQ(started.GetCode(), 0u) << Text(started);
  }

  uint16_t Port() const { return server_->TcpPort(); }

  Common::Error Bind(const std::string& user) {
    std::unique_ptr<Binding::ServiceBrowser> browser;
    return BindTls("127.0.0.1:" + std::to_string(Port()), user, kPassword, browser);
  }

  // Sends a call without waiting for it.
  static std::unique_ptr<Binding::PendingCall> Send(Binding::AccessPoint& point, uint32_t method,
                                                    const std::string& packet) {
    auto body = MakeCall(method, packet);
    Binding::PendingCall* call = nullptr;
    if (Parvel::ExecuteCall(point, body, &call).GetCode() != 0) return nullptr;
    return std::unique_ptr<Binding::PendingCall>(call);
  }

  static Common::Error Call(Binding::AccessPoint& point, uint32_t method,
                            const std::string& packet) {
    std::unique_ptr<Binding::PendingCall> call = Send(point, method, packet);
    if (!call) return Common::Error(1, u"not sent", {});
    return call->Wait(0);
  }

  static Testing::ScratchDir* scratch_;
  static TestCertificates certificates_;
  static bool made_;
  static std::string userFile_;
  Testing::ScratchDir dir_{"parvel_limits_case"};
  const std::string sockets_ = dir_.Path("sockets");
  TestHandler handler_;
  std::unique_ptr<Parvel::Server::ServiceServer> server_;
};

Testing::ScratchDir* ServiceLimitsTest::scratch_ = nullptr;
TestCertificates ServiceLimitsTest::certificates_;
bool ServiceLimitsTest::made_ = false;
std::string ServiceLimitsTest::userFile_;

// Peers that never log in fill the budget of their kind only: a prompt login still comes in and
// the oldest idle peer makes room, told that the service is busy; of one address only a few that
// have been waiting longer than a prompt login stay, those of another address are not touched.
TEST_F(ServiceLimitsTest, IdlePeersMakeRoomForAPromptLoginAndFewSlowOnesStayPerAddress) {
  Parvel::Server::ServerOptions options;
  options.maxPendingLogins = 8;
  options.maxSlowLoginsPerAddress = 2;
  options.promptLoginMs = 300;
  Serve(options);
  std::vector<int> crowd;  // from 127.0.0.1, oldest first
  for (int i = 0; i < 6; ++i) {
    crowd.push_back(ConnectTcpFrom("127.0.0.1", Port()));
    ASSERT_GE(crowd.back(), 0);
  }
  std::vector<int> others;  // from 127.0.0.2
  for (int i = 0; i < 2; ++i) {
    others.push_back(ConnectTcpFrom("127.0.0.2", Port()));
    ASSERT_GE(others.back(), 0);
  }
  ASSERT_TRUE(WaitUntil([&] { return server_->Counts().pendingLogins == 8; }));

  const Common::Error bound = Bind(kUser);
  ASSERT_EQ(bound.GetCode(), 0u) << Text(bound);
  // The oldest of all went, told in a frame of ours before any TLS.
  ASSERT_TRUE(WaitUntil([&] { return ClosedByTheService(crowd[0]); }));
  char answer[4] = {};
  EXPECT_EQ(::recv(crowd[0], answer, sizeof answer, MSG_WAITALL), 4);
  EXPECT_EQ(std::string(answer, 4), "PRVL");

  // Once slower than a prompt login, only two of the crowd stay: the youngest.
  ASSERT_TRUE(WaitUntil([&] {
    return ClosedByTheService(crowd[1]) && ClosedByTheService(crowd[2]) &&
           ClosedByTheService(crowd[3]);
  }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(ClosedByTheService(crowd[4]));
  EXPECT_FALSE(ClosedByTheService(crowd[5]));
  for (int fd : others) EXPECT_FALSE(ClosedByTheService(fd));
  EXPECT_EQ(server_->Counts().pendingLogins, 4u);
  for (int fd : crowd) ::close(fd);
  for (int fd : others) ::close(fd);
}

// When every place of the budget is taken by logins under way, a new peer is refused, and its
// client says that the service is busy, not that TLS failed. The logins under way still end well.
TEST_F(ServiceLimitsTest, WhenEveryPendingPeerIsLoggingInANewOneIsToldTheServiceIsBusy) {
  Parvel::Server::ServerOptions options;
  options.maxPendingLogins = 2;
  options.loginThreads = 1;
  Serve(options);
  std::vector<std::future<Common::Error>> patient;
  for (int i = 0; i < 2; ++i) {
    patient.push_back(std::async(std::launch::async, [this] { return Bind(kSlowUser); }));
  }
  // Both hellos have come; the first key derivation takes a good part of a second.
  ASSERT_TRUE(WaitUntil([&] { return server_->Counts().loggingIn == 2; }));
  const Common::Error refused = Bind(kUser);
  EXPECT_EQ(refused.GetCode(), Parvel::kErrorServiceBusy);
  EXPECT_NE(Text(refused).find("The service at 127.0.0.1 is busy and did not take the connection"),
            std::string::npos)
      << Text(refused);
  for (auto& login : patient) {
    const Common::Error result = login.get();
    EXPECT_EQ(result.GetCode(), 0u) << Text(result);
  }
  EXPECT_EQ(Bind(kUser).GetCode(), 0u);
}

// Logins are derived on the login threads in turns by address: a flood of logins from one address
// delays a login from another by about one derivation, not by the whole flood.
TEST_F(ServiceLimitsTest, LoginsOfOneAddressTakeTurnsWithAnother) {
  Parvel::Server::ServerOptions options;
  options.loginThreads = 1;
  Serve(options);
  constexpr int kFlood = 6;
  std::atomic<int> floodDone{0};
  std::vector<std::thread> flood;
  for (int i = 0; i < kFlood; ++i) {
    flood.emplace_back([&] {
      std::unique_ptr<Parvel::Stream> stream;
      if (LogInTlsFrom("127.0.0.2", Port(), kService, kDearUser, kPassword, stream).GetCode() ==
          0) {
        floodDone.fetch_add(1);
      }
    });
  }
  ASSERT_TRUE(WaitUntil([&] { return server_->Counts().loggingIn == kFlood; }));
  std::unique_ptr<Parvel::Stream> stream;
  const Common::Error mine =
      LogInTlsFrom("127.0.0.3", Port(), kService, kDearUser, kPassword, stream);
  const int floodBefore = floodDone.load();
  for (std::thread& thread : flood) thread.join();
  EXPECT_EQ(mine.GetCode(), 0u) << Text(mine);
  EXPECT_LE(floodBefore, 3);
  EXPECT_EQ(floodDone.load(), kFlood);
}

// At the connection cap a new client is told so clearly on either road, and gets in again once a
// place is free.
TEST_F(ServiceLimitsTest, TheConnectionCapRefusesClearlyOnBothRoads) {
  Parvel::Server::ServerOptions options;
  options.maxConnections = 2;
  Serve(options);
  std::unique_ptr<Binding::AccessPoint> first, second;
  ASSERT_EQ(ConnectLocal(kService, first).GetCode(), 0u);
  ASSERT_EQ(ConnectLocal(kService, second).GetCode(), 0u);
  std::unique_ptr<Binding::AccessPoint> third;
  const Common::Error local = ConnectLocal(kService, third);
  const Common::Error remote = Bind(kUser);
  for (const Common::Error& refused : {local, remote}) {
    EXPECT_EQ(refused.GetCode(), Parvel::kErrorServiceBusy);
    EXPECT_NE(Text(refused).find("it already serves 2 connections"), std::string::npos)
        << Text(refused);
  }
  first.reset();
  EXPECT_TRUE(WaitUntil([&] { return ConnectLocal(kService, third).GetCode() == 0; }));
  EXPECT_EQ(Call(*third, kEcho, "in").GetCode(), 0u);
}

// A connection may have only so many calls, and so many bytes of them, unfinished: beyond either
// a call is answered busy, saying which, and room comes back as its calls end.
TEST_F(ServiceLimitsTest, CallsBeyondTheCountOrTheBytesAreBusyUntilRoomComesBack) {
  Parvel::Server::ServerOptions options;
  options.maxCallsPerConnection = 3;
  options.maxCallBytesPerConnection = 1u << 20;
  Serve(options);
  struct Case {
    const char* name;
    int held;
    std::string heldPacket, nextPacket;
    const char* says;
  };
  const Case cases[] = {
      {"count", 3, "p", "p", "it is busy or stopping"},
      {"bytes", 2, std::string(400u << 10, 'b'), std::string(400u << 10, 'c'),
       "would hold more than 1048576 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    handler_.slowStarted.store(0);
    std::unique_ptr<Binding::AccessPoint> point;
    ASSERT_EQ(ConnectLocal(kService, point).GetCode(), 0u);
    std::vector<std::unique_ptr<Binding::PendingCall>> held;
    for (int i = 0; i < c.held; ++i) {
      held.push_back(Send(*point, kSlow, c.heldPacket));
      ASSERT_NE(held.back(), nullptr);
    }
    ASSERT_TRUE(WaitUntil([&] { return handler_.slowStarted.load() == c.held; }));
    const Common::Error refused = Call(*point, kEcho, c.nextPacket);
    EXPECT_EQ(refused.GetCode(), Parvel::kErrorServiceBusy);
    EXPECT_NE(Text(refused).find(c.says), std::string::npos) << Text(refused);
    held.clear();  // canceled: their room comes back as they end
    EXPECT_TRUE(WaitUntil([&] { return Call(*point, kEcho, c.nextPacket).GetCode() == 0; }));
  }
}

// The threads that run calls are bounded for the whole service and given back when idle; a
// connection with many calls queued has only its share of them running, and another connection's
// call is served in its turn, long before the crowd's calls are done.
TEST_F(ServiceLimitsTest, CallThreadsAreBoundedAndConnectionsTakeTurns) {
  Parvel::Server::ServerOptions options;
  options.maxCallThreads = 4;
  options.maxRunningCallsPerConnection = 3;
  Serve(options);
  std::unique_ptr<Binding::AccessPoint> crowd, other;
  ASSERT_EQ(ConnectLocal(kService, crowd).GetCode(), 0u);
  ASSERT_EQ(ConnectLocal(kService, other).GetCode(), 0u);
  std::atomic<bool> sampling{true};
  std::atomic<size_t> mostThreads{0};
  std::thread sampler([&] {
    for (int i = 0; i < 20000 && sampling.load(); ++i) {
      mostThreads.store(std::max(mostThreads.load(), server_->Counts().callThreads));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::vector<std::unique_ptr<Binding::PendingCall>> calls;
  for (int i = 0; i < 150; ++i) {
    calls.push_back(Send(*crowd, kDelayedEcho, "crowd"));
    ASSERT_NE(calls.back(), nullptr);
  }
  ASSERT_TRUE(WaitUntil([&] { return handler_.calls.load() > 0; }));
  const int crowdMost = handler_.mostRunning.load();
  const auto start = Clock::now();
  EXPECT_EQ(Call(*other, kEcho, "mine").GetCode(), 0u);
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(500));
  EXPECT_LT(handler_.calls.load(), 100);  // the crowd's calls take 150 x 20 ms / 3
  for (auto& call : calls) EXPECT_EQ(call->Wait(0).GetCode(), 0u);
  sampling.store(false);
  sampler.join();
  EXPECT_LE(crowdMost, 3);
  EXPECT_LE(handler_.mostRunning.load(), 4);
  EXPECT_LE(mostThreads.load(), 4u);
  // Idle threads end a few seconds after the burst.
  EXPECT_TRUE(
      WaitUntil([&] { return server_->Counts().callThreads == 0; }, std::chrono::seconds(10)));
}

// A client that stops reading its replies loses its connection once a send has waited past the
// deadline: its calls end, the others are served meanwhile and the service stops at once.
TEST_F(ServiceLimitsTest, AClientThatStopsReadingLosesItsConnectionAfterTheSendDeadline) {
  Parvel::Server::ServerOptions options;
  options.sendTimeoutMs = 300;
  Serve(options);
  std::unique_ptr<Binding::AccessPoint> bystander;
  ASSERT_EQ(ConnectLocal(kService, bystander).GetCode(), 0u);
  const int fd = ConnectUnix(sockets_ + "/service-" + std::to_string(kService));
  ASSERT_GE(fd, 0);
  std::string bytes =
      Parvel::EncodeFrame(Parvel::FrameType::kHello, 0, Parvel::EncodeHello({kService, "", ""}));
  for (uint32_t id = 1; id <= 20; ++id) {
    bytes += Parvel::EncodeFrame(Parvel::FrameType::kCall, id,
                                 Parvel::EncodeCallHeader({kComponent, kLarge}) + "2000000");
  }
  ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(bytes.size()));
  ASSERT_TRUE(WaitUntil([&] { return handler_.calls.load() >= 2; }));
  EXPECT_EQ(Call(*bystander, kEcho, "meanwhile").GetCode(), 0u);
  EXPECT_TRUE(WaitUntil([&] { return server_->Counts().connections == 1; }));
  const auto start = Clock::now();
  EXPECT_TRUE(server_->Stop(std::chrono::seconds(5)));
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(1));
  ::close(fd);
}

// A stop cancels every call at once and waits for them only as long as it was given: a call that
// heeds the cancel ends within it, one that does not leaves the stop to say so, and the socket is
// gone either way.
TEST_F(ServiceLimitsTest, AStopCancelsEveryCallAndWaitsOnlyItsGrace) {
  struct Case {
    const char* name;
    uint32_t method;
    std::string packet;
    bool ends;
  };
  const Case cases[] = {
      {"heeds the cancel", kSlow, "p", true},
      {"does not", kStubborn, "1500", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Serve({});
    std::unique_ptr<Binding::AccessPoint> point;
    ASSERT_EQ(ConnectLocal(kService, point).GetCode(), 0u);
    std::unique_ptr<Binding::PendingCall> call = Send(*point, c.method, c.packet);
    ASSERT_TRUE(WaitUntil([&] { return handler_.running.load() == 1; }));
    const auto start = Clock::now();
    EXPECT_EQ(server_->Stop(std::chrono::milliseconds(300)), c.ends);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(1));
    struct stat info {};
    EXPECT_NE(::lstat((sockets_ + "/service-" + std::to_string(kService)).c_str(), &info), 0);
    EXPECT_EQ(call->Wait(0).GetCode(), Parvel::kErrorConnectionLost);
    server_.reset();  // waits for the stubborn one
    EXPECT_EQ(handler_.running.load(), 0);
  }
}

}  // namespace
