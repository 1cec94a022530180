// Cancel against completion on different threads, round after round: every run reaches its
// target exactly once and the job control always ends idle or with the cancel pending.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <functional>
#include <thread>

#include "enterprise/common/async/action_adaptor.h"
#include "enterprise/common/async/error.h"
#include "enterprise/common/async/job_control.h"
#include "enterprise/common/async/service.h"
#include "enterprise/common/async/test_support.h"

namespace Async {
namespace {

using Testing::MakeTestCanceled;
using Testing::ManualJob;
using Testing::RecordingHandler;

constexpr int kRounds = 3000;

void Spin(int yields) {
  for (int i = 0; i < yields; ++i) std::this_thread::yield();
}

bool EndsIdleOrPending(const JobControl& control) {
  const uint64_t state = control.State();
  return state == JobControl::STATE_BEGIN || state == JobControl::STATE_CANCEL_SCHEDULED_WAIT_ALL;
}

// Hands its handler to another thread; its sub-job completes as canceled inside Cancel when it
// gets there before that thread. Exactly one of the two completes.
class RacingAction : public Action {
 public:
  std::shared_ptr<Job> Execute(ActionHandler& handler) override {
    executed.store(true);
    auto job = std::make_shared<ManualJob>();
    if (completesInCancel) {
      job->onCancel = [this, &handler] {
        if (!taken.exchange(true)) handler.Completed(MakeTestCanceled());
      };
    }
    handler_.store(&handler);
    return job;
  }

  void Reset(bool cancelCompletes) {
    handler_.store(nullptr);
    taken.store(false);
    executed.store(false);
    skip.store(false);
    completesInCancel = cancelCompletes;
  }

  // On the completing thread: waits for the handler (or for the word that none will come).
  void CompleteFromOutside(int delay) {
    ActionHandler* handler = nullptr;
    while (!(handler = handler_.load()) && !skip.load()) std::this_thread::yield();
    if (!handler) return;
    Spin(delay);
    if (!taken.exchange(true)) handler->Completed(Common::NoError);
  }

  std::atomic<bool> executed{false};
  std::atomic<bool> skip{false};

 private:
  std::atomic<ActionHandler*> handler_{nullptr};
  std::atomic<bool> taken{false};
  bool completesInCancel = false;  // written before each round's start barrier
};

TEST(JobControlStressTest, CancelRacesCompletion) {
  JobControl control;
  RecordingHandler target;
  RacingAction action;
  std::barrier sync(3);

  std::thread completer([&] {
    for (int r = 0; r < kRounds; ++r) {
      sync.arrive_and_wait();
      action.CompleteFromOutside(r % 5);
      sync.arrive_and_wait();
    }
  });
  std::thread canceler([&] {
    for (int r = 0; r < kRounds; ++r) {
      sync.arrive_and_wait();
      Spin(r % 11);
      control.Cancel();
      sync.arrive_and_wait();
    }
  });

  int canceled = 0;
  for (int r = 0; r < kRounds; ++r) {
    action.Reset(r % 2 == 0);
    sync.arrive_and_wait();
    control.Perform(action, &target, nullptr);
    if (!action.executed.load()) action.skip.store(true);  // canceled before it started
    target.WaitFor(r + 1);
    sync.arrive_and_wait();

    ASSERT_EQ(target.Count(), r + 1) << "round " << r;
    const Common::Error result = target.Last();
    ASSERT_TRUE(IsSuccess(result) || IsCanceled(result)) << "round " << r;
    canceled += IsCanceled(result) ? 1 : 0;
    ASSERT_TRUE(EndsIdleOrPending(control)) << "round " << r << " state " << control.State();
  }
  completer.join();
  canceler.join();
  RecordProperty("canceled_rounds", canceled);
}

// Cancels whenever the run is seen finishing: the run that finishes keeps its own result and
// the cancel lands on the next run, which ends before it is executed.
TEST(JobControlStressTest, CancelDuringFinishingCancelsTheNextRun) {
  JobControl control;
  RecordingHandler target;
  Testing::ManualAction action;
  action.script = [](ActionHandler& handler) { handler.Completed(Common::NoError); };
  std::atomic<bool> stop{false};
  std::atomic<int> caught{0};
  std::thread watcher([&] {
    while (!stop.load()) {
      if (control.State() != JobControl::STATE_FINISHING) continue;
      control.Cancel();
      caught.fetch_add(1);
    }
  });
  for (int r = 0; r < kRounds * 5; ++r) {
    const int executions = action.executions;
    control.Perform(action, &target, nullptr);
    ASSERT_EQ(target.Count(), r + 1);
    const bool executed = action.executions != executions;
    // Executed runs succeed; only a run that was not executed ends as canceled.
    ASSERT_EQ(IsCanceled(target.Last()), !executed) << "round " << r;
  }
  stop.store(true);
  watcher.join();
  ASSERT_TRUE(EndsIdleOrPending(control));
  RecordProperty("cancels_during_finishing", caught.load());
}

// The same race through the job service: the work completes on a pool thread.
TEST(JobControlStressTest, CancelRacesServiceCompletion) {
  Service* service = GetService();
  if (!service) GTEST_SKIP() << "the process runs without a job service";

  class Nothing : public Work {
   public:
    Common::Error Execute() override { return Common::NoError; }
    void Discard() override {}
  } work;
  auto bound = std::bind(&Service::Execute, service, std::ref(work), std::placeholders::_1);
  ActionRefAdaptor<decltype(bound)> action(bound);

  JobControl control;
  RecordingHandler target;
  for (int r = 0; r < kRounds; ++r) {
    control.Perform(action, &target, nullptr);
    Spin(r % 7);
    control.Cancel();
    target.WaitFor(r + 1);
    // The pool thread may still be leaving Run; the count settles the exactly-once question.
    ASSERT_EQ(target.Count(), r + 1) << "round " << r;
    const Common::Error result = target.Last();
    ASSERT_TRUE(IsSuccess(result) || IsCanceled(result)) << "round " << r;
    ASSERT_TRUE(EndsIdleOrPending(control)) << "round " << r;
  }
}

}  // namespace
}  // namespace Async
