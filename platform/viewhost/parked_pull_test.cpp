// Parked pulls of the service process (AcquireUpdates and ReadSubscription): a pull that waits
// for changes holds no thread of the service, hears its cancel (and its subscriber's end) at once,
// and neither many of them nor a stop keeps the service long.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/common/error_text.h"
#include "core/common/utf.h"
#include "enterprise/common/dml/type_query.h"
#include "enterprise/common/ipc/component_registry.h"
#include "enterprise/common/por/name_key.h"
#include "enterprise/common/por/utils.h"
#include "platform/parvel/ipc_client_api.h"
#include "platform/parvel/ipc_error.h"
#include "platform/parvel/testing/transport_test_support.h"
#include "platform/viewhost/testing/service_process.h"
#include "platform/viewhost/testing/service_test.h"
#include "platform/viewhost/testing/view_requests.h"
#include "tests/demo_store.h"
#include "tests/run_tool.h"
#include "xidl/dml_view_common.h"
#include "xidl/view_management.h"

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

// One ReadSubscription that runs while the test goes on.
struct SubscriptionPull {
  Dml::ViewManagement::SubscriptionContent content;
  std::unique_ptr<Binding::PendingCall> call;
};

// The end of a call, told to a handler attached to it.
struct Outcome : JobManagement::JobHandler {
  std::promise<unsigned> finished;
  unsigned code = 0;
  void OnSuccess() override { code = 0; }
  void OnFailure(const Common::Error& error) override { code = error.GetCode(); }
  void OnFinished() override { finished.set_value(code); }
};

bool HasTrait(const Dml::ViewManagement::ViewUpdate& update, const Por::NameKey& name) {
  return update.Key && Por::Util::HasTrait(*update.Key, name);
}

class ParkedPullTest : public ViewhostTesting::ServiceTest {
 protected:
  static void SetUpTestSuite() { MakeWorld("parked_pull_test"); }

  // The number of calls of `method` (AcquireUpdates by default) the service has counted.
  long Pulls(int method = 3) const {
    const std::string counts = ViewhostTesting::Control(control_, "counts");
    const std::string name = "m" + std::to_string(method) + "=";
    const size_t at = counts.find(name);
    return at == std::string::npos ? -1
                                   : std::strtol(counts.c_str() + at + name.size(), nullptr, 10);
  }

  // Until the service has counted `count` calls of `method`, at most 10 s.
  bool WaitForPulls(long count, int method = 3) const {
    for (int i = 0; i < 1000 && Pulls(method) < count; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return Pulls(method) >= count;
  }

  // A subscriber of the connection with one channel of every object of `type`: the channel's
  // topic.
  static Dml::ViewManagement::TopicID Subscribe(Binding::AccessPoint& point,
                                                const std::u16string& type) {
    Dml::ViewManagement::Subscription subscription;
    std::unique_ptr<Binding::Request> subscribe =
        Dml::ViewManagement::MakeSubscribeRequest({}, subscription);
    const Common::Error subscribed = Binding::ExecuteRequest(point, subscribe);
    EXPECT_EQ(subscribed.GetCode(), 0u) << Text(subscribed);
    Dml::ViewManagement::TopicSpec spec;
    spec.Subscription = subscription.ID;
    spec.Interest = Dml::MakeTypeQuery(type, ViewhostTesting::Factory());
    Dml::ViewManagement::Topic topic;
    std::unique_ptr<Binding::Request> add =
        Dml::ViewManagement::MakeAddInterestRequest(spec, topic);
    const Common::Error added = Binding::ExecuteRequest(point, add);
    EXPECT_EQ(added.GetCode(), 0u) << Text(added);
    return topic.ID;
  }

  static void StartRead(Binding::AccessPoint& point, uint32_t subscriber, SubscriptionPull& pull) {
    std::unique_ptr<Binding::Request> request =
        Dml::ViewManagement::MakeReadSubscriptionRequest(subscriber, pull.content);
    Binding::PendingCall* call = nullptr;
    const Common::Error sent = point.Execute(request, &call);
    ASSERT_EQ(sent.GetCode(), 0u) << Text(sent);
    pull.call.reset(call);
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

TEST_F(ParkedPullTest, HundredParkedReadSubscriptionsAddNoServiceThreadsAndAllGetTheChange) {
  const std::string store = NoteStore("hundred-subscribers.db");
  auto service = Start({"--long-poll-ms", "60000", "--interface-version", "2"}, store);
  ASSERT_TRUE(service->Ready());
  // Fifty subscribers of one channel each per connection: the service's bound is 64.
  std::vector<std::unique_ptr<Binding::AccessPoint>> points(2);
  for (auto& point : points) ASSERT_EQ(ParvelTesting::ConnectLocal(kService, point).GetCode(), 0u);
  constexpr int kPulls = 100;
  std::vector<uint32_t> subscribers;
  for (int i = 0; i < kPulls; ++i) {
    subscribers.push_back(Subscribe(*points[i % 2], u"Task").Subscriber);
  }
  std::deque<SubscriptionPull> pulls(kPulls);

  StartRead(*points[0], subscribers[0], pulls[0]);
  ASSERT_TRUE(WaitForPulls(1, 7));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const long one = ViewhostTesting::Figures(service->Pid()).threads;
  for (int i = 1; i < kPulls; ++i) StartRead(*points[i % 2], subscribers[i], pulls[i]);
  ASSERT_TRUE(WaitForPulls(kPulls, 7));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const long hundred = ViewhostTesting::Figures(service->Pid()).threads;
  ASSERT_GT(one, 0);
  // A thread per parked pull would add 99; the margin is for the call threads that the burst
  // started, as for AcquireUpdates.
  EXPECT_LE(hundred, one + 50) << one << " threads with one parked ReadSubscription";

  // One commit completes every one of them, at once rather than at the end of its long poll.
  const auto committed = Clock::now();
  PutTask(store);
  for (SubscriptionPull& pull : pulls) {
    const Common::Error pulled = pull.call->Wait(20000);
    ASSERT_EQ(pulled.GetCode(), 0u) << Text(pulled);
    ASSERT_EQ(pull.content.TopicUpdates.size(), 1u);
    EXPECT_EQ(pull.content.TopicUpdates[0].Type, Dml::ViewManagement::ViewUpdate::kCreated);
  }
  EXPECT_LT(Clock::now() - committed, std::chrono::seconds(15));

  // Parked again, they do not keep the service from stopping within its grace.
  for (int i = 0; i < kPulls; ++i) {
    pulls[i] = SubscriptionPull();
    StartRead(*points[i % 2], subscribers[i], pulls[i]);
  }
  ASSERT_TRUE(WaitForPulls(2 * kPulls, 7));
  const auto stopped = Clock::now();
  service->Terminate();
  EXPECT_EQ(service->ExitStatus(), 0);
  EXPECT_LT(Clock::now() - stopped, std::chrono::seconds(5));
  for (SubscriptionPull& pull : pulls)
    EXPECT_EQ(pull.call->Wait(10000).GetCode(), Parvel::kErrorConnectionLost);
}

TEST_F(ParkedPullTest, AParkedReadSubscriptionEndsAtOnceWhenCanceledUnsubscribedOrItsChannelGoes) {
  const std::string store = NoteStore("ended-subscribers.db");
  auto service = Start({"--long-poll-ms", "60000", "--interface-version", "2"}, store);
  ASSERT_TRUE(service->Ready());
  std::unique_ptr<Binding::AccessPoint> point;
  ASSERT_EQ(ParvelTesting::ConnectLocal(kService, point).GetCode(), 0u);
  enum class End { kCancel, kUnsubscribe, kRemoveInterest };
  struct Case {
    const char* name;
    End end;
    unsigned code;  // of the parked pull
  };
  const Case cases[] = {
      {"canceled", End::kCancel, Parvel::kErrorCanceled},
      {"unsubscribed", End::kUnsubscribe, Viewhost::kErrorUnknownSubscriber},
      {"its channel removed", End::kRemoveInterest, 0},
  };
  long reads = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Dml::ViewManagement::TopicID topic = Subscribe(*point, u"Task");
    const uint32_t subscriber = topic.Subscriber;
    SubscriptionPull parked;
    StartRead(*point, subscriber, parked);
    ASSERT_TRUE(WaitForPulls(++reads, 7));
    const auto asked = Clock::now();
    if (c.end == End::kCancel) {
      EXPECT_EQ(parked.call->Cancel().GetCode(), 0u);
    } else {
      std::unique_ptr<Binding::Request> end =
          c.end == End::kUnsubscribe ? Dml::ViewManagement::MakeUnsubscribeRequest(subscriber)
                                     : Dml::ViewManagement::MakeRemoveInterestRequest(topic);
      EXPECT_EQ(Binding::ExecuteRequest(*point, end).GetCode(), 0u);
    }
    const Common::Error ended = parked.call->Wait(20000);
    EXPECT_EQ(ended.GetCode(), c.code) << Text(ended);
    // Well within the long poll: the end woke the pull.
    EXPECT_LT(Clock::now() - asked, std::chrono::seconds(5));
    if (c.end == End::kRemoveInterest) {
      // The removal is told, and nothing else.
      ASSERT_EQ(parked.content.TopicUpdates.size(), 1u);
      EXPECT_TRUE(HasTrait(parked.content.TopicUpdates[0], Por::NameKey("ChannelRemoval")));
    }
    if (c.end != End::kCancel) continue;
    // The subscriber is free again soon: the canceled pull has ended, not waited out its poll.
    // A next pull may still find it ending for a moment, and is refused at once then; one that
    // is not refused within a while is parked.
    SubscriptionPull next;
    std::unique_ptr<Outcome> outcome;
    std::future<unsigned> done;
    for (int attempt = 0; attempt < 100; ++attempt) {
      next = SubscriptionPull();
      outcome = std::make_unique<Outcome>();
      done = outcome->finished.get_future();
      StartRead(*point, subscriber, next);
      ++reads;
      ASSERT_EQ(next.call->Attach(outcome.get()).GetCode(), 0u);
      if (done.wait_for(std::chrono::milliseconds(300)) == std::future_status::timeout) break;
      ASSERT_EQ(done.get(), Viewhost::kErrorSubscriberBusy);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_LT(Clock::now() - asked, std::chrono::seconds(5));
    PutTask(store);
    ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    ASSERT_EQ(done.get(), 0u);
    ASSERT_EQ(next.content.TopicUpdates.size(), 1u);
    EXPECT_EQ(next.content.TopicUpdates[0].Type, Dml::ViewManagement::ViewUpdate::kCreated);
  }
}

}  // namespace
