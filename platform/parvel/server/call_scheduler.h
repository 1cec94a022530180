// The threads that run a service's calls: at most a set number at once for the whole service,
// kept a while for the next call and ended when idle. Each connection is a lane that asks for a
// turn per call it wants run; lanes take turns, so that a connection with thousands of calls
// queued delays the others by one call at a time, not by all of its calls.
//
//   class Lane : public Parvel::Server::CallLane { void RunNext() override { ... } };
//   Parvel::Server::CallScheduler scheduler(256);
//   scheduler.Ready(lane);  // one later RunNext on a scheduler thread
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>

namespace Parvel::Server {

// Something with calls to run.
class CallLane {
 public:
  virtual ~CallLane() = default;
  // Runs one of the lane's calls on the calling scheduler thread (or nothing, when none is left).
  virtual void RunNext() = 0;
};

class CallScheduler {
 public:
  // At most `maxThreads` (at least one) threads; an idle one ends after `idle`.
  explicit CallScheduler(size_t maxThreads,
                         std::chrono::milliseconds idle = std::chrono::seconds(3));
  // Runs the turns already asked for, then ends every thread.
  ~CallScheduler();
  CallScheduler(const CallScheduler&) = delete;
  CallScheduler& operator=(const CallScheduler&) = delete;

  // Asks for one turn of `lane` (kept alive until its RunNext returns): turns are served in the
  // order asked, by the first free thread. False when no thread runs and none can start. Any
  // thread, but not while holding a lock that RunNext takes.
  bool Ready(std::shared_ptr<CallLane> lane);
  // The threads that exist now. Any thread.
  size_t Threads();

 private:
  void Work();

  const size_t maxThreads_;
  const std::chrono::milliseconds idle_;
  std::mutex mutex_;  // guards the fields below
  std::condition_variable wake_;
  std::condition_variable allGone_;
  std::deque<std::shared_ptr<CallLane>> turns_;
  size_t threads_ = 0;
  size_t waiting_ = 0;  // threads waiting for a turn
  bool stopping_ = false;
};

}  // namespace Parvel::Server
