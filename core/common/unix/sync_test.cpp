/*
 * Exercises the locks, events, condition variables and thread-local slots with real threads.
 * Counts of completed work show exclusion and wake-ups, while short sleeps give threads time to
 * block or to go wrong. Threads borrow the locals of their test by reference, so each test joins
 * them before those locals go. The recursive lock is also checked through its own fields, to see
 * when its semaphore exists.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "core/common/event.h"
#include "core/common/mutex.h"
#include "core/common/plain_mutex.h"
#include "core/common/recursive_lock.h"
#include "core/common/tls.h"

namespace Common {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// Polls until `condition` holds or a second has passed.
template <class Condition>
bool Eventually(Condition condition) {
  // The time is looked at only after the condition has failed, so a condition that already holds
  // succeeds at once. The limit turns a lost wake-up into a failed check instead of a hang.
  const auto deadline = Clock::now() + std::chrono::seconds(1);
  while (!condition()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(milliseconds(1));
  }
  return true;
}

// The first constructor argument selects manual reset, the second the initial state. Wait(0) never
// blocks; on an auto-reset event it takes the signal if there is one.
TEST(EventTest, AutoResetSignalIsConsumedOnce) {
  Event event(false, false);
  EXPECT_FALSE(event.Wait(0));
  event.Set();
  event.Set();  // already signaled: no second signal
  EXPECT_TRUE(event.Wait(0));
  EXPECT_FALSE(event.Wait(0));
  Event initially(false, true);
  EXPECT_TRUE(initially.Wait(0));
  EXPECT_FALSE(initially.Wait(0));
}

TEST(EventTest, ManualResetWakesEveryWaiterAndStaysSignaled) {
  Event event(true, false);
  std::atomic<int> woken{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&] {
      if (event.WaitForever()) ++woken;
    });
  }
  // Time for the threads to block. One that comes later still passes, since the manual-reset event
  // stays signaled after Set.
  std::this_thread::sleep_for(milliseconds(20));
  EXPECT_EQ(woken.load(), 0);
  event.Set();
  for (auto& t : threads) t.join();
  EXPECT_EQ(woken.load(), 3);
  EXPECT_TRUE(event.Wait(0));
  EXPECT_TRUE(event.Wait(0));
  event.Reset();
  EXPECT_FALSE(event.Wait(0));
}

TEST(EventTest, AutoResetWakesOneWaiterPerSet) {
  Event event(false, false);
  std::atomic<int> woken{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&] {
      if (event.WaitForever()) ++woken;
    });
  }
  std::this_thread::sleep_for(milliseconds(20));
  event.Set();
  ASSERT_TRUE(Eventually([&] { return woken.load() == 1; }));
  // A second thread woken by the same Set would show up in this pause. Set stops at the first
  // waiter it wakes and clears the signal, so the other stays blocked until the next Set.
  std::this_thread::sleep_for(milliseconds(30));
  EXPECT_EQ(woken.load(), 1);
  event.Set();
  for (auto& t : threads) t.join();
  EXPECT_EQ(woken.load(), 2);
  EXPECT_FALSE(event.Wait(0));  // both signals were consumed
}

TEST(EventTest, TimedWaitRunsOutAndALaterSetStays) {
  Event event(false, false);
  const auto start = Clock::now();
  EXPECT_FALSE(event.Wait(50));
  // One millisecond of slack, because the wait computes its deadline from the wall clock while the
  // test measures with the steady clock.
  EXPECT_GE(Clock::now() - start, milliseconds(49));
  // The waiter that timed out has left the list, so this Set finds nobody to wake and the signal
  // stays for the next Wait.
  event.Set();
  EXPECT_TRUE(event.Wait(0));
}

TEST(EventTest, TimedWaitWokenBySet) {
  Event event(false, false);
  std::thread setter([&] {
    std::this_thread::sleep_for(milliseconds(20));
    event.Set();
  });
  // The 5000 ms are only an upper limit; Set ends the wait after about 20. Should Set come first,
  // the signal is kept and the wait returns at once.
  EXPECT_TRUE(event.Wait(5000));
  setter.join();
  EXPECT_FALSE(event.Wait(0));
}

// Many threads racing Set against short timed waits: every signal is consumed exactly once,
// either by a waiter or by the final test.
TEST(EventTest, SetRacingTimeoutsLosesNoSignal) {
  Event event(false, false);
  std::atomic<int> consumed{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&] {
      while (!stop.load()) {
        if (event.Wait(1)) ++consumed;
      }
    });
  }
  constexpr int kSets = 200;
  int sets = 0;
  for (int i = 0; i < kSets; ++i) {
    // Read before Set, so that the increase this Set causes cannot be missed.
    const int before = consumed.load();
    event.Set();
    ++sets;
    // Waits for the signal to be consumed before the next Set. Two Sets on a still signaled event
    // merge into one, and the total would then fall short of `sets`.
    Eventually([&] { return consumed.load() > before; });
  }
  stop.store(true);
  for (auto& t : waiters) t.join();
  // A signal that no waiter took before stopping is still in the event, so the final Wait(0)
  // counts it. It runs after the joins, when no thread can compete for it.
  EXPECT_EQ(consumed.load() + (event.Wait(0) ? 1 : 0), sets);
}

// These lock the recursive locks again while holding them, on purpose: the analysis, which knows
// no recursive locks, would take that for a fault.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wthread-safety-analysis"
#endif

TEST(MutexTest, RecursiveAndExclusive) {
  Mutex mutex;
  mutex.Lock();
  // The same thread locks again, which would block for good on a mutex that is not recursive.
  mutex.Lock();
  mutex.Unlock();
  mutex.Unlock();
  long counter = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < 2000; ++k) {
        MutexLock outer(mutex);
        MutexLock inner(mutex);
        // A plain long, so the total of 4 * 2000 = 8000 is exact only if the threads exclude each
        // other. The inner lock's release must leave the outer one holding.
        ++counter;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 8000);
  EXPECT_NE(CurrentThreadId(), 0u);
}

// Zero-filled static storage, as the lock is meant to be used.
RecursiveLock gLock;

// Three locks by the owner make entries 3, and the other thread's attempt makes it 4. Two unlocks
// leave entries at 2 and recursion at 1, so the lock is still held. The third clears the owner,
// sees 2 entries before its own decrement and posts the semaphore that wakes the other thread.
TEST(RecursiveLockTest, OwnerMustUnlockAsOftenAsItLocked) {
  gLock.Lock();
  gLock.Lock();
  gLock.Lock();
  std::atomic<bool> acquired{false};
  std::thread other([&] {
    gLock.Lock();
    acquired.store(true);
    gLock.Unlock();
  });
  std::this_thread::sleep_for(milliseconds(20));
  EXPECT_FALSE(acquired.load());
  gLock.Unlock();
  gLock.Unlock();
  std::this_thread::sleep_for(milliseconds(20));
  EXPECT_FALSE(acquired.load());
  gLock.Unlock();
  other.join();
  EXPECT_TRUE(acquired.load());
  EXPECT_EQ(gLock.entries.load(), 0u);
  EXPECT_EQ(gLock.owner.load(), 0u);
}

// Adds 4 * 3000 = 12000 to `counter`, one for each double lock. The increment sits inside both
// levels, so a lock let go too early would lose counts.
void Contend(RecursiveLock& lock, long& counter) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < 3000; ++k) {
        lock.Lock();
        lock.Lock();
        ++counter;
        lock.Unlock();
        lock.Unlock();
      }
    });
  }
  for (auto& t : threads) t.join();
}

TEST(RecursiveLockTest, ContentionAndDisposal) {
  static RecursiveLock lock;
  long counter = 0;
  EXPECT_EQ(lock.semaphore.load(), nullptr);
  lock.Lock();
  lock.Unlock();
  EXPECT_EQ(lock.semaphore.load(), nullptr);  // no semaphore without contention
  Contend(lock, counter);
  EXPECT_EQ(counter, 12000);
  // All threads are joined, so no other entries remain and Dispose can delete the semaphore. The
  // disposing flag stays set, which makes later Lock calls try the same.
  lock.Dispose();
  EXPECT_EQ(lock.semaphore.load(), nullptr);
  EXPECT_EQ(lock.disposing.load(), 1);
  // Still usable after disposal; an idle lock gives its semaphore up again.
  Contend(lock, counter);
  EXPECT_EQ(counter, 24000);
  // The contention above may have left a new semaphore behind. An uncontended Lock sees the
  // disposing flag, finds no entries but its own and deletes it.
  lock.Lock();
  lock.Unlock();
  EXPECT_EQ(lock.semaphore.load(), nullptr);
  EXPECT_EQ(lock.entries.load(), 0u);
}

#if defined(__clang__)
#pragma clang diagnostic pop
#endif

// A counter and a flag behind a PlainMutex, as the code uses them.
struct Guarded {
  PlainMutex mutex;
  CondVar changed;  // notified when `count` or `done` changes
  long count GUARDED_BY(mutex) = 0;
  bool done GUARDED_BY(mutex) = false;
};

TEST(PlainMutexTest, ExcludesAndTryLockFailsWhileHeld) {
  Guarded g;
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < 2000; ++k) {
        PlainLock lock(g.mutex);
        ++g.count;
      }
    });
  }
  for (auto& t : threads) t.join();
  PlainLock lock(g.mutex);
  EXPECT_EQ(g.count, 8000);
  bool taken = false;
  // The attempt comes from another thread while this one holds the mutex. `taken` can be a plain
  // bool because it is read only after the join.
  std::thread other([&] {
    if (g.mutex.TryLock()) {
      taken = true;
      g.mutex.Unlock();
    }
  });
  other.join();
  EXPECT_FALSE(taken);
  lock.Unlock();
  if (g.mutex.TryLock()) {
    g.mutex.Unlock();
  } else {
    ADD_FAILURE() << "a free mutex was not taken";
  }
  lock.Lock();  // the scope's end lets go of it again
}

TEST(PlainMutexTest, WaitsReleaseTheMutexAndSeeThePredicate) {
  Guarded g;
  std::thread waiter([&] {
    PlainLock lock(g.mutex);
    // The predicate reads shared state, so either order works: if the main thread sets `count`
    // first, the waiter finds it true and needs no notification.
    g.changed.Wait(lock, [&]() REQUIRES(g.mutex) { return g.count > 0; });
    g.done = true;
    g.changed.NotifyAll();
  });
  {
    // Taken while the waiter sleeps: the wait let go of it.
    PlainLock lock(g.mutex);
    g.count = 1;
    g.changed.NotifyAll();
    // The waiter needs the mutex to set `done`, so this succeeds only if WaitFor lets go of it
    // while waiting. The 60 seconds merely bound a failure.
    EXPECT_TRUE(g.changed.WaitFor(lock, std::chrono::seconds(60),
                                  [&]() REQUIRES(g.mutex) { return g.done; }));
  }
  waiter.join();
  PlainLock lock(g.mutex);
  const auto start = Clock::now();
  // Nobody notifies: the predicate's last answer comes back once the time has passed.
  EXPECT_FALSE(
      g.changed.WaitFor(lock, milliseconds(20), [&]() REQUIRES(g.mutex) { return g.count > 1; }));
  EXPECT_FALSE(g.changed.WaitUntil(lock, Clock::now() + milliseconds(20),
                                   [&]() REQUIRES(g.mutex) { return g.count > 1; }));
  // The two waits run one after the other, the second deadline being taken after the first wait
  // ended, so 20 + 20 ms is the least that can pass.
  EXPECT_GE(Clock::now() - start, milliseconds(40));
  EXPECT_TRUE(g.changed.WaitUntil(lock, Clock::now() + milliseconds(20),
                                  [&]() REQUIRES(g.mutex) { return g.count == 1; }));
}

// Serves twice: as the count of destructor calls and, by its address, as the value the second
// thread stores. It is global because the destructor is a plain function pointer and its lambda
// can capture nothing.
std::atomic<int> gDestroyed{0};

TEST(TlsTest, ValuesArePerThreadAndDestroyedAtThreadEnd) {
  const uint32_t key = Tls::Alloc([](void* value) {
    EXPECT_EQ(value, &gDestroyed);
    ++gDestroyed;
  });
  ASSERT_NE(key, Tls::OUT_OF_INDEXES);
  int mine = 0;
  EXPECT_TRUE(Tls::Set(key, &mine));
  std::thread other([&] {
    EXPECT_EQ(Tls::Get(key), nullptr);
    EXPECT_TRUE(Tls::Set(key, &gDestroyed));
    EXPECT_EQ(Tls::Get(key), &gDestroyed);
  });
  // The slot destructor runs as the thread ends, before join returns, so the count can be checked
  // without waiting.
  other.join();
  std::thread untouched([&] { EXPECT_EQ(Tls::Get(key), nullptr); });
  untouched.join();
  EXPECT_EQ(gDestroyed.load(), 1);  // the untouched thread's null value is not destroyed
  EXPECT_EQ(Tls::Get(key), &mine);
  // Clears this thread's value before the key is given up, so the slot no longer holds the address
  // of the local `mine`, which the destructor's check would reject.
  EXPECT_TRUE(Tls::Set(key, nullptr));
  EXPECT_TRUE(Tls::Free(key));
}

}  // namespace
}  // namespace Common
