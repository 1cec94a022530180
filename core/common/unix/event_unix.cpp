// The event: a recursive mutex with a list of waiters, each with its own condition variable.
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/common/assert.h"
#include "core/common/event.h"
#include "core/common/thread_annotations.h"

namespace Common {
namespace {

constexpr char kSource[] = "core/common/unix/event_unix";

// A POSIX mutex as the thread-safety analysis knows it; `native` for the condition waits.
struct CAPABILITY("mutex") NativeMutex {
  void Lock() ACQUIRE() { pthread_mutex_lock(&native); }
  void Unlock() RELEASE() { pthread_mutex_unlock(&native); }
  pthread_mutex_t native;
};

void InitRecursive(NativeMutex& mutex) {
  static const pthread_mutex_t kRecursive = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
  std::memcpy(&mutex.native, &kRecursive, sizeof mutex.native);
}

// Held for one scope.
class SCOPED_CAPABILITY Locked {
 public:
  explicit Locked(NativeMutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.Lock(); }
  ~Locked() RELEASE() { mutex_.Unlock(); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

 private:
  NativeMutex& mutex_;
};

const void* const kTimedOut = reinterpret_cast<const void*>(~uintptr_t{0});

}  // namespace

// One blocked Wait, on the waiting thread's stack.
struct EventWaiter {
  EventWaiter() {
    pthread_cond_init(&condition, nullptr);
    InitRecursive(mutex);
  }
  ~EventWaiter() {
    pthread_cond_destroy(&condition);
    pthread_mutex_destroy(&mutex.native);
  }
  EventWaiter(const EventWaiter&) = delete;
  EventWaiter& operator=(const EventWaiter&) = delete;

  // True when the event woke this waiter within the time.
  bool Wait(const Event* event, uint32_t milliseconds) EXCLUDES(mutex);

  pthread_cond_t condition;
  NativeMutex mutex;
  // Null while waiting, then the event that woke the waiter, or kTimedOut.
  const void* result GUARDED_BY(mutex) = nullptr;
};

struct Event::Data {
  NativeMutex mutex;
  // In the order they started waiting.
  std::vector<EventWaiter*>* waiters GUARDED_BY(mutex) = nullptr;
  uint8_t manualReset GUARDED_BY(mutex) = 0;
  uint8_t signaled GUARDED_BY(mutex) = 0;
};

bool EventWaiter::Wait(const Event* event, uint32_t milliseconds) {
  Locked lock(mutex);
  int res = 0;
  if (milliseconds == ~0u) {
    while (!result && res == 0) res = pthread_cond_wait(&condition, &mutex.native);
  } else {
    timeval now;
    gettimeofday(&now, nullptr);
    const uint64_t nanoseconds =
        static_cast<uint64_t>(now.tv_usec) * 1000 + uint64_t{milliseconds % 1000} * 1000000;
    timespec deadline;
    deadline.tv_sec =
        now.tv_sec + milliseconds / 1000 + static_cast<time_t>(nanoseconds / 1000000000);
    deadline.tv_nsec = static_cast<long>(nanoseconds % 1000000000);
    while (!result && res == 0) res = pthread_cond_timedwait(&condition, &mutex.native, &deadline);
    if (res == ETIMEDOUT) res = 0;
    // No later Set may choose a waiter that has given up.
    if (!result) result = kTimedOut;
  }
  const bool woken = result == event;
  if (!(milliseconds != ~0u || woken))
    AssertionFailed("millisec != ~0U || result", kSource, __LINE__);
  if (res != 0) AssertionFailed("res == 0 || !\"pthread_cond_wait() failed\"", kSource, __LINE__);
  return woken;
}

Event::Event(bool manualReset, bool initialState) : data_(new Data) {
  InitRecursive(data_->mutex);
  data_->manualReset = manualReset ? 1 : 0;
  data_->signaled = initialState ? 1 : 0;
}

Event::~Event() {
  if (data_->waiters && !data_->waiters->empty()) {
    AssertionFailed(
        "EVENT_DATA.Waiters->empty() || !\"Destroying Event which is being Wait()'ed for\"",
        kSource, __LINE__);
  }
  delete data_->waiters;
  pthread_mutex_destroy(&data_->mutex.native);
  delete data_;
}

void Event::Set() {
  Locked lock(data_->mutex);
  if (data_->signaled) return;
  data_->signaled = 1;
  if (!data_->waiters) return;
  for (EventWaiter* waiter : *data_->waiters) {
    if (!waiter) {
      AssertionFailed("waiter", kSource, __LINE__);
      continue;
    }
    Locked waiterLock(waiter->mutex);
    if (waiter->result) continue;  // woken already, or timed out
    waiter->result = this;
    pthread_cond_signal(&waiter->condition);
    if (!data_->manualReset) {
      data_->signaled = 0;
      break;
    }
  }
}

void Event::Reset() {
  Locked lock(data_->mutex);
  data_->signaled = 0;
}

bool Event::Wait(uint32_t milliseconds) {
  EventWaiter waiter;
  {
    Locked lock(data_->mutex);
    if (data_->signaled) {
      if (!data_->manualReset) data_->signaled = 0;
      return true;
    }
    if (milliseconds == 0) return false;
    if (!data_->waiters) data_->waiters = new std::vector<EventWaiter*>;
    data_->waiters->push_back(&waiter);
  }
  const bool woken = waiter.Wait(this, milliseconds);
  Locked lock(data_->mutex);
  auto& waiters = *data_->waiters;
  waiters.erase(std::find(waiters.begin(), waiters.end(), &waiter));
  return woken;
}

}  // namespace Common
