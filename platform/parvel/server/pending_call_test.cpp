// Calls that their handler leaves pending: they hold no thread, count against their connection's
// bounds, hear their cancel, and a completion after the call, its connection or the server has
// gone is dropped without harm.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/common/error_text.h"
#include "core/common/testing/scratch_dir.h"
#include "core/common/utf.h"
#include "platform/parvel/ipc_client_api.h"
#include "platform/parvel/ipc_error.h"
#include "platform/parvel/server/service_server.h"
#include "platform/parvel/settings.h"
#include "platform/parvel/testing/transport_test_support.h"

namespace {

using namespace ParvelTesting;
using Clock = std::chrono::steady_clock;

class PendingCallTest : public ::testing::Test {
 protected:
  void SetUp() override { setenv(Parvel::kSocketDirVariable, sockets_.c_str(), 1); }
  void TearDown() override {
    points_.clear();
    server_.reset();
    unsetenv(Parvel::kSocketDirVariable);
  }

  void Serve(Parvel::Server::ServerOptions options = {}) {
    options.socketDirectory = sockets_;
    options.localServices = {kService};
    const Common::Error started = Parvel::Server::ServiceServer::Start(options, handler_, server_);
    ASSERT_EQ(started.GetCode(), 0u) << Text(started);
  }

  Binding::AccessPoint& Connect() {
    std::unique_ptr<Binding::AccessPoint> point;
    const Common::Error connected = ConnectLocal(kService, point);
    EXPECT_EQ(connected.GetCode(), 0u) << Text(connected);
    points_.push_back(std::move(point));
    return *points_.back();
  }

  // Sends a call without waiting for it; its reply lands in `reply` when given.
  static std::unique_ptr<Binding::PendingCall> Send(Binding::AccessPoint& point, uint32_t method,
                                                    const std::string& packet,
                                                    std::shared_ptr<std::string> reply = nullptr) {
    auto body = MakeCall(method, packet, std::move(reply));
    Binding::PendingCall* call = nullptr;
    if (Parvel::ExecuteCall(point, body, &call).GetCode() != 0) return nullptr;
    return std::unique_ptr<Binding::PendingCall>(call);
  }

  // Waits until `count` calls have been left pending.
  bool WaitDeferred(size_t count) {
    return WaitUntil([&] { return handler_.DeferredCount() >= count; });
  }

  TestHandler::Deferred Deferred(size_t index) {
    std::lock_guard<std::mutex> lock(handler_.deferredMutex);
    return handler_.deferred.at(index);
  }

  // The pending call whose packet is `packet` (calls of a connection may start in any order).
  TestHandler::Deferred Deferred(const std::string& packet) {
    std::lock_guard<std::mutex> lock(handler_.deferredMutex);
    for (const TestHandler::Deferred& deferred : handler_.deferred) {
      if (deferred.packet == packet) return deferred;
    }
    ADD_FAILURE() << "no pending call " << packet;
    return {};
  }

  // Lets go of the test's share of every responder.
  void ForgetDeferred() {
    std::lock_guard<std::mutex> lock(handler_.deferredMutex);
    handler_.deferred.clear();
  }

  Testing::ScratchDir dir_{"parvel_pending_call_test"};
  const std::string sockets_ = dir_.Path("sockets");
  TestHandler handler_;
  std::unique_ptr<Parvel::Server::ServiceServer> server_;
  std::vector<std::unique_ptr<Binding::AccessPoint>> points_;
};

TEST_F(PendingCallTest, HundredPendingCallsHoldNoThreadAndEachGetsItsOwnAnswer) {
  // Two threads for every call of the service: each pending call must have let go of its own.
  Parvel::Server::ServerOptions options;
  options.maxCallThreads = 2;
  Serve(options);
  Binding::AccessPoint& point = Connect();
  constexpr int kCalls = 100;
  std::vector<std::unique_ptr<Binding::PendingCall>> calls;
  std::vector<std::shared_ptr<std::string>> replies;
  for (int i = 0; i < kCalls; ++i) {
    replies.push_back(std::make_shared<std::string>());
    calls.push_back(Send(point, kDeferred, std::to_string(i), replies.back()));
    ASSERT_TRUE(calls.back());
  }
  ASSERT_TRUE(WaitDeferred(kCalls));
  EXPECT_EQ(handler_.running.load(), 0);
  EXPECT_LE(server_->Counts().callThreads, 2u);
  // Another connection's call still finds a thread.
  auto echoed = std::make_shared<std::string>();
  std::unique_ptr<Binding::PendingCall> echo = Send(Connect(), kEcho, "still served", echoed);
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->Wait(0).GetCode(), 0u);
  EXPECT_EQ(*echoed, "still served");
  // Completed from this thread, newest first: each reply finds its own call.
  for (int i = kCalls - 1; i >= 0; --i) {
    TestHandler::Deferred deferred = Deferred(std::to_string(i));
    deferred.responder->Complete({{}, "answer " + deferred.packet});
    deferred.responder->Complete({{}, "twice"});  // only the first counts
  }
  for (int i = 0; i < kCalls; ++i) {
    ASSERT_EQ(calls[i]->Wait(0).GetCode(), 0u);
    EXPECT_EQ(*replies[i], "answer " + std::to_string(i));
  }
  // A call completed before its handler returned is answered all the same.
  auto now = std::make_shared<std::string>();
  std::unique_ptr<Binding::PendingCall> early = Send(point, kDeferred, "now", now);
  ASSERT_TRUE(early);
  EXPECT_EQ(early->Wait(0).GetCode(), 0u);
  EXPECT_EQ(*now, "now");
}

TEST_F(PendingCallTest, PendingCallsCountAgainstTheConnectionsBoundUntilCompleted) {
  Parvel::Server::ServerOptions options;
  options.maxCallsPerConnection = 2;
  Serve(options);
  Binding::AccessPoint& point = Connect();
  std::unique_ptr<Binding::PendingCall> first = Send(point, kDeferred, "1");
  std::unique_ptr<Binding::PendingCall> second = Send(point, kDeferred, "2");
  ASSERT_TRUE(WaitDeferred(2));
  std::unique_ptr<Binding::PendingCall> third = Send(point, kEcho, "3");
  ASSERT_TRUE(third);
  EXPECT_EQ(third->Wait(0).GetCode(), Parvel::kErrorServiceBusy);
  // A canceled pending call still counts until its handler completes it.
  first->Cancel();
  EXPECT_EQ(first->Wait(0).GetCode(), Parvel::kErrorCanceled);
  TestHandler::Deferred canceled = Deferred("1");
  ASSERT_TRUE(WaitUntil([&] { return canceled.cancel.stop_requested(); }));
  std::unique_ptr<Binding::PendingCall> fourth = Send(point, kEcho, "4");
  ASSERT_TRUE(fourth);
  EXPECT_EQ(fourth->Wait(0).GetCode(), Parvel::kErrorServiceBusy);
  canceled.responder->Complete({{}, "late"});  // dropped: its client has gone
  auto reply = std::make_shared<std::string>();
  std::unique_ptr<Binding::PendingCall> fifth = Send(point, kEcho, "5", reply);
  ASSERT_TRUE(fifth);
  EXPECT_EQ(fifth->Wait(0).GetCode(), 0u);
  EXPECT_EQ(*reply, "5");
  Deferred("2").responder->Complete({{}, "2"});
  EXPECT_EQ(second->Wait(0).GetCode(), 0u);
}

TEST_F(PendingCallTest, ACompletionAfterTheConnectionOrTheServerHasGoneIsDropped) {
  Serve();
  {
    Binding::AccessPoint& point = Connect();
    std::unique_ptr<Binding::PendingCall> call = Send(point, kDeferred, "a");
    ASSERT_TRUE(call);
    ASSERT_TRUE(WaitDeferred(1));
    points_.clear();  // the connection ends with the call pending
    call.reset();
  }
  ASSERT_TRUE(WaitUntil([&] { return server_->Counts().connections == 0; }));
  TestHandler::Deferred afterConnection = Deferred("a");
  // The connection's end reached the pending call.
  EXPECT_TRUE(afterConnection.cancel.stop_requested());
  afterConnection.responder->Complete({{}, "nobody reads this"});

  Binding::AccessPoint& point = Connect();
  std::unique_ptr<Binding::PendingCall> call = Send(point, kDeferred, "b");
  ASSERT_TRUE(WaitDeferred(2));
  TestHandler::Deferred afterServer = Deferred("b");
  ForgetDeferred();
  server_.reset();
  EXPECT_EQ(call->Wait(0).GetCode(), Parvel::kErrorConnectionLost);
  afterServer.responder->Complete({{}, "nobody reads this either"});
  afterServer.responder.reset();  // the last share goes after the server
}

TEST_F(PendingCallTest, AStopAbandonsPendingCallsWithinItsGrace) {
  Serve();
  Binding::AccessPoint& point = Connect();
  std::vector<std::unique_ptr<Binding::PendingCall>> calls;
  for (int i = 0; i < 3; ++i) calls.push_back(Send(point, kDeferred, std::to_string(i)));
  ASSERT_TRUE(WaitDeferred(3));
  const auto start = Clock::now();
  EXPECT_TRUE(server_->Stop(std::chrono::milliseconds(500)));
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
  for (auto& call : calls) EXPECT_EQ(call->Wait(0).GetCode(), Parvel::kErrorConnectionLost);
  for (size_t i = 0; i < 3; ++i) {
    TestHandler::Deferred deferred = Deferred(i);
    EXPECT_TRUE(deferred.cancel.stop_requested());
    deferred.responder->Complete({{}, "after the stop"});
  }
}

TEST_F(PendingCallTest, AResponderLetGoOfUnansweredFailsItsCall) {
  Serve();
  Binding::AccessPoint& point = Connect();
  std::unique_ptr<Binding::PendingCall> call = Send(point, kDeferred, "x");
  ASSERT_TRUE(WaitDeferred(1));
  ForgetDeferred();
  const Common::Error failed = call->Wait(0);
  EXPECT_EQ(failed.GetCode(), Parvel::kErrorServiceBusy);
  EXPECT_NE(Text(failed).find("without an answer"), std::string::npos) << Text(failed);
}

}  // namespace
