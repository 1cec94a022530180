// The metronome listener: a tick, a stop at each stage, the broken-logic assertion and the race
// of a stop against the tick.
#include "enterprise/common/async/metronome.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "enterprise/common/async/error.h"
#include "enterprise/common/async/service.h"
#include "enterprise/common/async/test_support.h"

namespace Async {
namespace {

using Testing::MakeTestCanceled;
using Testing::ManualJob;
using Testing::TraceRecorder;

class CountingListener : public MetronomeListener {
 public:
  void OnTick() override { ticks.fetch_add(1); }
  std::atomic<int> ticks{0};
};

// A metronome whose tick the test gives; its job completes as canceled inside Cancel, or, with
// `lateCancel`, on a thread of its own a little later.
class HandMetronome : public Metronome {
 public:
  ~HandMetronome() override {
    if (late.joinable()) late.join();
  }

  std::shared_ptr<Job> WaitTick(ActionHandler& h) override {
    handler = &h;
    auto job = std::make_shared<ManualJob>();
    job->onCancel = [this] {
      if (!lateCancel) return handler->Completed(MakeTestCanceled());
      late = std::thread([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        completedLate.store(true);
        handler->Completed(MakeTestCanceled());
      });
    };
    jobs.push_back(job);
    return job;
  }

  ActionHandler* handler = nullptr;
  std::vector<std::shared_ptr<ManualJob>> jobs;
  bool lateCancel = false;
  std::atomic<bool> completedLate{false};
  std::thread late;
};

TEST(MetronomeListenerTest, StopOnAnIdleOrFinishedListenerCancelsNothing) {
  HandMetronome metronome;
  CountingListener idle;
  idle.Stop();

  CountingListener finished;
  ASSERT_TRUE(finished.Start(metronome));
  metronome.handler->Completed(Common::NoError);
  EXPECT_EQ(finished.ticks.load(), 1);
  finished.Stop();
  EXPECT_EQ(metronome.jobs[0]->cancels.load(), 0);
}

TEST(MetronomeListenerTest, StopWhileWaitingCancelsAndSkipsTheTick) {
  for (const bool late : {false, true}) {
    HandMetronome metronome;
    metronome.lateCancel = late;
    CountingListener listener;
    ASSERT_TRUE(listener.Start(metronome));
    listener.Stop();
    EXPECT_EQ(metronome.jobs[0]->cancels.load(), 1);
    EXPECT_EQ(listener.ticks.load(), 0);
    // The stopper is let go only after the completion.
    if (late) {
      EXPECT_TRUE(metronome.completedLate.load());
    }
  }
}

TEST(MetronomeListenerTest, ASecondStartIsRefused) {
  TraceRecorder::Get().Clear();
  HandMetronome metronome;
  CountingListener listener;
  ASSERT_TRUE(listener.Start(metronome));
  EXPECT_FALSE(listener.Start(metronome));
  EXPECT_EQ(metronome.jobs.size(), 1u);
  const std::vector<std::string> assertions = TraceRecorder::Get().Assertions();
  ASSERT_EQ(assertions.size(), 1u);
  EXPECT_EQ(assertions[0], Testing::AssertionText("!\"Metronome logic broken.\"",
                                                  "enterprise/common/async/metronome", 91));
  metronome.handler->Completed(Common::NoError);
  EXPECT_FALSE(listener.Start(metronome));  // done is not idle either
}

// The stop and the tick race on the service's fastest metronome: every stop returns, the tick
// counts at most once, and the stop event is let go by whichever side is last.
TEST(MetronomeListenerTest, StopRacesTheServiceTick) {
  Service* service = GetService();
  if (!service) GTEST_SKIP() << "no service";
  Metronome& metronome = service->GetMetronomeSource().GetMetronome(1);
  int ticked = 0;
  for (int round = 0; round < 300; ++round) {
    CountingListener listener;
    ASSERT_TRUE(listener.Start(metronome));
    std::this_thread::sleep_for(std::chrono::microseconds(round % 7 * 150));
    listener.Stop();
    ASSERT_LE(listener.ticks.load(), 1);
    ticked += listener.ticks.load();
  }
  EXPECT_GT(ticked, 0);
}

}  // namespace
}  // namespace Async
