// Action sequences: the empty sequence, steps that complete at once, the stop codes, failures,
// the cyclic form, a queue that grows during a run, and cancellation before, during and after.
#include "enterprise/common/async/action_sequence.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/common/mutex.h"
#include "enterprise/common/async/complete_immediately.h"
#include "enterprise/common/async/error.h"
#include "enterprise/common/async/service.h"
#include "enterprise/common/async/test_support.h"

namespace Async {
namespace {

using Testing::MakeFailure;
using Testing::ManualAction;
using Testing::ManualJob;
using Testing::RecordingHandler;

constexpr unsigned kStopSequence = 0xf9000e;
constexpr unsigned kStopCycle = 0xf9000f;

uintptr_t StackMark() { return reinterpret_cast<uintptr_t>(__builtin_frame_address(0)); }

// Completes at once with `result` and counts its executions in `log` (borrowed).
class ImmediateAction : public Action {
 public:
  ImmediateAction(std::vector<int>& log, int id, Common::Error result = Common::NoError)
      : log_(log), id_(id), result_(std::move(result)) {}
  std::shared_ptr<Job> Execute(ActionHandler& handler) override {
    log_.push_back(id_);
    return CompleteImmediately(handler, result_);
  }

 private:
  std::vector<int>& log_;
  int id_;
  Common::Error result_;
};

class CyclicSequence : public ActionSequence {
 public:
  bool IsCyclic(ActionHandler&) override { return true; }
};

Common::Error WithCause(unsigned code, unsigned causeCode) {
  Common::Error error = MakeFailure(code);
  error.SetCause(MakeFailure(causeCode));
  return error;
}

// A run of steps that complete at once ends inside Execute; with a service a tick may have
// handed the loop to a service thread, which then ends it.
void ExpectEnded(RecordingHandler& handler) {
  if (GetService()) handler.WaitFor(1);
  ASSERT_EQ(handler.Count(), 1);
}

void ExpectDescribedFailure(const Common::Error& result, unsigned causeCode) {
  ASSERT_EQ(result.GetCode(), ERROR_JOB_FAILED);
  EXPECT_EQ(result.GetRecord()->Message(), u"ASYNC: Unidentified job.");
  ASSERT_NE(result.GetRecord()->cause, nullptr);
  EXPECT_EQ(result.GetRecord()->cause->code, causeCode);
}

TEST(ActionSequenceTest, AnEmptySequenceSucceedsAtOnce) {
  ActionSequence sequence;
  sequence.Add(nullptr);  // ignored: still empty
  RecordingHandler handler;
  EXPECT_EQ(sequence.Execute(handler), nullptr);
  ASSERT_EQ(handler.Count(), 1);
  EXPECT_TRUE(IsSuccess(handler.Last()));
}

TEST(ActionSequenceTest, ImmediateStepsRunInOrderInOneLoop) {
  std::vector<int> log;
  ActionSequence sequence;
  for (int id = 1; id <= 3; ++id) {
    sequence.Add(std::make_shared<ImmediateAction>(log, id));
    sequence.Add(nullptr);
  }
  RecordingHandler handler;
  const std::shared_ptr<Job> job = sequence.Execute(handler);
  ExpectEnded(handler);
  EXPECT_TRUE(IsSuccess(handler.Last()));
  EXPECT_EQ(log, (std::vector<int>{1, 2, 3}));
}

TEST(ActionSequenceTest, ManyImmediateStepsDoNotDeepenTheStack) {
  std::vector<int> log;
  uintptr_t low = UINTPTR_MAX, high = 0;
  class Marking : public Action {
   public:
    Marking(uintptr_t& low, uintptr_t& high) : low_(low), high_(high) {}
    std::shared_ptr<Job> Execute(ActionHandler& handler) override {
      if (Common::CurrentThreadId() == self_) {
        const uintptr_t mark = StackMark();
        low_ = std::min(low_, mark);
        high_ = std::max(high_, mark);
      }
      return CompleteImmediatelyWithSuccess(handler);
    }

   private:
    const uint64_t self_ = Common::CurrentThreadId();
    uintptr_t& low_;
    uintptr_t& high_;
  };
  ActionSequence sequence;
  for (int i = 0; i < 20000; ++i) sequence.Add(std::make_shared<Marking>(low, high));
  RecordingHandler handler;
  const std::shared_ptr<Job> job = sequence.Execute(handler);
  ExpectEnded(handler);
  EXPECT_LT(high - low, 4096u);
}

TEST(ActionSequenceTest, StopCodesAndFailuresEndTheRun) {
  struct Case {
    bool cyclic;
    Common::Error failure;
    bool success;
  };
  const Case cases[] = {
      {false, WithCause(0x4444, kStopSequence), true},
      {true, WithCause(0x4444, kStopSequence), true},
      {true, MakeFailure(kStopCycle), true},
      {false, MakeFailure(kStopCycle), false},  // the cycle's stop means nothing here
      {false, MakeFailure(0x5555), false},
  };
  for (const Case& c : cases) {
    std::vector<int> log;
    std::unique_ptr<ActionSequence> sequence =
        c.cyclic ? std::make_unique<CyclicSequence>() : std::make_unique<ActionSequence>();
    sequence->Add(std::make_shared<ImmediateAction>(log, 1));
    sequence->Add(std::make_shared<ImmediateAction>(log, 2, c.failure));
    sequence->Add(std::make_shared<ImmediateAction>(log, 3));
    RecordingHandler handler;
    const std::shared_ptr<Job> job = sequence->Execute(handler);
    ExpectEnded(handler);
    EXPECT_EQ(log, (std::vector<int>{1, 2}));
    if (c.success) {
      EXPECT_TRUE(IsSuccess(handler.Last()));
    } else {
      ExpectDescribedFailure(handler.Last(), c.failure.GetCode());
    }
  }
}

TEST(ActionSequenceTest, ACyclicSequenceStartsOverUntilItsStopCode) {
  std::vector<int> log;
  int round = 0;
  class Counting : public Action {
   public:
    explicit Counting(int& round) : round_(round) {}
    std::shared_ptr<Job> Execute(ActionHandler& handler) override {
      return CompleteImmediately(handler,
                                 ++round_ == 5000 ? MakeFailure(kStopCycle) : Common::NoError);
    }

   private:
    int& round_;
  };
  CyclicSequence sequence;
  sequence.Add(std::make_shared<ImmediateAction>(log, 1));
  sequence.Add(std::make_shared<Counting>(round));
  RecordingHandler handler;
  const std::shared_ptr<Job> job = sequence.Execute(handler);
  ExpectEnded(handler);
  EXPECT_TRUE(IsSuccess(handler.Last()));
  EXPECT_EQ(log.size(), 5000u);
}

// An action added while a run waits in its last step is still performed by that run.
TEST(ActionSequenceTest, AnActionAddedDuringARunIsPerformed) {
  std::vector<int> log;
  auto first = std::make_shared<ManualAction>();
  ActionSequence sequence;
  sequence.Add(first);
  RecordingHandler handler;
  const std::shared_ptr<Job> job = sequence.Execute(handler);
  ASSERT_EQ(first->executions, 1);
  // Enough to make the queue reallocate its blocks.
  for (int id = 0; id < 600; ++id) sequence.Add(std::make_shared<ImmediateAction>(log, id));
  first->handler->Completed(Common::NoError);
  ExpectEnded(handler);
  EXPECT_TRUE(IsSuccess(handler.Last()));
  EXPECT_EQ(log.size(), 600u);
}

TEST(ActionSequenceTest, CancelDuringAStepEndsTheRunCanceled) {
  auto first = std::make_shared<ManualAction>();
  auto firstJob = std::make_shared<ManualJob>();
  first->job = firstJob;
  std::vector<int> log;
  ActionHandler* pending = nullptr;
  firstJob->onCancel = [&] { pending->Completed(Testing::MakeTestCanceled()); };
  ActionSequence sequence;
  sequence.Add(first);
  sequence.Add(std::make_shared<ImmediateAction>(log, 2));
  RecordingHandler handler;
  const std::shared_ptr<Job> job = sequence.Execute(handler);
  pending = first->handler;
  job->Cancel();
  ASSERT_EQ(handler.Count(), 1);
  EXPECT_TRUE(IsCanceled(handler.Last()));
  EXPECT_EQ(handler.Last().GetCode(), ERROR_JOB_FAILED);
  EXPECT_TRUE(log.empty());
  job->Cancel();  // after completion: nothing more happens
  EXPECT_EQ(handler.Count(), 1);
}

// A cancel that arrives while a step is completing by itself stays pending and ends the next
// step before it starts, as the plain canceled error.
TEST(ActionSequenceTest, CancelBetweenStepsPreventsTheNextOne) {
  std::vector<int> log;
  std::shared_ptr<Job> job;
  auto first = std::make_shared<ManualAction>();
  auto second = std::make_shared<ManualAction>();
  second->script = [&](ActionHandler& handler) {
    job->Cancel();
    handler.Completed(Common::NoError);
  };
  ActionSequence sequence;
  sequence.Add(first);
  sequence.Add(second);
  sequence.Add(std::make_shared<ImmediateAction>(log, 3));
  RecordingHandler handler;
  job = sequence.Execute(handler);
  first->handler->Completed(Common::NoError);
  EXPECT_EQ(second->executions, 1);
  EXPECT_TRUE(log.empty());
  ASSERT_EQ(handler.Count(), 1);
  EXPECT_EQ(handler.Last().GetCode(), ERROR_CANCELED);
}

// Steps complete on other threads while the main thread cancels at varying moments: the handler
// is told exactly once, canceled or with success, and the job goes when its holders let go.
TEST(ActionSequenceTest, CancelRacesStepsCompletingElsewhere) {
  class ThreadedAction : public Action {
   public:
    std::shared_ptr<Job> Execute(ActionHandler& handler) override {
      auto job = std::make_shared<ManualJob>();
      std::lock_guard<std::mutex> lock(mutex);
      threads.emplace_back([&handler] {
        std::this_thread::sleep_for(std::chrono::microseconds(50));
        handler.Completed(Common::NoError);
      });
      return job;
    }
    ~ThreadedAction() override {
      for (std::thread& thread : threads) thread.join();
    }
    std::mutex mutex;  // guards threads
    std::vector<std::thread> threads;
  };
  int canceled = 0;
  for (int round = 0; round < 40; ++round) {
    auto action = std::make_shared<ThreadedAction>();
    RecordingHandler handler;
    {
      ActionSequence sequence;
      for (int i = 0; i < 5; ++i) sequence.Add(action);
      std::shared_ptr<Job> job = sequence.Execute(handler);
      std::this_thread::sleep_for(std::chrono::microseconds(round * 20));
      job->Cancel();
      handler.WaitFor(1);
      job.reset();
    }
    {
      std::vector<std::thread> threads;
      {
        std::lock_guard<std::mutex> lock(action->mutex);
        threads.swap(action->threads);
      }
      for (std::thread& thread : threads) thread.join();
    }
    EXPECT_EQ(handler.Count(), 1);
    const Common::Error last = handler.Last();
    EXPECT_TRUE(IsSuccess(last) || IsCanceled(last));
    canceled += IsCanceled(last) ? 1 : 0;
  }
  EXPECT_GT(canceled, 0);
}

// The holder lets go of the job from the outer handler, on the thread that completes the last
// step: the job goes once that completion has returned.
TEST(ActionSequenceTest, TheHolderMayDropTheJobFromTheLastCompletion) {
  for (const bool fail : {false, true}) {
    auto last = std::make_shared<ManualAction>();
    ActionSequence sequence;
    sequence.Add(last);
    RecordingHandler handler;
    std::shared_ptr<Job> job;
    handler.onCompleted = [&job](const Common::Error&) { job.reset(); };
    job = sequence.Execute(handler);
    std::weak_ptr<Job> watch = job;
    std::thread completer(
        [&] { last->handler->Completed(fail ? MakeFailure() : Common::Error(Common::NoError)); });
    completer.join();
    EXPECT_EQ(handler.Count(), 1);
    EXPECT_TRUE(watch.expired());
  }
}

}  // namespace
}  // namespace Async
