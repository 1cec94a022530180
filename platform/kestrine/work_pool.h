// The service's threads: runs each work on a pool thread and reports it exactly once.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <thread>
#include <vector>

#include "core/common/plain_mutex.h"
#include "enterprise/common/async/action.h"
#include "enterprise/common/async/service.h"

namespace Kestrine {

class WorkJob;

// A pool that starts a thread whenever work arrives and no thread is idle, up to `maxThreads`,
// so that work which waits for other work does not starve it. Threads stay until the pool is
// destroyed. Any thread may call Execute.
class WorkPool {
 public:
  explicit WorkPool(size_t maxThreads);
  // Lets the threads run what is queued, then joins them. No Execute may be running or follow.
  ~WorkPool();
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  // Queues `work` (borrowed until the handler's Completed) for a pool thread; the handler
  // (borrowed likewise) receives Execute's result there, or the canceled error inside the job's
  // Cancel when that comes before a thread took the work up. Never runs the work on the caller.
  // Out of memory or a thread that cannot start throws (std::bad_alloc, std::system_error) with
  // nothing queued: the work never runs and the handler is never told.
  std::shared_ptr<Async::Job> Execute(Async::Work& work, Async::ActionHandler& handler)
      EXCLUDES(mutex_);

 private:
  void Serve() EXCLUDES(mutex_);

  const size_t maxThreads_;
  Common::PlainMutex mutex_;
  Common::CondVar wake_;  // work was queued, or stopping_ was set
  std::deque<std::shared_ptr<WorkJob>> queue_ GUARDED_BY(mutex_);
  std::vector<std::thread> threads_ GUARDED_BY(mutex_);
  size_t idle_ GUARDED_BY(mutex_) = 0;
  bool stopping_ GUARDED_BY(mutex_) = false;
};

}  // namespace Kestrine
