// The watch of calls that cannot wait: each entry fires once, at its cancel or at its deadline,
// and never once it has gone.
#include "platform/viewhost/call_watch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stop_token>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using Viewhost::CallWatch;

// Counts the fires of one entry and remembers the last reason.
struct Fired {
  Viewhost::Wakeup wakeup;
  std::atomic<int> count{0};
  std::atomic<int> reason{-1};
  void operator()(CallWatch::Reason why) {
    // Stored before the count goes up, so a thread that has seen a count above 0 reads the reason
    // that belongs to that fire.
    reason.store(static_cast<int>(why));
    count.fetch_add(1);
    wakeup.Wake();
  }
  bool WaitFired(milliseconds limit) {
    // A fire that came before the wait is not lost: the count is looked at first, and the wait
    // then ends at once.
    return wakeup.WaitUntil(Clock::now() + limit, [&] { return count.load() > 0; });
  }
};

TEST(CallWatchTest, AnEntryFiresOnceAtItsCancelOrItsDeadline) {
  // Declared outside the loop, so one watch thread serves the cases in turn; each entry goes at
  // the end of its round, before the watch does.
  CallWatch watch;
  struct Case {
    const char* name;
    bool cancelable;    // the entry watches a cancel
    milliseconds flip;  // when the cancel is asked for (never when 0)
    milliseconds deadline;
    CallWatch::Reason expected;
  };
  const Case cases[] = {
      {"canceled", true, milliseconds(50), milliseconds(60000), CallWatch::Reason::kCanceled},
      {"late without a flag", false, milliseconds(0), milliseconds(50), CallWatch::Reason::kLate},
      {"late with a flag", true, milliseconds(0), milliseconds(50), CallWatch::Reason::kLate},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::stop_source canceled;
    Fired fired;
    const auto start = Clock::now();
    // Declared after `fired`, so it goes first: its removal takes the lock that `fire` runs under,
    // and a waiter that returned early cannot destroy `fired` while Wake still runs in it.
    const auto entry = watch.Add(c.cancelable ? canceled.get_token() : std::stop_token(),
                                 start + c.deadline, [&](CallWatch::Reason why) { fired(why); });
    if (c.flip.count() != 0) {
      std::this_thread::sleep_for(c.flip);
      EXPECT_EQ(fired.count.load(), 0);
      canceled.request_stop();
    }
    ASSERT_TRUE(fired.WaitFired(milliseconds(5000)));
    // The earliest permitted fire: min(50, 60000) = 50 ms for the canceled case, and min(50, 50) =
    // 50 ms for the late ones, whose flip of 0 is replaced by the deadline.
    EXPECT_GE(Clock::now() - start, std::min(c.flip.count() ? c.flip : c.deadline, c.deadline));
    EXPECT_EQ(fired.reason.load(), static_cast<int>(c.expected));
    // Never twice, whatever follows.
    canceled.request_stop();
    std::this_thread::sleep_for(milliseconds(50));
    EXPECT_EQ(fired.count.load(), 1);
  }
}

TEST(CallWatchTest, AnEntryThatHasGoneNeverFires) {
  CallWatch watch;
  std::stop_source canceled;
  Fired fired;
  watch
      .Add(canceled.get_token(), Clock::now() + milliseconds(30),
           [&](CallWatch::Reason why) { fired(why); })
      .reset();
  canceled.request_stop();
  // Waits well past the 30 ms deadline, so that neither the cancel above nor the deadline goes
  // unnoticed.
  EXPECT_FALSE(fired.WaitFired(milliseconds(200)));
  EXPECT_EQ(fired.count.load(), 0);
}

TEST(CallWatchTest, ManyEntriesFromManyThreadsEachFireOnce) {
  CallWatch watch;
  constexpr int kThreads = 8;
  constexpr int kEach = 25;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        std::stop_source canceled;
        Fired fired;
        // Neighboring entries alternate, also across threads: t = 0 cancels at even i, t = 1 at
        // odd i.
        const bool byCancel = (t + i) % 2 == 0;
        const auto entry = watch.Add(canceled.get_token(),
                                     Clock::now() + milliseconds(byCancel ? 60000 : 5 + i % 7),
                                     [&](CallWatch::Reason why) { fired(why); });
        // Fires the entry on this thread before it returns, while other threads add and remove
        // theirs.
        if (byCancel) canceled.request_stop();
        if (!fired.WaitFired(milliseconds(5000)) || fired.count.load() != 1 ||
            fired.reason.load() != static_cast<int>(byCancel ? CallWatch::Reason::kCanceled
                                                             : CallWatch::Reason::kLate)) {
          wrong.fetch_add(1);
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
