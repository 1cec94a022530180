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
#include <cstddef>
#include <deque>
#include <memory>

#include "core/common/plain_mutex.h"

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
  bool Ready(std::shared_ptr<CallLane> lane) EXCLUDES(mutex_);
  // The threads that exist now. Any thread.
  size_t Threads() EXCLUDES(mutex_);

 private:
  // Starts a thread for the turns that wait, unless one is starting already or the most run.
  // False when none could start and none runs.
  bool StartThread() REQUIRES(mutex_);
  void Work() EXCLUDES(mutex_);

  const size_t maxThreads_;
  const std::chrono::milliseconds idle_;
  Common::PlainMutex mutex_;
  Common::CondVar wake_;     // notified when a turn comes or the scheduler stops
  Common::CondVar allGone_;  // notified when a thread ends
  std::deque<std::shared_ptr<CallLane>> turns_ GUARDED_BY(mutex_);
  size_t threads_ GUARDED_BY(mutex_) = 0;
  size_t waiting_ GUARDED_BY(mutex_) = 0;     // threads waiting for a turn
  bool starting_ GUARDED_BY(mutex_) = false;  // a thread has been started and has not run yet
  bool stopping_ GUARDED_BY(mutex_) = false;
};

}  // namespace Parvel::Server
