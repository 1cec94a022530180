// The threads that run a service's calls, by turns of their connections.
#include "platform/parvel/server/call_scheduler.h"

#include <system_error>
#include <thread>
#include <utility>

namespace Parvel::Server {

CallScheduler::CallScheduler(size_t maxThreads, std::chrono::milliseconds idle)
    : maxThreads_(maxThreads == 0 ? 1 : maxThreads), idle_(idle) {}

CallScheduler::~CallScheduler() {
  std::unique_lock<std::mutex> lock(mutex_);
  stopping_ = true;
  wake_.notify_all();
  allGone_.wait(lock, [this] { return threads_ == 0; });
}

bool CallScheduler::Ready(std::shared_ptr<CallLane> lane) {
  std::lock_guard<std::mutex> lock(mutex_);
  turns_.push_back(std::move(lane));
  if (waiting_ >= turns_.size()) {
    wake_.notify_one();
    return true;
  }
  if (threads_ < maxThreads_) {
    try {
      // The new thread waits for this lock, so the count is right before it can end.
      std::thread([this] { Work(); }).detach();
      ++threads_;
    } catch (const std::system_error&) {
      // Out of threads: a running one takes the turn later; with none, nobody would.
      if (threads_ == 0) {
        turns_.pop_back();
        return false;
      }
    }
  }
  return true;
}

size_t CallScheduler::Threads() {
  std::lock_guard<std::mutex> lock(mutex_);
  return threads_;
}

void CallScheduler::Work() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (turns_.empty()) {
      if (stopping_) break;
      ++waiting_;
      const bool woke =
          wake_.wait_for(lock, idle_, [this] { return !turns_.empty() || stopping_; });
      --waiting_;
      if (!woke) break;
      continue;
    }
    std::shared_ptr<CallLane> lane = std::move(turns_.front());
    turns_.pop_front();
    lock.unlock();
    lane->RunNext();
    lane.reset();
    lock.lock();
  }
  --threads_;
  // Notified under the lock: the destructor may free the scheduler as soon as it sees zero.
  allGone_.notify_all();
}

}  // namespace Parvel::Server
