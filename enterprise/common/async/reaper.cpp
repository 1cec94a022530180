// The reaper's thread and its end.
#include "enterprise/common/async/reaper.h"

#include <exception>
#include <utility>

namespace Async {

Reaper::~Reaper() {
  std::thread thread;
  {
    Common::PlainLock lock(mutex_);
    stopping_ = true;
    thread = std::move(thread_);
  }
  changed_.NotifyAll();
  if (thread.joinable()) {
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();  // a step that ends the process: its own thread cannot be joined
    } else {
      thread.join();
    }
  }
  // Steps that no thread took: their owners' ends run here, the last moment they can.
  std::deque<std::function<void()>> left;
  {
    Common::PlainLock lock(mutex_);
    left.swap(steps_);
  }
  for (std::function<void()>& step : left) step();
}

void Reaper::Hand(std::function<void()> step) {
  {
    Common::PlainLock lock(mutex_);
    if (!stopping_) {
      steps_.push_back(std::move(step));
      if (!running_) {
        try {
          thread_ = start_([this] { Run(); });
          running_ = true;
        } catch (const std::exception&) {
          // No thread now: the step waits for a later Hand or for the destructor.
          return;
        }
      }
      changed_.NotifyOne();
      return;
    }
  }
  step();
}

void Reaper::Run() {
  Common::PlainLock lock(mutex_);
  for (;;) {
    if (steps_.empty()) {
      if (stopping_) return;
      changed_.Wait(lock);
      continue;
    }
    std::function<void()> step = std::move(steps_.front());
    steps_.pop_front();
    lock.Unlock();
    step();
    step = nullptr;
    lock.Lock();
  }
}

}  // namespace Async
