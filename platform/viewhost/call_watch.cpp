// The watch of the waiting calls' cancel flags and deadlines.
#include "platform/viewhost/call_watch.h"

#include <algorithm>

namespace Viewhost {

CallWatch::CallWatch() : thread_([this] { Watch(); }) {}

CallWatch::~CallWatch() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

std::unique_ptr<CallWatch::Entry> CallWatch::Add(const std::atomic<bool>* canceled,
                                                 std::chrono::steady_clock::time_point deadline,
                                                 std::function<void(Reason)> fire) {
  std::list<Watched>::iterator entry;
  bool sooner = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    entry = entries_.insert(entries_.end(), Watched{canceled, deadline, std::move(fire)});
    const auto due =
        canceled ? std::min(deadline, std::chrono::steady_clock::now() + kLook) : deadline;
    sooner = due < looksAt_;
  }
  if (sooner) changed_.notify_all();
  return std::unique_ptr<Entry>(new Entry(*this, entry));
}

void CallWatch::Remove(std::list<Watched>::iterator entry) {
  std::lock_guard<std::mutex> lock(mutex_);
  entries_.erase(entry);
}

void CallWatch::Watch() {
  using Clock = std::chrono::steady_clock;
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    const Clock::time_point now = Clock::now();
    Clock::time_point next = Clock::time_point::max();
    for (Watched& watched : entries_) {
      if (watched.fired) continue;
      if (watched.canceled && watched.canceled->load()) {
        watched.fired = true;
        watched.fire(Reason::kCanceled);
      } else if (now >= watched.deadline) {
        watched.fired = true;
        watched.fire(Reason::kLate);
      } else {
        next = std::min(
            next, watched.canceled ? std::min(watched.deadline, now + kLook) : watched.deadline);
      }
    }
    // Calls come in bursts: while they do, looking on costs less than being woken for each.
    if (!entries_.empty()) lastEntry_ = now;
    if (next == Clock::time_point::max() && now - lastEntry_ < kLinger) next = now + kLook;
    looksAt_ = next;
    if (next == Clock::time_point::max()) {
      changed_.wait(lock);
    } else {
      changed_.wait_until(lock, next);
    }
    looksAt_ = Clock::time_point::min();  // looking now: an entry added meanwhile is seen
  }
}

}  // namespace Viewhost
