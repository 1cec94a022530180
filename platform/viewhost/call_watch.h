// One thread that watches the calls which wait: the transport only sets a flag when a call is
// canceled, so instead of every waiting call looking at its flag again and again, this looks at
// all of them and wakes each call once, as does a call's deadline.
//
//   CallWatch watch;
//   {
//     auto entry = watch.Add(call.canceled, deadline, [&](CallWatch::Reason) { wakeup.Wake(); });
//     wakeup.WaitUntil(...);  // wakes on completion, cancel or deadline
//   }  // the entry goes: `fire` no longer runs and is not running
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace Viewhost {

// Wakes one waiting call; its condition lies with the caller (flags that are set before Wake).
// Any thread.
class Wakeup {
 public:
  void Wake() {
    std::lock_guard<std::mutex> lock(mutex_);
    changed_.notify_all();
  }
  // Until `ready()` holds or `deadline` passes; `ready` runs under this object's lock and must
  // take no lock that a waker holds while it calls Wake. True when ready.
  template <class Ready>
  bool WaitUntil(std::chrono::steady_clock::time_point deadline, Ready ready) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_until(lock, deadline, ready);
  }

 private:
  std::mutex mutex_;  // orders a waiter's last look before a waker's notify; guards no data
  std::condition_variable changed_;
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

  // Calls `fire` once, on the watch's thread, as soon as `*canceled` (when not null) turns true
  // or `deadline` passes, whichever comes first, unless the entry has gone before. `fire` runs
  // under the watch's lock, so that it cannot run once the entry is gone: it must be short and
  // must not wait, nor call the watch. The flag is borrowed until the entry goes. Any thread.
  std::unique_ptr<Entry> Add(const std::atomic<bool>* canceled,
                             std::chrono::steady_clock::time_point deadline,
                             std::function<void(Reason)> fire);

  // How often the flags are looked at while an entry has one, and for how long after the last
  // entry went.
  static constexpr std::chrono::milliseconds kLook{10};
  static constexpr std::chrono::milliseconds kLinger{1000};

 private:
  struct Watched {
    const std::atomic<bool>* canceled;
    std::chrono::steady_clock::time_point deadline;
    std::function<void(Reason)> fire;
    bool fired = false;
  };
  void Remove(std::list<Watched>::iterator entry);
  void Watch();

  std::mutex mutex_;  // guards entries_ and stopping_; held while an entry fires
  std::condition_variable changed_;
  std::list<Watched> entries_;
  // When the thread looks next: an entry due earlier wakes it.
  std::chrono::steady_clock::time_point looksAt_ = std::chrono::steady_clock::time_point::max();
  std::chrono::steady_clock::time_point lastEntry_;  // when the thread last saw an entry
  bool stopping_ = false;
  std::thread thread_;
};

// Removes its entry when it goes. Any thread.
class CallWatch::Entry {
 public:
  ~Entry() { watch_.Remove(entry_); }
  Entry(const Entry&) = delete;
  Entry& operator=(const Entry&) = delete;

 private:
  friend class CallWatch;
  Entry(CallWatch& watch, std::list<Watched>::iterator entry) : watch_(watch), entry_(entry) {}
  CallWatch& watch_;
  const std::list<Watched>::iterator entry_;
};

}  // namespace Viewhost
