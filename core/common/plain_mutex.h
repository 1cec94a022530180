// A non-recursive mutex, its scoped lock and a condition variable that waits with that lock: the
// standard ones, made known to the compiler's thread-safety analysis (thread_annotations.h).
//
//   Common::PlainMutex mutex_;
//   Common::CondVar changed_;            // notified when `ready_` is set
//   bool ready_ GUARDED_BY(mutex_) = false;
//
//   void AwaitReady() EXCLUDES(mutex_) {
//     Common::PlainLock lock(mutex_);
//     changed_.Wait(lock, [&]() REQUIRES(mutex_) { return ready_; });
//   }
//
// All inline over std::mutex, std::unique_lock and std::condition_variable: they cost what those
// cost. Common::Mutex is the recursive one.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <type_traits>
#include <utility>

#include "core/common/thread_annotations.h"

namespace Common {

class PlainLock;
class CondVar;

// std::mutex: locking it again on the owning thread is undefined. Constant-initialized and
// trivially destroyed, so a static one may be used before and after static constructors run.
class CAPABILITY("mutex") PlainMutex {
 public:
  constexpr PlainMutex() noexcept = default;
  PlainMutex(const PlainMutex&) = delete;
  PlainMutex& operator=(const PlainMutex&) = delete;

  void Lock() ACQUIRE() { mutex_.lock(); }
  void Unlock() RELEASE() { mutex_.unlock(); }
  // True when the mutex was free and is now the caller's.
  bool TryLock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }

 private:
  friend class PlainLock;
  std::mutex mutex_;
};
static_assert(std::is_trivially_destructible_v<PlainMutex>, "a static PlainMutex outlives exit");

// Holds a PlainMutex from its construction to the end of its scope, unless let go of before.
// One thread's object, like the mutex it holds.
class SCOPED_CAPABILITY PlainLock {
 public:
  explicit PlainLock(PlainMutex& mutex) ACQUIRE(mutex) : lock_(mutex.mutex_) {}
  ~PlainLock() RELEASE() {}
  PlainLock(const PlainLock&) = delete;
  PlainLock& operator=(const PlainLock&) = delete;

  // Lets go of the mutex within the scope; Lock takes it again.
  void Unlock() RELEASE() { lock_.unlock(); }
  void Lock() ACQUIRE() { lock_.lock(); }

 private:
  friend class CondVar;
  std::unique_lock<std::mutex> lock_;
};

// std::condition_variable over a PlainLock: each wait lets go of the lock's mutex while it sleeps
// and holds it again when it returns. A predicate runs with the mutex held, so a lambda that reads
// guarded fields is declared `[&]() REQUIRES(mutex_) { ... }`.
class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  void NotifyOne() noexcept { changed_.notify_one(); }
  void NotifyAll() noexcept { changed_.notify_all(); }

  // Sleeps until notified (or woken spuriously).
  void Wait(PlainLock& lock) { changed_.wait(lock.lock_); }
  // Sleeps until `holds()` is true.
  template <class Predicate>
  void Wait(PlainLock& lock, Predicate holds) {
    changed_.wait(lock.lock_, std::move(holds));
  }
  // Sleeps until notified or `time` passed: std::cv_status::timeout when it did.
  template <class Rep, class Period>
  std::cv_status WaitFor(PlainLock& lock, const std::chrono::duration<Rep, Period>& time) {
    return changed_.wait_for(lock.lock_, time);
  }
  // Sleeps until `holds()` is true or `time` passed: what `holds()` returned last.
  template <class Rep, class Period, class Predicate>
  bool WaitFor(PlainLock& lock, const std::chrono::duration<Rep, Period>& time, Predicate holds) {
    return changed_.wait_for(lock.lock_, time, std::move(holds));
  }
  // Sleeps until notified or `deadline`: std::cv_status::timeout when it came.
  template <class Clock, class Duration>
  std::cv_status WaitUntil(PlainLock& lock,
                           const std::chrono::time_point<Clock, Duration>& deadline) {
    return changed_.wait_until(lock.lock_, deadline);
  }
  // Sleeps until `holds()` is true or `deadline`: what `holds()` returned last.
  template <class Clock, class Duration, class Predicate>
  bool WaitUntil(PlainLock& lock, const std::chrono::time_point<Clock, Duration>& deadline,
                 Predicate holds) {
    return changed_.wait_until(lock.lock_, deadline, std::move(holds));
  }

 private:
  std::condition_variable changed_;
};

}  // namespace Common
