// Threads for tasks that may block: the library's completions (a handler may wait on another call
// of the library) and a service's calls (a long poll). A task never waits for a busy worker: a
// new thread starts while fewer than the pool's maximum run, and idle ones end after a while.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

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
  void Work();

  const size_t maxWorkers_;
  const ThreadStart start_;
  std::mutex mutex_;  // guards the fields below
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  size_t workers_ = 0;
  size_t idle_ = 0;
  bool stopping_ = false;
  std::condition_variable allGone_;
};

}  // namespace Parvel
