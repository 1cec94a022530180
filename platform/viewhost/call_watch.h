// The waits of the service's calls. A call that waits for a store job waits on one Wakeup, woken
// by the job's completion and by the call's cancel, until its deadline. A call that cannot wait
// (a report that runs on the call's own thread) is told instead by one watch: at its cancel,
// which wakes it through the transport's signal, or at its deadline, which the watch's one thread
// keeps in a timed wait, whichever comes first.
//
//   Wakeup wakeup;
//   wakeup.WaitUntil(deadline, call.cancel, [&] { return job.Done(); });  // done, canceled or late
//
//   CallWatch watch;
//   {
//     auto entry = watch.Add(call.cancel, deadline, [&](CallWatch::Reason) { report.Stop(); });
//     report.Run();  // stops at the cancel or at the deadline
//   }  // the entry goes: `fire` no longer runs and is not running
#pragma once

#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <stop_token>
#include <thread>

#include "core/common/plain_mutex.h"

namespace Viewhost {

// Wakes one waiting call, or tells its listener; its condition lies with the caller (flags that
// are set before Wake). Any thread.
class Wakeup {
 public:
  void Wake() EXCLUDES(mutex_) {
    Common::PlainLock lock(mutex_);
    changed_.NotifyAll();
    if (listener_) listener_();
  }
  // Calls `listener` (empty: none) at each Wake from here on, in place of one set before. It runs
  // under this object's lock, so that once Listen has returned the one before runs no more: it
  // must be short and take no lock that is held while Wake or Listen is called.
  void Listen(std::function<void()> listener) EXCLUDES(mutex_) {
    Common::PlainLock lock(mutex_);
    listener_ = std::move(listener);
  }
  // Until `ready()` holds or `deadline` passes; `ready` runs under this object's lock and must
  // take no lock that a waker holds while it calls Wake. True when ready.
  template <class Ready>
  bool WaitUntil(std::chrono::steady_clock::time_point deadline, Ready ready) EXCLUDES(mutex_) {
    Common::PlainLock lock(mutex_);
    return changed_.WaitUntil(lock, deadline, ready);
  }
  // The same, and also until `cancel` is asked for, which wakes the wait at once. True when
  // ready.
  template <class Ready>
  bool WaitUntil(std::chrono::steady_clock::time_point deadline, std::stop_token cancel,
                 Ready ready) EXCLUDES(mutex_) {
    // Made before the lock is taken: it runs at once, here, when the cancel came already.
    const std::stop_callback onCancel(cancel, [this] { Wake(); });
    Common::PlainLock lock(mutex_);
    changed_.WaitUntil(lock, deadline, [&] { return cancel.stop_requested() || ready(); });
    return ready();
  }

 private:
  Common::PlainMutex mutex_;  // also orders a waiter's last look before a waker's notify
  Common::CondVar changed_;
  std::function<void()> listener_ GUARDED_BY(mutex_);
};

class CallWatch {
 public:
  enum class Reason { kCanceled, kLate };
  class Entry;

  CallWatch();
  // Every entry must have gone.
  ~CallWatch();
  CallWatch(const CallWatch&) = delete;
  CallWatch& operator=(const CallWatch&) = delete;

  // Calls `fire` once, as soon as `cancel` is asked for (on the thread that asks, or on this one
  // when it was asked for already) or `deadline` passes (on the watch's thread), whichever comes
  // first, unless the entry has gone before. `fire` runs under the watch's lock, so that it
  // cannot run once the entry is gone: it must be short and must not wait, nor call the watch.
  // Any thread.
  std::unique_ptr<Entry> Add(std::stop_token cancel, std::chrono::steady_clock::time_point deadline,
                             std::function<void(Reason)> fire);

 private:
  struct Watched {
    std::chrono::steady_clock::time_point deadline;
    std::function<void(Reason)> fire;
    bool fired = false;
  };
  // Fires `entry` unless it has fired already.
  void Fire(Watched& entry, Reason reason) REQUIRES(mutex_);
  void Canceled(std::list<Watched>::iterator entry) EXCLUDES(mutex_);
  void Remove(std::list<Watched>::iterator entry) EXCLUDES(mutex_);
  void Watch() EXCLUDES(mutex_);

  Common::PlainMutex mutex_;  // held while an entry fires
  Common::CondVar changed_;   // notified when an entry is due sooner, or the watch goes
  std::list<Watched> entries_ GUARDED_BY(mutex_);
  // When the thread looks next: only an entry due earlier wakes it.
  std::chrono::steady_clock::time_point looksAt_ GUARDED_BY(mutex_) =
      std::chrono::steady_clock::time_point::max();
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::thread thread_;
};

// Removes its entry when it goes. Any thread.
class CallWatch::Entry {
 public:
  ~Entry();
  Entry(const Entry&) = delete;
  Entry& operator=(const Entry&) = delete;

 private:
  friend class CallWatch;
  using OnCancel = std::stop_callback<std::function<void()>>;
  Entry(CallWatch& watch, std::list<Watched>::iterator entry) : watch_(watch), entry_(entry) {}
  CallWatch& watch_;
  const std::list<Watched>::iterator entry_;
  // Goes first: once it has, no cancel fires the entry, and none is firing it.
  std::optional<OnCancel> onCancel_;
};

}  // namespace Viewhost
