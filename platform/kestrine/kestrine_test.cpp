// libkestrine.so: the service setting, the work pool, the metronomes and the callback chains.
// Only the interfaces' headers and the core library are used, as the system itself does.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/common/testing/failing_allocation.h"
#include "enterprise/common/async/error.h"
#include "enterprise/common/async/service.h"
#include "platform/kestrine/thread_callback_storage.h"
#include "platform/kestrine/ticking_metronome.h"
#include "platform/kestrine/work_pool.h"

namespace Kestrine {
namespace {

using namespace std::chrono_literals;

// Records its completions and the threads they came on.
class Handler : public Async::ActionHandler {
 public:
  // Notifies while still holding the mutex: a thread in Wait cannot return, and so cannot destroy
  // this handler, before notify_all is done.
  void Completed(const Common::Error& result) override {
    std::lock_guard<std::mutex> lock(mutex_);
    results_.push_back(result);
    thread_ = std::this_thread::get_id();
    arrived_.notify_all();
  }

  // The first result, once it has arrived.
  Common::Error Wait() {
    // The result stays in the vector, so Wait can be called repeatedly and does not change Count.
    // Without a completion it blocks forever.
    std::unique_lock<std::mutex> lock(mutex_);
    arrived_.wait(lock, [this] { return !results_.empty(); });
    return results_.front();
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return results_.size();
  }
  // The thread of the latest completion; before the first one it is the default id, which stands
  // for no thread.
  std::thread::id Thread() {
    std::lock_guard<std::mutex> lock(mutex_);
    return thread_;
  }

 private:
  std::mutex mutex_;  // guards the fields below
  std::condition_variable arrived_;
  std::vector<Common::Error> results_;
  std::thread::id thread_;
};

// A work that returns a given result, or blocks until released.
class TestWork : public Async::Work {
 public:
  explicit TestWork(Common::Error result = Common::NoError) : result_(std::move(result)) {}

  // Counts itself before it blocks, so a test that sees `executed` at 1 knows that the work has
  // started and can no longer be discarded as unstarted. The throws come after the release.
  Common::Error Execute() override {
    executed.fetch_add(1);
    std::unique_lock<std::mutex> lock(mutex_);
    released_.wait(lock, [this] { return !blocks_; });
    if (throws == 1) throw std::runtime_error("broken work");
    if (throws == 2) throw 42;
    return result_;
  }
  void Discard() override { discarded.fetch_add(1); }

  // Sets the flag without the mutex, so it must be called before the work is handed to a pool,
  // while no other thread can read it.
  void Block() { blocks_ = true; }
  // Takes the mutex so that the change cannot slip in between the waiter's check of `blocks_` and
  // its going to sleep, which would lose the wakeup.
  void Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    blocks_ = false;
    released_.notify_all();
  }

  // Atomic because the tests read the counts while a pool thread may be changing them.
  std::atomic<int> executed{0};
  std::atomic<int> discarded{0};
  int throws = 0;  // 1: a standard exception, 2: anything else

 private:
  Common::Error result_;
  std::mutex mutex_;  // guards blocks_
  std::condition_variable released_;
  bool blocks_ = false;
};

Common::Error Failure() {
  return Common::Error(0x77, u"work failed", Common::MakeLineTag("kestrine_test", "Failure", 1));
}

TEST(KestrineServiceTest, SettingSelectsTheService) {
  const char* setting = std::getenv("TARNWICK_ASYNC_SERVICE");
  // The test holds under either setting: with "none" it expects a null service, otherwise a real
  // one.
  const bool none = setting && std::string(setting) == "none";
  Async::Service* service = nullptr;
  // Running without a service is no error: the status is 0 even when the pointer comes back null.
  EXPECT_EQ(GetAsyncService(&service), 0);
  EXPECT_EQ(service == nullptr, none);
  Async::Service* again = nullptr;
  GetAsyncService(&again);
  EXPECT_EQ(again, service);  // one service per process
  EXPECT_EQ(GetAsyncService(nullptr), -1);
  if (service) {
    EXPECT_EQ(&service->GetMetronomeSource().GetMetronome(60),
              &service->GetMetronomeSource().GetMetronome(60));
  }
}

TEST(WorkPoolTest, RunsAwayFromTheCallerAndReportsOnce) {
  WorkPool pool(4);
  struct Row {
    const char* name;
    int throws;
    unsigned code;
  };
  // `code` is the expected result and also picks the work's return value: 0x77 makes it return
  // Failure(). In the two exception rows Execute throws, so its return value is never reached.
  const Row rows[] = {{"success", 0, 0},
                      {"failure", 0, 0x77},
                      {"standard exception", 1, Async::ERROR_OPERATION_STD_EXCEPTION},
                      {"other exception", 2, Async::ERROR_OPERATION_UNKNOWN_EXCEPTION}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TestWork work(row.code == 0x77 ? Failure() : Common::NoError);
    work.throws = row.throws;
    Handler handler;
    const std::shared_ptr<Async::Job> job = pool.Execute(work, handler);
    ASSERT_NE(job, nullptr);
    EXPECT_EQ(handler.Wait().GetCode(), row.code);
    // Read after Wait, since before the completion there is no thread to compare.
    EXPECT_NE(handler.Thread(), std::this_thread::get_id());
    job->Cancel();  // after the completion: nothing happens
    EXPECT_EQ(handler.Count(), 1u);
    EXPECT_EQ(work.discarded, 0);
  }
  // A separate run for the text: the message must carry the exception's what().
  TestWork throwing;
  throwing.throws = 1;
  Handler handler;
  pool.Execute(throwing, handler);
  EXPECT_EQ(handler.Wait().GetRecord()->Message(),
            u"ASYNC: STD exception 'broken work' has occurred during operation 'Run work'.");
}

TEST(WorkPoolTest, AnExecuteThatFailsLeavesNoWorkBehind) {
  // Every allocation of Execute fails in turn (its thread's start among them), until one runs.
  bool executed = false;
  // Each round permits one more allocation than the last, and the loop stops at the first Execute
  // that gets through. The limit of 1000 ends it if none does, and the last check then fails.
  for (int64_t allowed = 0; allowed < 1000 && !executed; ++allowed) {
    SCOPED_TRACE(allowed);
    TestWork work;
    Handler handler;
    TestWork next;
    Handler nextHandler;
    {
      // The works and handlers are declared outside this scope, so they outlive the pool, and
      // their counts are read only after it has been destroyed.
      WorkPool pool(4);
      {
        Testing::FailingAllocation failing(allowed);
        try {
          pool.Execute(work, handler);
          // Reached only if Execute returned without throwing.
          executed = true;
        } catch (const std::bad_alloc&) {
        }
      }
      // A failed Execute must not complete its handler, so waiting for it would never end.
      if (executed) {
        EXPECT_EQ(handler.Wait().GetCode(), 0u);
      }
      // The pool still works, and a failed work is not run by the next one's thread.
      pool.Execute(next, nextHandler);
      EXPECT_EQ(nextHandler.Wait().GetCode(), 0u);
    }
    // A failed Execute has to leave no trace: the work neither ran nor was discarded, and the
    // handler heard nothing, because the caller has already learned of the failure from the
    // exception.
    EXPECT_EQ(work.executed, executed ? 1 : 0);
    EXPECT_EQ(handler.Count(), executed ? 1u : 0u);
    EXPECT_EQ(work.discarded, 0);
  }
  EXPECT_TRUE(executed);
}

TEST(WorkPoolTest, CancelBeforeStartDiscardsTheWork) {
  // With a single thread, held by the blocker, the second work is sure to be still waiting when it
  // is canceled.
  WorkPool pool(1);
  TestWork blocker;
  blocker.Block();
  Handler blockerHandler;
  pool.Execute(blocker, blockerHandler);
  while (blocker.executed.load() == 0) std::this_thread::yield();

  TestWork queued;
  Handler queuedHandler;
  const std::shared_ptr<Async::Job> job = pool.Execute(queued, queuedHandler);
  // Cancel completes the handler before it returns, so the count can be checked at once without
  // waiting.
  job->Cancel();
  EXPECT_EQ(queuedHandler.Count(), 1u);  // inside Cancel, on this thread
  EXPECT_EQ(queuedHandler.Thread(), std::this_thread::get_id());
  EXPECT_EQ(queuedHandler.Wait().GetCode(), Async::ERROR_CANCELED);
  EXPECT_EQ(queued.discarded, 1);

  // Lets the pool's only thread leave Execute; the canceled work must not have disturbed the one
  // that was running.
  blocker.Release();
  EXPECT_EQ(blockerHandler.Wait().GetCode(), 0u);
}

TEST(WorkPoolTest, RunningWorkRunsToItsEnd) {
  WorkPool pool(2);
  TestWork work(Failure());
  work.Block();
  Handler handler;
  const std::shared_ptr<Async::Job> job = pool.Execute(work, handler);
  while (work.executed.load() == 0) std::this_thread::yield();
  // The work is already inside Execute, so Cancel neither completes the handler nor discards the
  // work.
  job->Cancel();
  EXPECT_EQ(handler.Count(), 0u);
  work.Release();
  // The work's own failure arrives, not ERROR_CANCELED.
  EXPECT_EQ(handler.Wait().GetCode(), 0x77u);
  EXPECT_EQ(work.discarded, 0);
}

TEST(WorkPoolTest, WorkWaitingForOtherWorkGetsAThread) {
  WorkPool pool(8);
  TestWork second;
  // Even once started, the second work stays in Execute until the first releases it, and the first
  // waits for that start. Both must therefore be running at the same time, on two threads.
  second.Block();
  // The first work waits until the second one has run: the pool must not queue the second
  // behind it.
  class Waiting : public Async::Work {
   public:
    explicit Waiting(TestWork& other) : other_(other) {}
    Common::Error Execute() override {
      while (other_.executed.load() == 0) std::this_thread::yield();
      other_.Release();
      return Common::NoError;
    }
    void Discard() override {}

   private:
    TestWork& other_;
  } first(second);
  Handler firstHandler;
  Handler secondHandler;
  pool.Execute(first, firstHandler);
  pool.Execute(second, secondHandler);
  EXPECT_EQ(firstHandler.Wait().GetCode(), 0u);
  EXPECT_EQ(secondHandler.Wait().GetCode(), 0u);
}

TEST(WorkPoolTest, CancelRacesTheStartExactlyOnce) {
  WorkPool pool(4);
  // Many short rounds, so that the cancel meets the start at different moments.
  for (int round = 0; round < 2000; ++round) {
    TestWork work;
    Handler handler;
    const std::shared_ptr<Async::Job> job = pool.Execute(work, handler);
    // Shifts the moment of the cancel: round 3 cancels at once, while rounds 4 and 5 yield first.
    if (round % 3) std::this_thread::yield();
    job->Cancel();
    const Common::Error result = handler.Wait();
    // Either it ran (and was reported by the pool) or it was discarded (and reported here).
    EXPECT_EQ(work.executed.load() + work.discarded.load(), 1) << "round " << round;
    // The code must agree with what happened to the work: 0 if it ran, ERROR_CANCELED if it was
    // discarded.
    EXPECT_EQ(result.GetCode(), work.executed.load() ? 0u : Async::ERROR_CANCELED);
    // The pool thread may still be leaving the job; wait until it lets the work go.
    while (job.use_count() > 1) std::this_thread::yield();
    // Once `job` is the last reference the pool is done with it, so a second completion would
    // already show in the count.
    EXPECT_EQ(handler.Count(), 1u);
  }
}

TEST(TickingMetronomeTest, TickCompletesWaitsOnItsThread) {
  TickingMetronome metronome(5ms);
  Handler first;
  Handler second;
  const auto start = std::chrono::steady_clock::now();
  const std::shared_ptr<Async::Job> a = metronome.WaitTick(first);
  const std::shared_ptr<Async::Job> b = metronome.WaitTick(second);
  EXPECT_EQ(first.Wait().GetRecord(), nullptr);
  EXPECT_EQ(second.Wait().GetRecord(), nullptr);
  // The bound is below the 5 ms period because beats count from the start of the metronome's
  // thread, not from the wait: a wait made 3 ms into a beat is completed about 2 ms later.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1ms);
  EXPECT_NE(first.Thread(), std::this_thread::get_id());
  a->Cancel();  // after its tick: nothing
  EXPECT_EQ(first.Count(), 1u);
}

TEST(TickingMetronomeTest, CanceledWaitFailsOnceAndGetsNoTick) {
  // The long period leaves Cancel time to come before the first beat.
  TickingMetronome metronome(20ms);
  Handler handler;
  const std::shared_ptr<Async::Job> job = metronome.WaitTick(handler);
  job->Cancel();
  EXPECT_EQ(handler.Count(), 1u);
  EXPECT_EQ(handler.Wait().GetCode(), Async::ERROR_CANCELED);
  // A second wait on the same metronome shows that a tick has passed, and the canceled wait must
  // not have been completed again by it.
  Handler later;
  metronome.WaitTick(later);
  later.Wait();  // a tick has come since
  EXPECT_EQ(handler.Count(), 1u);
}

TEST(TickingMetronomeTest, CancelRacesTheTickExactlyOnce) {
  TickingMetronome metronome(1ms);
  for (int round = 0; round < 500; ++round) {
    Handler handler;
    const std::shared_ptr<Async::Job> job = metronome.WaitTick(handler);
    // Moves the cancel across the tick by 0 to 49 yields: rounds 0 and 50 cancel at once, round 49
    // yields 49 times.
    for (int i = 0; i < round % 50; ++i) std::this_thread::yield();
    job->Cancel();
    const Common::Error result = handler.Wait();
    // Either side may win the race; what matters is that the handler hears from just one of them.
    EXPECT_TRUE(result.GetCode() == 0 || result.GetCode() == Async::ERROR_CANCELED);
    // The tick thread drops its reference once it is done with the wait.
    while (job.use_count() > 1) std::this_thread::yield();
    EXPECT_EQ(handler.Count(), 1u) << "round " << round;
  }
}

TEST(TickingMetronomeTest, SourceKeepsOneMetronomePerPeriod) {
  TickingMetronomeSource source;
  // Compares addresses: the same period must give the same object, not merely an equal one.
  EXPECT_EQ(&source.GetMetronome(3), &source.GetMetronome(3));
  EXPECT_NE(&source.GetMetronome(3), &source.GetMetronome(4));
}

// A plain callback of the interface, as the storage sees it.
class Callback : public Async::SynchronizationCallback {
 public:
  // `handles` is what OnWait returns; true makes the storage stop at this callback.
  Callback(std::vector<char>& log, char name, bool handles = false)
      : log_(log), name_(name), handles_(handles) {}
  // The link to the next callback is kept here, in the callback itself, so the storage allocates
  // nothing to build its chain.
  SynchronizationCallback* GetNext() override { return next_; }
  void SetNext(SynchronizationCallback* next) override { next_ = next; }
  bool OnWait(Async::Job*) override {
    log_.push_back(name_);
    return handles_;
  }

 private:
  std::vector<char>& log_;
  char name_;
  bool handles_;
  SynchronizationCallback* next_ = nullptr;
};

TEST(ThreadCallbackStorageTest, OneChainPerThread) {
  ThreadCallbackStorage storage;
  std::vector<char> log;
  Callback bottom(log, 'b');
  Callback stopper(log, 's', true);
  Callback top(log, 't');
  storage.Push(&bottom);
  storage.Push(&top);
  EXPECT_EQ(storage.GetTop(), &top);
  storage.NotifyWait(nullptr);
  // The last one pushed is told first, and as neither handles the wait, both are told.
  EXPECT_EQ(log, (std::vector<char>{'t', 'b'}));

  // A new thread starts with an empty chain, so its NotifyWait reaches nobody and the log keeps
  // its two entries.
  std::thread other([&] {
    EXPECT_EQ(storage.GetTop(), nullptr);
    storage.NotifyWait(nullptr);
  });
  other.join();
  EXPECT_EQ(log.size(), 2u);

  EXPECT_EQ(storage.Pop(), &top);
  EXPECT_EQ(storage.Pop(), &bottom);
  // Popping an empty chain gives null and leaves it empty.
  EXPECT_EQ(storage.Pop(), nullptr);

  log.clear();
  Callback last(log, 'l');
  storage.Push(&last);
  storage.Push(&stopper);
  storage.NotifyWait(nullptr);
  // The stopper is on top and handles the wait, so `last` below it is not told.
  EXPECT_EQ(log, (std::vector<char>{'s'}));
  // The chain must be emptied before the callbacks go out of scope: the thread's slot outlives
  // this storage and would keep pointing at them.
  storage.Pop();
  storage.Pop();
}

}  // namespace
}  // namespace Kestrine
