// The transport end to end on the local road: calls, completions and their threads, cancel,
// concurrency, version queries and the failures of the connection.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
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
#include "platform/parvel/settings.h"
#include "platform/parvel/testing/transport_test_support.h"

namespace {

using namespace ParvelTesting;
using Clock = std::chrono::steady_clock;

// Waits until the service's `counter` has moved, for at most about a second.
void WaitWhileZero(const std::atomic<int>& counter) {
  for (int i = 0; i < 500 && counter.load() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

class LocalRoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv(Parvel::kSocketDirVariable, sockets_.c_str(), 1);
    Parvel::Server::ServerOptions options;
    options.socketDirectory = sockets_;
    options.localServices = {kService};
    ASSERT_EQ(Parvel::Server::ServiceServer::Start(options, handler_, server_).GetCode(), 0u);
    ASSERT_EQ(ConnectLocal(kService, point_).GetCode(), 0u);
  }
  void TearDown() override {
    point_.reset();
    server_.reset();
    unsetenv(Parvel::kSocketDirVariable);
  }

  // Sends a call and waits for it; the reply lands in `reply`.
  Common::Error Call(uint32_t method, const std::string& packet, std::string* reply = nullptr) {
    auto out = std::make_shared<std::string>();
    auto body = MakeCall(method, packet, out);
    Binding::PendingCall* call = nullptr;
    Common::Error error = Parvel::ExecuteCall(*point_, body, &call);
    if (error.GetCode() != 0) return error;
    std::unique_ptr<Binding::PendingCall> owned(call);
    error = owned->Wait(0);
    if (reply) *reply = *out;
    return error;
  }

  Testing::ScratchDir dir_{"parvel_transport_test"};
  const std::string sockets_ = dir_.Path("sockets");
  TestHandler handler_;
  std::unique_ptr<Parvel::Server::ServiceServer> server_;
  std::unique_ptr<Binding::AccessPoint> point_;
};

TEST_F(LocalRoadTest, CallsReplyVersionsAnswerAndConnectionsDiffer) {
  std::string reply;
  EXPECT_EQ(Call(kEcho, "hello", &reply).GetCode(), 0u);
  EXPECT_EQ(reply, "hello");
  EXPECT_EQ(Call(kEcho, "", &reply).GetCode(), 0u);
  EXPECT_EQ(reply, "");

  // A failed call carries the service's error, and its reply is not read.
  reply = "untouched";
  const Common::Error failed = Call(kFail, "x", &reply);
  EXPECT_EQ(failed.GetCode(), kTestFailure);
  EXPECT_EQ(reply, "");  // the shared out-string was never written by Decode

  uint32_t version = 0, second = 0;
  EXPECT_EQ(point_->GetComponentVersion(kComponent, &version, &second).GetCode(), 0u);
  EXPECT_EQ(version, 2u);
  EXPECT_EQ(second, 9u);
  EXPECT_EQ(point_->GetComponentVersion(274, &version, &second).GetCode(),
            Parvel::kErrorUnknownComponent);

  std::string echo;
  EXPECT_EQ(Parvel::Ping(*point_, "ping body", &echo).GetCode(), 0u);
  EXPECT_EQ(echo, "ping body");
  EXPECT_EQ(handler_.calls.load(), 3);  // pings and version queries reach no handler method

  std::unique_ptr<Binding::AccessPoint> another;
  ASSERT_EQ(ConnectLocal(kService, another).GetCode(), 0u);
  EXPECT_NE(point_->GetConnectionId(), 0u);
  EXPECT_NE(another->GetConnectionId(), point_->GetConnectionId());
}

TEST_F(LocalRoadTest, LargeReplyUpToTheCapArrivesWhole) {
  std::string reply;
  ASSERT_EQ(Call(kLarge, std::to_string(Parvel::kDefaultMaxBody - 64), &reply).GetCode(), 0u);
  EXPECT_EQ(reply.size(), Parvel::kDefaultMaxBody - 64);
  // A call over the cap is refused before anything is sent; the connection stays usable.
  std::string huge(Parvel::kDefaultMaxBody, 'y');
  EXPECT_EQ(Call(kEcho, huge).GetCode(), Parvel::kErrorFrameTooLarge);
  EXPECT_EQ(Call(kEcho, "after", &reply).GetCode(), 0u);
  EXPECT_EQ(reply, "after");
  // A reply over the client's cap fails its call alone, not the whole connection.
  EXPECT_EQ(Call(kLarge, std::to_string(Parvel::kDefaultMaxBody)).GetCode(),
            Parvel::kErrorFrameTooLarge);
  EXPECT_EQ(Call(kEcho, "still", &reply).GetCode(), 0u);
  EXPECT_EQ(reply, "still");
}

TEST_F(LocalRoadTest, AttachedCallCompletesOnAWorkerThreadAndMayBeReleasedInOnFinished) {
  for (uint32_t method : {kEcho, kFail}) {
    auto body = MakeCall(method, "p");
    Binding::PendingCall* call = nullptr;
    ASSERT_EQ(Parvel::ExecuteCall(*point_, body, &call).GetCode(), 0u);
    EXPECT_EQ(body, nullptr);  // taken over
    RecordingHandler handler;
    // The handler owns nothing else: releasing the call from inside its own OnFinished is safe.
    handler.onFinished = [&call] {
      delete call;
      call = nullptr;
    };
    ASSERT_EQ(call->Attach(&handler).GetCode(), 0u);
    ASSERT_TRUE(handler.WaitFinished());
    std::lock_guard<std::mutex> lock(handler.mutex);
    const std::vector<std::string> expected = {method == kEcho ? "success" : "failure", "finished"};
    EXPECT_EQ(handler.events, expected);
    EXPECT_NE(handler.finishThread, std::this_thread::get_id());
    EXPECT_EQ(call, nullptr);
  }
}

// A call's request refers to the caller's variables: it is gone before the caller hears of the
// end, whichever way the end comes (reply, failure, cancel, synchronous wait).
TEST_F(LocalRoadTest, TheCallIsReleasedBeforeItsEndIsReported) {
  struct TrackedCall : BytesCall {
    TrackedCall(uint32_t method, std::atomic<bool>& gone)
        : BytesCall(method, "p", nullptr), gone_(gone) {}
    ~TrackedCall() override { gone_.store(true); }
    std::atomic<bool>& gone_;
  };
  for (uint32_t method : {kEcho, kFail, kSlow}) {
    SCOPED_TRACE(method);
    std::atomic<bool> gone{false};
    std::unique_ptr<Parvel::CallBody> body = std::make_unique<TrackedCall>(method, gone);
    std::atomic<bool> goneAtEnd{false};
    RecordingHandler handler;
    handler.onFinished = [&] { goneAtEnd.store(gone.load()); };
    std::unique_ptr<Binding::PendingCall> call;
    ASSERT_EQ(StartAttached(*point_, body, handler, call).GetCode(), 0u);
    if (method == kSlow) {
      WaitWhileZero(handler_.slowStarted);
      call->Cancel();
    }
    ASSERT_TRUE(handler.WaitFinished());
    EXPECT_TRUE(goneAtEnd.load());
  }
  std::atomic<bool> gone{false};
  std::unique_ptr<Parvel::CallBody> body = std::make_unique<TrackedCall>(kEcho, gone);
  Binding::PendingCall* call = nullptr;
  ASSERT_EQ(Parvel::ExecuteCall(*point_, body, &call).GetCode(), 0u);
  std::unique_ptr<Binding::PendingCall> owned(call);
  EXPECT_EQ(owned->Wait(0).GetCode(), 0u);
  EXPECT_TRUE(gone.load());
}

TEST_F(LocalRoadTest, AttachAfterTheReplyStillCompletesOnAWorkerAndOnlyOnce) {
  auto body = MakeCall(kEcho, "early");
  Binding::PendingCall* call = nullptr;
  ASSERT_EQ(Parvel::ExecuteCall(*point_, body, &call).GetCode(), 0u);
  std::unique_ptr<Binding::PendingCall> owned(call);
  ASSERT_EQ(owned->Wait(0).GetCode(), 0u);  // the reply is in
  RecordingHandler handler;
  ASSERT_EQ(owned->Attach(&handler).GetCode(), 0u);
  EXPECT_EQ(owned->Attach(&handler).GetCode(), Parvel::kErrorAlreadyAttached);
  ASSERT_TRUE(handler.WaitFinished());
  owned->Cancel();  // after the end: nothing more happens
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::lock_guard<std::mutex> lock(handler.mutex);
  EXPECT_EQ(handler.events, (std::vector<std::string>{"success", "finished"}));
  EXPECT_NE(handler.finishThread, std::this_thread::get_id());
}

TEST_F(LocalRoadTest, CompletionMayWaitForAnotherCallOfTheSameConnection) {
  std::string inner;
  Common::Error innerResult(1, Common::LineTag{});
  auto body = MakeCall(kEcho, "outer");
  Binding::PendingCall* call = nullptr;
  ASSERT_EQ(Parvel::ExecuteCall(*point_, body, &call).GetCode(), 0u);
  std::unique_ptr<Binding::PendingCall> owned(call);
  RecordingHandler handler;
  handler.onFinished = [&] { innerResult = Call(kDelayedEcho, "inner", &inner); };
  ASSERT_EQ(owned->Attach(&handler).GetCode(), 0u);
  ASSERT_TRUE(handler.WaitFinished());
  EXPECT_EQ(innerResult.GetCode(), 0u);
  EXPECT_EQ(inner, "inner");
}

TEST_F(LocalRoadTest, CancelDuringASlowReplyEndsAtOnceAndDropsTheReply) {
  auto reply = std::make_shared<std::string>("untouched");
  auto body = MakeCall(kSlow, "late", reply);
  RecordingHandler handler;
  std::unique_ptr<Binding::PendingCall> owned;
  ASSERT_EQ(StartAttached(*point_, body, handler, owned).GetCode(), 0u);
  WaitWhileZero(handler_.slowStarted);
  const auto start = Clock::now();
  owned->Cancel();
  ASSERT_TRUE(handler.WaitFinished(std::chrono::seconds(2)));
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(1));
  {
    std::lock_guard<std::mutex> lock(handler.mutex);
    EXPECT_EQ(handler.events, (std::vector<std::string>{"failure", "finished"}));
    EXPECT_EQ(handler.failure.GetCode(), Parvel::kErrorCanceled);
  }
  EXPECT_EQ(owned->Wait(0).GetCode(), Parvel::kErrorCanceled);
  // The service learns of the cancel and ends its wait; whatever it sends is never read.
  WaitWhileZero(handler_.canceledSeen);
  EXPECT_EQ(handler_.canceledSeen.load(), 1);
  std::string after;
  EXPECT_EQ(Call(kEcho, "next", &after).GetCode(), 0u);
  EXPECT_EQ(after, "next");
  EXPECT_EQ(*reply, "untouched");
}

TEST_F(LocalRoadTest, CancelRacingTheReplyClaimsEachCallExactlyOnce) {
  for (int round = 0; round < 50; ++round) {
    auto body = MakeCall(kEcho, "race");
    RecordingHandler handler;
    std::unique_ptr<Binding::PendingCall> owned;
    ASSERT_EQ(StartAttached(*point_, body, handler, owned).GetCode(), 0u);
    std::thread canceler([&] { owned->Cancel(); });
    ASSERT_TRUE(handler.WaitFinished());
    canceler.join();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::lock_guard<std::mutex> lock(handler.mutex);
    ASSERT_EQ(handler.events.size(), 2u);
    EXPECT_EQ(handler.events[1], "finished");
  }
}

TEST_F(LocalRoadTest, HundredConcurrentCallsEachCompleteOnceWithTheirOwnReply) {
  constexpr int kCalls = 100;
  std::vector<std::shared_ptr<std::string>> replies;
  std::vector<std::unique_ptr<Binding::PendingCall>> calls;
  std::vector<std::unique_ptr<RecordingHandler>> handlers;
  for (int i = 0; i < kCalls; ++i) {
    replies.push_back(std::make_shared<std::string>());
    auto body = MakeCall(kDelayedEcho, "call " + std::to_string(i), replies.back());
    Binding::PendingCall* call = nullptr;
    ASSERT_EQ(Parvel::ExecuteCall(*point_, body, &call).GetCode(), 0u);
    calls.emplace_back(call);
    handlers.push_back(std::make_unique<RecordingHandler>());
    ASSERT_EQ(calls.back()->Attach(handlers.back().get()).GetCode(), 0u);
  }
  // And as many synchronous ones from other threads at the same time.
  std::vector<std::thread> waiters;
  std::atomic<int> syncOk{0};
  for (int i = 0; i < 10; ++i) {
    waiters.emplace_back([&, i] {
      std::string reply;
      if (Call(kDelayedEcho, "sync " + std::to_string(i), &reply).GetCode() == 0 &&
          reply == "sync " + std::to_string(i)) {
        syncOk.fetch_add(1);
      }
    });
  }
  for (auto& waiter : waiters) waiter.join();
  EXPECT_EQ(syncOk.load(), 10);
  for (int i = 0; i < kCalls; ++i) {
    ASSERT_TRUE(handlers[i]->WaitFinished()) << i;
    std::lock_guard<std::mutex> lock(handlers[i]->mutex);
    EXPECT_EQ(handlers[i]->events, (std::vector<std::string>{"success", "finished"})) << i;
    EXPECT_EQ(*replies[i], "call " + std::to_string(i));
  }
}

TEST_F(LocalRoadTest, LostConnectionFailsPendingAndLaterCallsAtOnce) {
  auto body = MakeCall(kSlow, "pending");
  RecordingHandler handler;
  std::unique_ptr<Binding::PendingCall> owned;
  ASSERT_EQ(StartAttached(*point_, body, handler, owned).GetCode(), 0u);
  WaitWhileZero(handler_.slowStarted);
  server_->DropConnections();
  ASSERT_TRUE(handler.WaitFinished(std::chrono::seconds(5)));
  {
    std::lock_guard<std::mutex> lock(handler.mutex);
    EXPECT_EQ(handler.failure.GetCode(), Parvel::kErrorConnectionLost);
  }
  const auto start = Clock::now();
  auto later = MakeCall(kEcho, "later");
  Binding::PendingCall* none = nullptr;
  EXPECT_EQ(Parvel::ExecuteCall(*point_, later, &none).GetCode(), Parvel::kErrorConnectionLost);
  EXPECT_EQ(none, nullptr);
  EXPECT_NE(later, nullptr);  // left with the caller
  uint32_t version = 0;
  EXPECT_EQ(point_->GetComponentVersion(kComponent, &version, nullptr).GetCode(),
            Parvel::kErrorConnectionLost);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(1));
}

TEST_F(LocalRoadTest, ReleasingARunningCallCancelsItAndDestroyingThePointFailsTheRest) {
  {
    auto body = MakeCall(kSlow, "abandoned");
    Binding::PendingCall* call = nullptr;
    ASSERT_EQ(Parvel::ExecuteCall(*point_, body, &call).GetCode(), 0u);
    WaitWhileZero(handler_.slowStarted);  // running: one canceled before it starts never runs
    delete call;
  }
  WaitWhileZero(handler_.canceledSeen);
  EXPECT_EQ(handler_.canceledSeen.load(), 1);

  auto body = MakeCall(kSlow, "outlives");
  Binding::PendingCall* call = nullptr;
  ASSERT_EQ(Parvel::ExecuteCall(*point_, body, &call).GetCode(), 0u);
  std::unique_ptr<Binding::PendingCall> owned(call);
  point_.reset();  // the pending call outlives its access point
  EXPECT_EQ(owned->Wait(0).GetCode(), Parvel::kErrorConnectionLost);
}

// The first call of a connection as much as any other: a client that goes without a word ends its
// calls at once, however long they would have run.
TEST_F(LocalRoadTest, AConnectionThatEndsCancelsItsCallsAtOnce) {
  for (int calls : {1, 3}) {
    SCOPED_TRACE(calls);
    handler_.slowStarted.store(0);
    handler_.canceledSeen.store(0);
    const int fd = ConnectUnix(sockets_ + "/service-" + std::to_string(kService));
    ASSERT_GE(fd, 0);
    std::string bytes =
        Parvel::EncodeFrame(Parvel::FrameType::kHello, 0, Parvel::EncodeHello({kService, "", ""}));
    for (int i = 1; i <= calls; ++i) {
      bytes += Parvel::EncodeFrame(Parvel::FrameType::kCall, static_cast<uint32_t>(i),
                                   Parvel::EncodeCallHeader({kComponent, kSlow}) + "p");
    }
    ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
    for (int i = 0; i < 500 && handler_.slowStarted.load() < calls; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_EQ(handler_.slowStarted.load(), calls);
    const auto start = Clock::now();
    ::close(fd);
    for (int i = 0; i < 500 && handler_.canceledSeen.load() < calls; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(handler_.canceledSeen.load(), calls);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(1));
  }
}

// Calls that have come and not ended hold at most the connection's share of memory: a call whose
// body would pass it is answered busy, and its body is not kept.
TEST_F(LocalRoadTest, CallBodiesBeyondTheConnectionsBoundAreAnsweredBusy) {
  const std::string body(15u << 20, 'b');
  std::vector<std::unique_ptr<Binding::PendingCall>> held;
  for (int i = 0; i < 2; ++i) {
    auto call = MakeCall(kSlow, body);
    Binding::PendingCall* started = nullptr;
    ASSERT_EQ(Parvel::ExecuteCall(*point_, call, &started).GetCode(), 0u);
    held.emplace_back(started);
  }
  for (int i = 0; i < 1000 && handler_.slowStarted.load() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_EQ(handler_.slowStarted.load(), 2);
  const Common::Error refused = Call(kSlow, body);
  EXPECT_EQ(refused.GetCode(), Parvel::kErrorServiceBusy);
  EXPECT_EQ(handler_.slowStarted.load(), 2);
  // Small calls still fit beside them, and once the large ones end a large one fits again.
  std::string reply;
  EXPECT_EQ(Call(kEcho, "small", &reply).GetCode(), 0u);
  held.clear();  // canceled: their room comes back as they end
  Common::Error again = Call(kEcho, body, &reply);
  for (int i = 0; i < 200 && again.GetCode() == Parvel::kErrorServiceBusy; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    again = Call(kEcho, body, &reply);
  }
  EXPECT_EQ(again.GetCode(), 0u);
  EXPECT_EQ(reply.size(), body.size());
}

// Pipelined calls of many connections run on a bounded set of threads; each ends with its reply
// or, beyond what a connection may have unfinished, with busy.
TEST_F(LocalRoadTest, PipelinedCallsOfManyConnectionsRunOnABoundedSetOfThreads) {
  constexpr int kConnections = 10;
  constexpr int kCalls = 500;
  std::vector<std::unique_ptr<Binding::AccessPoint>> points(kConnections);
  for (auto& point : points) ASSERT_EQ(ConnectLocal(kService, point).GetCode(), 0u);
  const size_t before = ProcessThreads();
  std::atomic<bool> sending{true};
  std::atomic<size_t> most{0};
  std::thread sampler([&] {
    for (int i = 0; i < 30000 && sending.load(); ++i) {
      const size_t now = ProcessThreads();
      if (now > most.load()) most.store(now);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::vector<std::unique_ptr<Binding::PendingCall>> calls;
  for (int i = 0; i < kCalls; ++i) {
    for (auto& point : points) {
      auto body = MakeCall(kDelayedEcho, "p");
      Binding::PendingCall* call = nullptr;
      ASSERT_EQ(Parvel::ExecuteCall(*point, body, &call).GetCode(), 0u);
      calls.emplace_back(call);
    }
  }
  size_t served = 0;
  for (auto& call : calls) {
    const Common::Error result = call->Wait(0);
    if (result.GetCode() == 0) {
      ++served;
    } else {
      EXPECT_EQ(result.GetCode(), Parvel::kErrorServiceBusy);
    }
  }
  sending.store(false);
  sampler.join();
  EXPECT_GE(served, size_t{kConnections} * 256);
  // The service's call threads (256 at most) and the readers of the connections, at most.
  EXPECT_LE(most.load(), before + 256 + kConnections + 8);
}

TEST_F(LocalRoadTest, ExecuteWithoutACallSendsNothing) {
  Binding::PendingCall* call = nullptr;
  std::unique_ptr<Parvel::CallBody> empty;
  EXPECT_EQ(Parvel::ExecuteCall(*point_, empty, &call).GetCode(), Parvel::kErrorNoRequest);
  EXPECT_EQ(call, nullptr);
  EXPECT_EQ(handler_.calls.load(), 0);
}

TEST(LocalRoadSetupTest, UnsafeOrMissingSocketPlacesAreRefused) {
  Testing::ScratchDir dir("parvel_local_setup_test");
  std::unique_ptr<Binding::AccessPoint> point;

  const std::string missing = dir.Path("missing");
  setenv(Parvel::kSocketDirVariable, missing.c_str(), 1);
  EXPECT_EQ(ConnectLocal(kService, point).GetCode(), Parvel::kErrorServiceUnreachable);

  const std::string open = dir.Path("open");
  ASSERT_EQ(::mkdir(open.c_str(), 0755), 0);
  setenv(Parvel::kSocketDirVariable, open.c_str(), 1);
  EXPECT_EQ(ConnectLocal(kService, point).GetCode(), Parvel::kErrorSocketDirectory);
  // A service refuses to listen there as well.
  TestHandler handler;
  Parvel::Server::ServerOptions options;
  options.socketDirectory = open;
  options.localServices = {kService};
  std::unique_ptr<Parvel::Server::ServiceServer> server;
  EXPECT_EQ(Parvel::Server::ServiceServer::Start(options, handler, server).GetCode(),
            Parvel::kErrorSocketDirectory);

  const std::string quiet = dir.Path("quiet");
  ASSERT_EQ(::mkdir(quiet.c_str(), 0700), 0);
  setenv(Parvel::kSocketDirVariable, quiet.c_str(), 1);
  EXPECT_EQ(ConnectLocal(kService, point).GetCode(), Parvel::kErrorServiceUnreachable);

  // A socket directory that cannot be made because its parent is missing says so.
  options.socketDirectory = dir.Path("no-parent/sockets");
  const Common::Error orphan = Parvel::Server::ServiceServer::Start(options, handler, server);
  EXPECT_EQ(orphan.GetCode(), Parvel::kErrorServerSetup);
  EXPECT_NE(Text(orphan).find("parent directory does not exist"), std::string::npos)
      << Text(orphan);

  const std::string deep = dir.Path(std::string(120, 'd'));
  setenv(Parvel::kSocketDirVariable, deep.c_str(), 1);
  ASSERT_EQ(::mkdir(deep.c_str(), 0700), 0);
  EXPECT_EQ(ConnectLocal(kService, point).GetCode(), Parvel::kErrorSocketDirectory);
  unsetenv(Parvel::kSocketDirVariable);
  EXPECT_EQ(point, nullptr);
}

// The socket path is taken over only from a service that died: a live service keeps its socket
// and goes on serving, and a file that is not a socket is never removed.
TEST(LocalRoadSetupTest, OnlyAStaleSocketIsReplaced) {
  Testing::ScratchDir dir("parvel_socket_probe_test");
  const std::string sockets = dir.Path("sockets");
  ASSERT_EQ(::mkdir(sockets.c_str(), 0700), 0);
  setenv(Parvel::kSocketDirVariable, sockets.c_str(), 1);
  const std::string path = sockets + "/service-" + std::to_string(kService);
  Parvel::Server::ServerOptions options;
  options.socketDirectory = sockets;
  options.localServices = {kService};
  TestHandler handler;

  std::unique_ptr<Parvel::Server::ServiceServer> first;
  ASSERT_EQ(Parvel::Server::ServiceServer::Start(options, handler, first).GetCode(), 0u);
  std::unique_ptr<Parvel::Server::ServiceServer> second;
  const Common::Error refused = Parvel::Server::ServiceServer::Start(options, handler, second);
  EXPECT_EQ(refused.GetCode(), Parvel::kErrorServerSetup);
  EXPECT_NE(Text(refused).find("Another service already listens at " + path), std::string::npos)
      << Text(refused);
  EXPECT_EQ(second, nullptr);
  std::unique_ptr<Binding::AccessPoint> point;
  ASSERT_EQ(ConnectLocal(kService, point).GetCode(), 0u);
  point.reset();
  first.reset();
  struct stat info {};
  EXPECT_NE(::lstat(path.c_str(), &info), 0);  // the first removed its own socket

  // A socket nobody answers on, as a killed service leaves it, is replaced.
  const int stale = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(stale);
  ASSERT_EQ(Parvel::Server::ServiceServer::Start(options, handler, first).GetCode(), 0u);
  ASSERT_EQ(ConnectLocal(kService, point).GetCode(), 0u);
  point.reset();
  first.reset();

  // A service that stops removes its own socket file only, never one that has taken its place.
  ASSERT_EQ(Parvel::Server::ServiceServer::Start(options, handler, first).GetCode(), 0u);
  ASSERT_EQ(::unlink(path.c_str()), 0);
  ASSERT_EQ(Parvel::Server::ServiceServer::Start(options, handler, second).GetCode(), 0u);
  first.reset();
  ASSERT_EQ(ConnectLocal(kService, point).GetCode(), 0u);
  point.reset();
  second.reset();

  // A regular file in the socket's place stays, and so does its content.
  dir.Write("sockets/service-" + std::to_string(kService), "not a socket");
  const Common::Error blocked = Parvel::Server::ServiceServer::Start(options, handler, first);
  EXPECT_EQ(blocked.GetCode(), Parvel::kErrorServerSetup);
  EXPECT_NE(Text(blocked).find("is not a socket"), std::string::npos) << Text(blocked);
  EXPECT_EQ(dir.Read("sockets/service-" + std::to_string(kService)), "not a socket");
  unsetenv(Parvel::kSocketDirVariable);
}

// Sockets of the service never leak into a program it starts, and its files never get another
// mode than their own because another thread's umask was changed under them.
TEST(LocalRoadSetupTest, SocketsAreCloseOnExecAndTheUmaskNeverChanges) {
  Testing::ScratchDir dir("parvel_cloexec_test");
  const std::string sockets = dir.Path("sockets");
  setenv(Parvel::kSocketDirVariable, sockets.c_str(), 1);
  Parvel::Server::ServerOptions options;
  options.socketDirectory = sockets;
  options.localServices = {kService};
  TestHandler handler;
  {
    std::unique_ptr<Parvel::Server::ServiceServer> server;
    ASSERT_EQ(Parvel::Server::ServiceServer::Start(options, handler, server).GetCode(), 0u);
    std::unique_ptr<Binding::AccessPoint> point;
    ASSERT_EQ(ConnectLocal(kService, point).GetCode(), 0u);
    auto body = MakeCall(kEcho, "x", std::make_shared<std::string>());
    Binding::PendingCall* call = nullptr;
    ASSERT_EQ(Parvel::ExecuteCall(*point, body, &call).GetCode(), 0u);
    std::unique_ptr<Binding::PendingCall> owned(call);
    ASSERT_EQ(owned->Wait(0).GetCode(), 0u);
    for (int fd : SocketDescriptors()) {
      EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "descriptor " << fd;
    }
  }

  const auto umaskNow = [] {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("Umask:", 0) == 0) return std::stoi(line.substr(6), nullptr, 8);
    }
    return -1;
  };
  const int usual = umaskNow();
  ASSERT_GE(usual, 0);
  std::atomic<bool> watching{true};
  std::atomic<int> changed{0};
  std::thread watcher([&] {
    for (int i = 0; i < 200000 && watching.load(); ++i) {
      if (umaskNow() != usual) changed.fetch_add(1);
    }
  });
  bool started = true;
  for (int round = 0; round < 100 && started; ++round) {
    std::unique_ptr<Parvel::Server::ServiceServer> server;
    started = Parvel::Server::ServiceServer::Start(options, handler, server).GetCode() == 0;
  }
  watching.store(false);
  watcher.join();
  EXPECT_TRUE(started);
  EXPECT_EQ(changed.load(), 0);
  unsetenv(Parvel::kSocketDirVariable);
}

}  // namespace
