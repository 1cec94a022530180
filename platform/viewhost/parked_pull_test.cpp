// Parked pulls of the service process: a pull that waits for changes holds no thread of the
// service, hears its cancel at once, and neither many of them nor a stop keeps the service long.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/common/error_text.h"
#include "core/common/utf.h"
#include "enterprise/common/ipc/component_registry.h"
#include "platform/parvel/ipc_client_api.h"
#include "platform/parvel/ipc_error.h"
#include "platform/parvel/testing/transport_test_support.h"
#include "platform/viewhost/testing/service_process.h"
#include "platform/viewhost/testing/service_test.h"
#include "platform/viewhost/testing/view_requests.h"
#include "tests/demo_store.h"
#include "tests/run_tool.h"

namespace {

using Clock = std::chrono::steady_clock;
using ViewhostTesting::kService;
using ViewhostTesting::Snapshot;
using ViewhostTesting::Updates;

std::string Text(const Common::Error& error) {
  return Common::Utf16ToUtf8(Common::GetErrorText(error));
}

// One AcquireUpdates that runs while the test goes on; its updates land in `updates`.
struct Pull {
  Updates updates;
  std::unique_ptr<Binding::PendingCall> call;
};

class ParkedPullTest : public ViewhostTesting::ServiceTest {
 protected:
  static void SetUpTestSuite() { MakeWorld("parked_pull_test"); }

  // The number of AcquireUpdates calls the service has counted.
  long Pulls() const {
    const std::string counts = ViewhostTesting::Control(control_, "counts");
    const size_t at = counts.find("m3=");
    return at == std::string::npos ? -1 : std::strtol(counts.c_str() + at + 3, nullptr, 10);
  }

  // Until the service has counted `count` pulls, at most 10 s.
  bool WaitForPulls(long count) const {
    for (int i = 0; i < 1000 && Pulls() < count; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return Pulls() >= count;
  }

  static uint32_t OpenView(Binding::AccessPoint& point, const std::u16string& type) {
    uint32_t viewId = 0;
    Snapshot snapshot;
    std::unique_ptr<Binding::Request> open =
        ViewhostTesting::DynamicViewRequest(type, viewId, snapshot);
    const Common::Error opened = Binding::ExecuteRequest(point, open);
    EXPECT_EQ(opened.GetCode(), 0u) << Text(opened);
    return viewId;
  }

  static void StartPull(Binding::AccessPoint& point, uint32_t viewId, Pull& pull) {
    std::unique_ptr<Binding::Request> request =
        ViewhostTesting::AcquireUpdatesRequest(viewId, pull.updates);
    Binding::PendingCall* call = nullptr;
    const Common::Error sent = point.Execute(request, &call);
    ASSERT_EQ(sent.GetCode(), 0u) << Text(sent);
    pull.call.reset(call);
  }

  static void PutTask(const std::string& store, const char* task = "task-backup-check.txt") {
    const EndToEnd::RunResult r = EndToEnd::RunProgram(EndToEnd::BinaryPath("storrow-store"),
                                                       {"put", store, EndToEnd::DemoObject(task)});
    ASSERT_EQ(r.status, 0) << r.errors;
  }
};

TEST_F(ParkedPullTest, HundredParkedPullsAddNoServiceThreadsAndAllGetTheChange) {
  const std::string store = NoteStore("hundred.db");
  auto service = Start({"--long-poll-ms", "60000"}, store);
  ASSERT_TRUE(service->Ready());
  // Fifty views per connection: the service's bound is 64.
  std::vector<std::unique_ptr<Binding::AccessPoint>> points(2);
  for (auto& point : points) ASSERT_EQ(ParvelTesting::ConnectLocal(kService, point).GetCode(), 0u);
  constexpr int kPulls = 100;
  std::vector<uint32_t> views;
  for (int i = 0; i < kPulls; ++i) views.push_back(OpenView(*points[i % 2], u"Task"));
  std::deque<Pull> pulls(kPulls);

  StartPull(*points[0], views[0], pulls[0]);
  ASSERT_TRUE(WaitForPulls(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const long one = ViewhostTesting::Figures(service->Pid()).threads;
  for (int i = 1; i < kPulls; ++i) StartPull(*points[i % 2], views[i], pulls[i]);
  ASSERT_TRUE(WaitForPulls(kPulls));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const long hundred = ViewhostTesting::Figures(service->Pid()).threads;
  ASSERT_GT(one, 0);
  // A thread per parked pull would add 99. The margin is for the call threads that the burst of
  // pulls arriving at once started, which the service keeps a while (more of them when a
  // sanitizer slows each call).
  EXPECT_LE(hundred, one + 50) << one << " threads with one parked pull";

  // One commit completes every one of them, at once rather than at the end of its long poll.
  const auto committed = Clock::now();
  PutTask(store);
  for (Pull& pull : pulls) {
    const Common::Error pulled = pull.call->Wait(20000);
    ASSERT_EQ(pulled.GetCode(), 0u) << Text(pulled);
    ASSERT_EQ(pull.updates.size(), 1u);
  }
  EXPECT_LT(Clock::now() - committed, std::chrono::seconds(15));

  // Parked again, they do not keep the service from stopping within its grace.
  for (int i = 0; i < kPulls; ++i) {
    pulls[i] = Pull();
    StartPull(*points[i % 2], views[i], pulls[i]);
  }
  ASSERT_TRUE(WaitForPulls(2 * kPulls));
  const auto stopped = Clock::now();
  service->Terminate();
  EXPECT_EQ(service->ExitStatus(), 0);
  EXPECT_LT(Clock::now() - stopped, std::chrono::seconds(5));
  for (Pull& pull : pulls)
    EXPECT_EQ(pull.call->Wait(10000).GetCode(), Parvel::kErrorConnectionLost);
}

TEST_F(ParkedPullTest, ACanceledParkedPullEndsAtOnceAndTheViewPullsOn) {
  const std::string store = NoteStore("canceled.db");
  auto service = Start({"--long-poll-ms", "60000"}, store);
  ASSERT_TRUE(service->Ready());
  std::unique_ptr<Binding::AccessPoint> point;
  ASSERT_EQ(ParvelTesting::ConnectLocal(kService, point).GetCode(), 0u);
  const uint32_t view = OpenView(*point, u"Task");
  const char* const tasks[] = {"task-backup-check.txt", "task-quarterly-report.txt",
                               "task-renew-certificates.txt"};
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE(round);
    Pull canceled;
    StartPull(*point, view, canceled);
    ASSERT_TRUE(WaitForPulls(2 * round - 1));
    EXPECT_EQ(canceled.call->Cancel().GetCode(), 0u);
    EXPECT_EQ(canceled.call->Wait(0).GetCode(), Parvel::kErrorCanceled);
    // The next pull finds the view free: the canceled one has ended, not waited out its poll.
    Pull next;
    StartPull(*point, view, next);
    ASSERT_TRUE(WaitForPulls(2 * round));
    PutTask(store, tasks[round - 1]);
    const Common::Error pulled = next.call->Wait(20000);
    ASSERT_EQ(pulled.GetCode(), 0u) << Text(pulled);
    EXPECT_EQ(next.updates.size(), 1u);
  }
}

}  // namespace
