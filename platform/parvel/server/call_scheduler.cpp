// The threads that run a service's calls, by turns of their connections.
#include "platform/parvel/server/call_scheduler.h"

#include <system_error>
#include <thread>
#include <utility>

namespace Parvel::Server {

CallScheduler::CallScheduler(size_t maxThreads, std::chrono::milliseconds idle)
    : maxThreads_(maxThreads == 0 ? 1 : maxThreads), idle_(idle) {}

CallScheduler::~CallScheduler() {
  Common::PlainLock lock(mutex_);
  stopping_ = true;
  wake_.NotifyAll();
  allGone_.Wait(lock, [this]() REQUIRES(mutex_) { return threads_ == 0; });
}

bool CallScheduler::Ready(std::shared_ptr<CallLane> lane) {
  Common::PlainLock lock(mutex_);
  turns_.push_back(std::move(lane));
  if (waiting_ >= turns_.size()) {
    wake_.NotifyOne();
    return true;
  }
  if (!StartThread() && threads_ == 0) {
    // Out of threads: with none running, nobody would take the turn.
    turns_.pop_back();
    return false;
  }
  return true;
}

bool CallScheduler::StartThread() {
  // One start at a time: a burst of short turns is taken by the threads there are before a new
  // one would be ready, and a new thread starts the next one itself while turns still wait.
  if (starting_ || threads_ >= maxThreads_) return threads_ > 0;
  try {
    // The new thread waits for this lock, so the count is right before it can end.
    std::thread([this] { Work(); }).detach();
  } catch (const std::system_error&) {
    return false;
  }
  ++threads_;
  starting_ = true;
  return true;
}

size_t CallScheduler::Threads() {
  Common::PlainLock lock(mutex_);
  return threads_;
}

void CallScheduler::Work() {
  Common::PlainLock lock(mutex_);
  starting_ = false;
  for (;;) {
    if (turns_.empty()) {
      if (stopping_) break;
      ++waiting_;
      const bool woke = wake_.WaitFor(
          lock, idle_, [this]() REQUIRES(mutex_) { return !turns_.empty() || stopping_; });
      --waiting_;
      if (!woke) break;
      continue;
    }
    std::shared_ptr<CallLane> lane = std::move(turns_.front());
    turns_.pop_front();
    // Turns that no waiting thread will take: one more thread, unless one is starting.
    if (turns_.size() > waiting_) StartThread();
    lock.Unlock();
    lane->RunNext();
    lane.reset();
    lock.Lock();
  }
  --threads_;
  // Notified under the lock: the destructor may free the scheduler as soon as it sees zero.
  allGone_.NotifyAll();
}

}  // namespace Parvel::Server
