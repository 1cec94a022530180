// The threads on which the library completes calls. Completions may block (a handler may wait on
// another call of the library), so a task never waits for a busy worker: a new thread starts
// while fewer than kMaxWorkers run, and idle ones end after a while.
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

  WorkerPool() = default;
  // Lets queued tasks run, then joins every worker.
  ~WorkerPool();

  // Runs `task` on a worker thread. Any thread.
  void Post(std::function<void()> task);

  // The process's pool.
  static WorkerPool& Get();

 private:
  void Work();

  std::mutex mutex_;  // guards the fields below
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  size_t workers_ = 0;
  size_t idle_ = 0;
  bool stopping_ = false;
  std::condition_variable allGone_;
};

}  // namespace Parvel
