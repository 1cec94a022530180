// The library's timer thread.
#include "platform/parvel/deadline_timer.h"

#include <system_error>

namespace Parvel {

DeadlineTimer::~DeadlineTimer() { Stop(); }

DeadlineTimer& DeadlineTimer::Get() {
  // Never destroyed, so that a call ending late in the process finds a stopped timer rather than
  // a destroyed one; its thread is joined at the end all the same.
  static DeadlineTimer* const timer = new DeadlineTimer;
  static const struct Joiner {
    ~Joiner() { timer->Stop(); }
  } joiner;
  return *timer;
}

DeadlineTimer::Ticket DeadlineTimer::Arm(Clock::time_point when, std::function<void()> action) {
  Common::PlainLock lock(mutex_);
  if (stopped_) return 0;
  const Ticket ticket = ++last_;
  armed_.emplace(std::make_pair(when, ticket), std::move(action));
  times_.emplace(ticket, when);
  StartLocked();
  // Only a new first action changes how long the thread sleeps.
  if (armed_.begin()->first.second == ticket) changed_.NotifyOne();
  return ticket;
}

void DeadlineTimer::Disarm(Ticket ticket) {
  if (ticket == 0) return;
  std::function<void()> dropped;  // its captures go after the lock is released
  Common::PlainLock lock(mutex_);
  const auto found = times_.find(ticket);
  if (found == times_.end()) return;
  const auto entry = armed_.find(std::make_pair(found->second, ticket));
  if (entry != armed_.end()) {
    dropped = std::move(entry->second);
    armed_.erase(entry);
  }
  times_.erase(found);
}

void DeadlineTimer::Stop() {
  std::thread thread;
  std::map<std::pair<Clock::time_point, Ticket>, std::function<void()>> dropped;
  {
    Common::PlainLock lock(mutex_);
    stopped_ = true;
    dropped.swap(armed_);
    times_.clear();
    thread = std::move(thread_);
    changed_.NotifyAll();
  }
  if (!thread.joinable()) return;
  if (thread.get_id() == std::this_thread::get_id()) {
    thread.detach();  // an action that ends the process: its own thread cannot be joined
  } else {
    thread.join();
  }
}

void DeadlineTimer::StartLocked() {
  if (running_) return;
  try {
    thread_ = std::thread([this] { Run(); });
    running_ = true;
  } catch (const std::system_error&) {
    // No thread now: the action stays armed for the thread that a later Arm starts.
  }
}

void DeadlineTimer::Run() {
  Common::PlainLock lock(mutex_);
  while (!stopped_) {
    if (armed_.empty()) {
      changed_.Wait(lock);
      continue;
    }
    const auto first = armed_.begin();
    const Clock::time_point when = first->first.first;
    if (when > Clock::now()) {
      changed_.WaitUntil(lock, when);
      continue;
    }
    std::function<void()> action = std::move(first->second);
    times_.erase(first->first.second);
    armed_.erase(first);
    lock.Unlock();
    try {
      action();
    } catch (...) {
      // An action only ends a call or a stream; one that ran out of memory on the way leaves
      // that call to its own wait, which the thread must survive.
    }
    action = nullptr;
    lock.Lock();
  }
}

}  // namespace Parvel
