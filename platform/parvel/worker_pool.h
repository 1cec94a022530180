// Threads for tasks that may block: the library's completions (a handler may wait on another call
// of the library) and a service's calls (a long poll). A task never waits for a busy worker: a
// new thread starts while fewer than the pool's maximum run, and idle ones end after a while.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <vector>

#include "core/common/plain_mutex.h"

namespace Parvel {

class WorkerPool {
 public:
  static constexpr size_t kMaxWorkers = 256;
  // Starts a detached thread that runs `body`; throws std::system_error when none can start.
  using ThreadStart = void (*)(std::function<void()> body);

  // `start` makes the pool's threads (tests give one that fails).
  explicit WorkerPool(size_t maxWorkers = kMaxWorkers, ThreadStart start = StartDetached)
      : maxWorkers_(maxWorkers), start_(start) {}
  // Lets queued tasks run, then joins every worker.
  ~WorkerPool();

  // Runs `task` on a worker thread; false (and `task` dropped) when no thread can be started and
  // none runs, or when no memory is left to keep the task. Any thread.
  bool Post(std::function<void()> task);

  // The process's pool.
  static WorkerPool& Get();

  // The ThreadStart of a pool that was given none: a std::thread, detached.
  static void StartDetached(std::function<void()> body);

 private:
  void Work() EXCLUDES(mutex_);

  const size_t maxWorkers_;
  const ThreadStart start_;
  Common::PlainMutex mutex_;
  Common::CondVar wake_;  // a task was queued, or stopping_ was set
  std::deque<std::function<void()>> tasks_ GUARDED_BY(mutex_);
  size_t workers_ GUARDED_BY(mutex_) = 0;
  size_t idle_ GUARDED_BY(mutex_) = 0;
  bool stopping_ GUARDED_BY(mutex_) = false;
  Common::CondVar allGone_;  // the last worker ended
};

}  // namespace Parvel
