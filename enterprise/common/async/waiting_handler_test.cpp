// Waiting handlers, synchronizers, scoped callbacks and the callback storages.
#include "enterprise/common/async/waiting_handler.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "enterprise/common/async/job_control.h"
#include "enterprise/common/async/service.h"
#include "enterprise/common/async/synchronization_callback.h"
#include "enterprise/common/async/synchronization_callback_storage.h"
#include "enterprise/common/async/test_support.h"
#include "enterprise/common/async/tls_synchronization_callback_storage.h"

namespace Async {
namespace {

using Testing::AssertionText;
using Testing::MakeFailure;
using Testing::ManualAction;
using Testing::ManualJob;
using Testing::TraceRecorder;

// Records the waits it is told of, with a name, in a shared log.
class LoggingCallback : public ScopedSynchronizationCallback {
 public:
  // The log is held by reference, so each test declares it ahead of the callbacks that write to
  // it.
  LoggingCallback(std::vector<std::pair<char, Job*>>& log, char name, bool handles = false)
      : log_(log), name_(name), handles_(handles) {}

  bool OnWait(Job* job) override {
    log_.push_back({name_, job});
    return handles_;
  }

 private:
  std::vector<std::pair<char, Job*>>& log_;
  char name_;
  bool handles_;
};

using Log = std::vector<std::pair<char, Job*>>;

TEST(WaitingHandlerTest, ResultThatCameFirstIsReturnedAtOnce) {
  WaitingHandler handler(true);
  // The event is set before anyone waits; it stays set until the first Wait consumes it.
  handler.Completed(MakeFailure());
  EXPECT_EQ(handler.Wait(nullptr).GetCode(), 0x1234u);
  // Auto-reset: the handler serves a second wait.
  handler.Completed(Common::NoError);
  EXPECT_EQ(handler.Wait(nullptr).GetRecord(), nullptr);
}

TEST(WaitingHandlerTest, WaitsForACompletionOnAnotherThread) {
  // Repeated so that the completion lands sometimes before and sometimes after the wait begins.
  // Each round has its own code, for example 0x103 in round 3.
  for (int round = 0; round < 50; ++round) {
    JobControl control;
    WaitingHandler handler(true);
    ManualAction action;
    // The action's handler pointer is filled in by Execute, so this has to come before the thread
    // that completes through it.
    control.Perform(action, &handler, nullptr);
    std::thread completer([&] { action.handler->Completed(MakeFailure(0x100 + round)); });
    EXPECT_EQ(handler.Wait(nullptr).GetCode(), 0x100u + round);
    // The thread captures this round's locals by reference and must end before they are destroyed.
    completer.join();
  }
}

TEST(WaitingHandlerTest, SynchronizerWaitsWithItsJob) {
  Log log;
  LoggingCallback callback(log, 'a');
  auto job = std::make_shared<ManualJob>();
  Synchronizer synchronizer;
  std::thread completer([&] { synchronizer.Completed(MakeFailure(0x42)); });
  EXPECT_EQ(synchronizer.Wait(job).GetCode(), 0x42u);
  completer.join();
  // Waiting notifies once, on the waiting thread, with the raw pointer taken from the shared job;
  // completing notifies nobody.
  EXPECT_EQ(log, (Log{{'a', job.get()}}));
}

TEST(SynchronizationCallbackTest, WaitNotifiesTheChainFromTheTop) {
  Log log;
  LoggingCallback bottom(log, 'b');
  LoggingCallback top(log, 't');
  // Constructing a scoped callback puts it on the chain, so the one declared last is on top.
  EXPECT_EQ(GetSynchronizationCallbackStorage().GetTop(), &top);
  EXPECT_EQ(top.GetNext(), &bottom);
  WaitingHandler handler(true);
  handler.Completed(Common::NoError);
  // The result is already there, yet the callbacks are still told, because Wait notifies before it
  // looks at the event.
  handler.Wait(nullptr);  // a null job is passed on as it is
  ManualJob job;
  NotifyWait(&job);
  EXPECT_EQ(log, (Log{{'t', nullptr}, {'b', nullptr}, {'t', &job}, {'b', &job}}));
}

TEST(SynchronizationCallbackTest, HandledWaitStopsTheWalk) {
  Log log;
  LoggingCallback bottom(log, 'b');
  // Its OnWait returns true, which ends the walk before the bottom callback is reached.
  LoggingCallback top(log, 't', true);
  NotifyWait(nullptr);
  EXPECT_EQ(log, (Log{{'t', nullptr}}));
}

TEST(SynchronizationCallbackTest, PopsRestoreTheChain) {
  Log log;
  LoggingCallback bottom(log, 'b');
  {
    LoggingCallback inner(log, 'i');
    EXPECT_EQ(GetSynchronizationCallbackStorage().GetTop(), &inner);
  }
  // The inner callback left the chain when its scope closed, and the one below it is the top
  // again.
  EXPECT_EQ(GetSynchronizationCallbackStorage().GetTop(), &bottom);
  NotifyWait(nullptr);
  EXPECT_EQ(log, (Log{{'b', nullptr}}));
}

TEST(SynchronizationCallbackTest, EmptyChainIsFine) {
  EXPECT_EQ(GetSynchronizationCallbackStorage().GetTop(), nullptr);
  NotifyWait(nullptr);
}

TEST(SynchronizationCallbackTest, SecondNextIsRefused) {
  // The recorder is shared by the whole process, so reports from earlier tests would otherwise
  // show up in the comparison below.
  TraceRecorder::Get().Clear();
  Log log;
  LoggingCallback bottom(log, 'b');
  LoggingCallback top(log, 't');
  top.SetNext(&top);
  EXPECT_EQ(top.GetNext(), &bottom);
  EXPECT_EQ(TraceRecorder::Get().Assertions(),
            std::vector<std::string>{AssertionText(
                "Next == 0", "enterprise/common/async/synchronization_callback", 103)});
}

TEST(SynchronizationCallbackTest, ChainsBelongToTheirThreads) {
  Log log;
  LoggingCallback mine(log, 'm');
  Log otherLog;
  // Starts out non-null so that finding null after the join shows the other thread really stored
  // what it saw.
  SynchronizationCallback* seenTop = &mine;
  std::thread other([&] {
    seenTop = GetSynchronizationCallbackStorage().GetTop();
    // This thread's chain is still empty, so nothing is logged; only the second notification,
    // after the callback below is constructed, reaches a log.
    NotifyWait(nullptr);
    LoggingCallback theirs(otherLog, 'o');
    NotifyWait(nullptr);
  });
  // The join also orders the other thread's writes to the logs and the seen top before the reads
  // that follow.
  other.join();
  EXPECT_EQ(seenTop, nullptr);
  EXPECT_TRUE(log.empty());
  EXPECT_EQ(otherLog, (Log{{'o', nullptr}}));
  EXPECT_EQ(GetSynchronizationCallbackStorage().GetTop(), &mine);
}

TEST(SynchronizationCallbackTest, StorageIsTheServicesWhenThereIsOne) {
  Service* service = GetService();
  SynchronizationCallbackStorage& expected = service
                                                 ? service->GetSynchronizationCallbackStorage()
                                                 : TlsSynchronizationCallbackStorage::Instance();
  // Compares addresses, since it has to be the very same storage and not just one of the same
  // kind.
  EXPECT_EQ(&GetSynchronizationCallbackStorage(), &expected);
}

// Only the thread-local storage carries suppression counts.
TEST(SynchronizationCallbackTest, SuppressedNotificationsComeWhenTheSuppressionEnds) {
  if (GetService()) GTEST_SKIP() << "the service keeps the chains";
  Log log;
  LoggingCallback bottom(log, 'b');
  LoggingCallback middle(log, 'm');
  // Set directly on the middle callback, so the bottom one keeps its count of 0 and is silent only
  // because the walk never gets that far.
  middle.SetSuppressionCount(1);
  NotifyWait(nullptr);  // stops at the suppressing callback, which counts it
  EXPECT_TRUE(log.empty());
  EXPECT_EQ(middle.GetNotificationCount(), 1u);
  {
    LoggingCallback top(log, 't');
    EXPECT_EQ(top.GetSuppressionCount(), 1);  // inherited from the callback below
    // Changing the count directly delivers nothing; the pop does. It applies 0 - 1 = -1 to the
    // middle callback, whose count goes from 1 to 0 while one notification is outstanding.
    top.SetSuppressionCount(0);
  }  // popping hands the lower count down: the held-back wait is delivered now
  EXPECT_EQ(middle.GetSuppressionCount(), 0);
  // The late walk starts at the middle callback, so the popped one logs nothing, and it carries a
  // null job.
  EXPECT_EQ(log, (Log{{'m', nullptr}, {'b', nullptr}}));
}

}  // namespace
}  // namespace Async
