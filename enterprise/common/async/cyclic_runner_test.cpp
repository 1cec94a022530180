// The cyclic runner: repeated passes, the end on a failure, and its two cancel outcomes.
#include "enterprise/common/async/cyclic_runner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "enterprise/common/async/error.h"
#include "enterprise/common/async/service.h"
#include "enterprise/common/async/test_support.h"
#include "enterprise/common/async/waiting_handler.h"

namespace Async {
namespace {

using Testing::MakeFailure;
using Testing::MakeTestCanceled;
using Testing::ManualAction;
using Testing::ManualJob;
using Testing::RecordingHandler;

// Must equal the source name in the runner's own file, since the tests compare it with the file
// recorded in the errors.
constexpr char kSource[] = "enterprise/common/async/cyclic_runner";

// A shared action that the test drives by hand.
struct Driven {
  std::shared_ptr<ManualAction> action = std::make_shared<ManualAction>();
  std::shared_ptr<ManualJob> job = std::make_shared<ManualJob>();
  // Without a job returned from Execute, a cancel would have no sub-job whose onCancel the tests
  // could use.
  Driven() { action->job = job; }
};

// A failure of a pass arrives wrapped: the outer error carries the runner's description and tag,
// and the code the pass reported sits one level down as the cause.
void ExpectDescribedFailure(const Common::Error& result, unsigned causeCode) {
  ASSERT_EQ(result.GetCode(), ERROR_JOB_FAILED);
  EXPECT_EQ(result.GetRecord()->Message(), u"ASYNC: Cyclic action execution job.");
  EXPECT_STREQ(result.GetRecord()->file, kSource);
  EXPECT_EQ(result.GetRecord()->line, 65u);
  ASSERT_NE(result.GetRecord()->cause, nullptr);
  EXPECT_EQ(result.GetRecord()->cause->code, causeCode);
}

TEST(CyclicRunnerTest, RepeatsUntilAPassFails) {
  Driven driven;
  RecordingHandler outer;
  const std::shared_ptr<Job> runner = CyclicRunnerImpl::Start(driven.action, outer);
  // Start has already performed the first pass, so the count is 1 on entry. Each success performs
  // the next pass before Completed returns, which leaves 4 executions after the loop.
  for (int pass = 1; pass <= 3; ++pass) {
    EXPECT_EQ(driven.action->executions, pass);
    driven.action->handler->Completed(Common::NoError);
  }
  driven.action->handler->Completed(MakeFailure());
  EXPECT_EQ(driven.action->executions, 4);
  ASSERT_EQ(outer.Count(), 1);
  ExpectDescribedFailure(outer.Last(), 0x1234);
}

TEST(CyclicRunnerTest, FirstPassFailingInsideExecuteEndsTheRun) {
  auto action = std::make_unique<ManualAction>();
  ManualAction* raw = action.get();
  // The script completes the pass from within Execute, so the outer handler has its result before
  // RunCyclically returns.
  action->script = [](ActionHandler& handler) { handler.Completed(MakeFailure()); };
  RecordingHandler outer;
  const std::shared_ptr<Job> runner = RunCyclically(std::move(action), outer);
  EXPECT_EQ(action, nullptr);
  // The raw pointer is still valid because the runner, held by the test, shares ownership of the
  // action.
  EXPECT_EQ(raw->executions, 1);
  ASSERT_EQ(outer.Count(), 1);
  ExpectDescribedFailure(outer.Last(), 0x1234);
}

TEST(CyclicRunnerTest, CancelDuringAPassEndsThroughTheRunningPass) {
  Driven driven;
  // Cancel reaches the job of the pass in progress, and this callback then ends that pass as
  // canceled, on the canceling thread.
  driven.job->onCancel = [&] { driven.action->handler->Completed(MakeTestCanceled()); };
  RecordingHandler outer;
  const std::shared_ptr<Job> runner = CyclicRunnerImpl::Start(driven.action, outer);
  driven.action->handler->Completed(Common::NoError);
  runner->Cancel();
  EXPECT_EQ(driven.job->cancels, 1);
  EXPECT_EQ(driven.action->executions, 2);
  ASSERT_EQ(outer.Count(), 1);
  // The pass itself reported the cancel, so it is wrapped like any other failure, with the
  // canceled code as the cause.
  ExpectDescribedFailure(outer.Last(), ERROR_CANCELED);
}

TEST(CyclicRunnerTest, CancelBetweenPassesStopsTheNextPass) {
  // The pass completes by itself while the cancel is delivered: the cancel stays pending and
  // the next pass ends before it is executed.
  Driven driven;
  driven.job->onCancel = [&] { driven.action->handler->Completed(Common::NoError); };
  RecordingHandler outer;
  const std::shared_ptr<Job> runner = CyclicRunnerImpl::Start(driven.action, outer);
  runner->Cancel();
  EXPECT_EQ(driven.action->executions, 1);
  ASSERT_EQ(outer.Count(), 1);
  const Common::Error result = outer.Last();
  // No pass was running to report this end, so the error is the plain canceled one without a
  // cause, unlike a cancel that a pass reports.
  EXPECT_EQ(result.GetCode(), ERROR_CANCELED);
  EXPECT_STREQ(result.GetRecord()->function, "PreventiveCancel");
  EXPECT_EQ(result.GetRecord()->cause, nullptr);
}

TEST(CyclicRunnerTest, DescribesItself) {
  RecordingHandler outer;
  const Driven driven;
  const std::shared_ptr<Job> runner = CyclicRunnerImpl::Start(driven.action, outer);
  const EntityDescription description = runner->Describe();
  EXPECT_EQ(description.text, u"ASYNC: Cyclic action execution job.");
  EXPECT_STREQ(description.where.function, "Describe");
  EXPECT_EQ(description.where.line, 65u);
  // Ends the run while the borrowed outer handler is still alive.
  driven.action->handler->Completed(MakeFailure());
}

TEST(CyclicRunnerTest, CyclicActionRunsUnderAnotherJobControl) {
  auto owned = std::make_unique<ManualAction>();
  ManualAction* action = owned.get();
  auto job = std::make_shared<ManualJob>();
  action->job = job;
  job->onCancel = [&] { action->handler->Completed(MakeTestCanceled()); };
  std::unique_ptr<Action> cyclic = MakeCyclicAction(std::move(owned));
  EXPECT_EQ(owned, nullptr);

  JobControl control;
  RecordingHandler target;
  // The outer control performs a whole cyclic run as a single step, whose job is the runner.
  control.Perform(*cyclic, &target, nullptr);
  cyclic.reset();  // the runner holds the repeated action
  action->handler->Completed(Common::NoError);
  EXPECT_EQ(action->executions, 2);
  control.Cancel();  // reaches the runner as the sub-job
  ASSERT_EQ(target.Count(), 1);
  // The cause is the canceled code itself, so the failure was wrapped once, with the runner's
  // description, and not again by the outer control.
  ExpectDescribedFailure(target.Last(), ERROR_CANCELED);
  // The step is over, so the control is back in its initial state.
  EXPECT_EQ(control.State(), JobControl::STATE_BEGIN);
}

// Passes complete on other threads (the job service's, or a helper thread without one) while
// the main thread cancels, as the tool's Listen flow does.
class ThreadedPass : public Action {
 public:
  class Pass : public Work {
   public:
    Common::Error Execute() override { return Common::NoError; }
    void Discard() override {}
  };

  std::shared_ptr<Job> Execute(ActionHandler& handler) override {
    // Counted before the pass can complete, so the test may wait on this number to know that
    // passes have started.
    passes.fetch_add(1);
    if (Service* service = GetService()) return service->Execute(pass_, handler);
    // This branch reports nothing but success and returns no job, so a canceled end has to come
    // from the runner's job control.
    std::thread([&handler] { handler.Completed(Common::NoError); }).detach();
    return nullptr;
  }

  // Atomic because passes start on whichever thread completed the previous one while the test's
  // thread reads the count.
  std::atomic<int> passes{0};

 private:
  Pass pass_;
};

TEST(CyclicRunnerTest, CancelFromAnotherThreadEndsTheRun) {
  for (int round = 0; round < 100; ++round) {
    auto action = std::make_unique<ThreadedPass>();
    ThreadedPass* raw = action.get();
    Synchronizer synchronizer;
    const std::shared_ptr<Job> runner = RunCyclically(std::move(action), synchronizer);
    while (raw->passes.load() < 3) std::this_thread::yield();
    runner->Cancel();
    const Common::Error result = synchronizer.Wait(runner);
    // The cancel may meet a running pass or fall between two, so the test accepts any canceled
    // result and does not compare one exact code.
    ASSERT_TRUE(IsCanceled(result)) << "round " << round;
  }
}

uintptr_t StackMark() { return reinterpret_cast<uintptr_t>(__builtin_frame_address(0)); }

// Passes that complete inside their own Execute are taken up by one loop: the stack does not
// grow with the number of passes.
TEST(CyclicRunnerTest, PassesThatCompleteAtOnceDoNotNest) {
  constexpr int kPasses = 50000;
  int passes = 0;
  uintptr_t low = UINTPTR_MAX, high = 0;
  auto action = std::make_unique<ManualAction>();
  action->script = [&](ActionHandler& handler) {
    const uintptr_t mark = StackMark();
    low = std::min(low, mark);
    high = std::max(high, mark);
    // Completing here re-enters Pass while the loop is active: requested_ goes from 1 to 2 and the
    // call returns. The loop then subtracts 1, sees the old value 2 and performs the next pass
    // from the same stack depth. The failure at pass 50000 asks for nothing, so the old value is 1
    // and the loop ends.
    handler.Completed(++passes == kPasses ? MakeFailure() : Common::NoError);
  };
  RecordingHandler outer;
  std::shared_ptr<Job> runner = RunCyclically(std::move(action), outer);
  ASSERT_EQ(outer.Count(), 1);
  EXPECT_EQ(passes, kPasses);
  // With one nested frame or more per pass, 50000 passes would spread the marks far beyond 4096
  // bytes.
  EXPECT_LT(high - low, 4096u);
  ExpectDescribedFailure(outer.Last(), 0x1234);
}

// Passes complete now inside Execute, now on a thread of their own, while the loop that started
// them may still be running: each pass is started once, one at a time, and the run ends once.
TEST(CyclicRunnerTest, PassesCompletingAtOnceAndElsewhereMeetInOneLoop) {
  constexpr int kPasses = 400;
  std::atomic<int> passes{0};
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::mutex mutex;  // guards threads
  std::vector<std::thread> threads;
  auto action = std::make_unique<ManualAction>();
  action->script = [&](ActionHandler& handler) {
    // A nonzero old value means that another pass has started and not yet reached its end.
    if (inside.fetch_add(1) != 0) overlapped.store(true);
    const int pass = ++passes;
    const Common::Error result = pass == kPasses ? MakeFailure() : Common::NoError;
    // Odd passes complete inside Execute and even ones on a new thread, so the last pass, 400,
    // fails on a thread of its own.
    if (pass % 2) {
      inside.fetch_sub(1);
      handler.Completed(result);
      return;
    }
    std::lock_guard<std::mutex> lock(mutex);
    threads.emplace_back([&inside, &handler, result] {
      // Lowered before Completed, because that call may start the next pass at once and it would
      // otherwise count as an overlap.
      inside.fetch_sub(1);
      handler.Completed(result);
    });
  };
  RecordingHandler outer;
  std::shared_ptr<Job> runner = RunCyclically(std::move(action), outer);
  // The final failure comes from another thread, so RunCyclically may return while passes are
  // still going on.
  outer.WaitFor(1);
  std::vector<std::thread> joined;
  {
    // The script that added the last thread may still hold the lock when the outer handler is
    // told; taking it here waits for that addition to finish.
    std::lock_guard<std::mutex> lock(mutex);
    joined.swap(threads);
  }
  // The threads refer to `inside` and to the runner as their handler, so they have to finish
  // before either goes away.
  for (std::thread& thread : joined) thread.join();
  EXPECT_EQ(passes.load(), kPasses);
  EXPECT_FALSE(overlapped.load());
  EXPECT_EQ(outer.Count(), 1);
  runner.reset();
}

}  // namespace
}  // namespace Async
