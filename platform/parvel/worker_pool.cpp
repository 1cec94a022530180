// The threads on which the library completes calls.
#include "platform/parvel/worker_pool.h"

#include <chrono>
#include <exception>
#include <new>
#include <system_error>
#include <thread>

namespace Parvel {

WorkerPool::~WorkerPool() {
  Common::PlainLock lock(mutex_);
  stopping_ = true;
  wake_.NotifyAll();
  allGone_.Wait(lock, [this]() REQUIRES(mutex_) { return workers_ == 0; });
}

WorkerPool& WorkerPool::Get() {
  static WorkerPool pool;
  return pool;
}

void WorkerPool::StartDetached(std::function<void()> body) {
  std::thread(std::move(body)).detach();
}

bool WorkerPool::Post(std::function<void()> task) {
  Common::PlainLock lock(mutex_);
  try {
    tasks_.push_back(std::move(task));
  } catch (const std::bad_alloc&) {
    return false;  // the caller runs it itself or fails it
  }
  if (idle_ > tasks_.size() - 1) {
    wake_.NotifyOne();
    return true;
  }
  if (workers_ < maxWorkers_) {
    try {
      // The new thread waits for this lock, so the count is right before it can end.
      start_([this] { Work(); });
      ++workers_;
    } catch (const std::exception&) {
      // Out of threads (or of memory for one): a running worker takes the task later; with none,
      // nobody would.
      if (workers_ == 0) {
        tasks_.pop_back();
        return false;
      }
    }
  }
  return true;
}

void WorkerPool::Work() {
  Common::PlainLock lock(mutex_);
  for (;;) {
    if (tasks_.empty()) {
      if (stopping_) break;
      ++idle_;
      const bool woke = wake_.WaitFor(lock, std::chrono::seconds(2), [this]() REQUIRES(mutex_) {
        return !tasks_.empty() || stopping_;
      });
      --idle_;
      if (!woke) break;
      continue;
    }
    std::function<void()> task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.Unlock();
    task();
    task = nullptr;
    lock.Lock();
  }
  --workers_;
  // Notified under the lock: the destructor may free the pool as soon as it sees zero.
  allGone_.NotifyAll();
}

}  // namespace Parvel
