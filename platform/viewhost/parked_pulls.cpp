// The one timer of the service's parked pulls.
#include "platform/viewhost/parked_pulls.h"

namespace Viewhost {

ParkedPulls::ParkedPulls() : thread_([this] { Run(); }) {}

ParkedPulls::~ParkedPulls() {
  {
    Common::PlainLock lock(mutex_);
    stopping_ = true;
  }
  changed_.NotifyAll();
  thread_.join();
  // Every pull ends now; one that asks for a time meanwhile is stepped again.
  for (;;) {
    std::vector<std::shared_ptr<Pull>> left;
    {
      Common::PlainLock lock(mutex_);
      left = TakeDue(Clock::time_point::max());
    }
    if (left.empty()) break;
    for (const auto& pull : left) pull->Step();
  }
}

void ParkedPulls::At(const std::shared_ptr<Pull>& pull, Clock::time_point when) {
  bool sooner = false;
  {
    Common::PlainLock lock(mutex_);
    const auto found = timed_.find(pull.get());
    if (found != timed_.end()) {
      byTime_.erase({found->second.first, pull.get()});
      timed_.erase(found);
    }
    sooner = byTime_.empty() || when < byTime_.begin()->first;
    timed_.emplace(pull.get(), std::make_pair(when, pull));
    byTime_.emplace(when, pull.get());
  }
  if (sooner) changed_.NotifyAll();
}

void ParkedPulls::Now(const std::shared_ptr<Pull>& pull) {
  {
    Common::PlainLock lock(mutex_);
    now_.push_back(pull);
  }
  changed_.NotifyAll();
}

void ParkedPulls::Forget(const Pull& pull) {
  std::shared_ptr<Pull> gone;  // let go of outside the lock
  Common::PlainLock lock(mutex_);
  const auto found = timed_.find(&pull);
  if (found == timed_.end()) return;
  byTime_.erase({found->second.first, &pull});
  gone = std::move(found->second.second);
  timed_.erase(found);
  lock.Unlock();
}

bool ParkedPulls::Stopping() {
  Common::PlainLock lock(mutex_);
  return stopping_;
}

std::vector<std::shared_ptr<ParkedPulls::Pull>> ParkedPulls::TakeDue(Clock::time_point now) {
  std::vector<std::shared_ptr<Pull>> due;
  due.swap(now_);
  while (!byTime_.empty() && byTime_.begin()->first <= now) {
    const auto found = timed_.find(byTime_.begin()->second);
    due.push_back(std::move(found->second.second));
    timed_.erase(found);
    byTime_.erase(byTime_.begin());
  }
  return due;
}

void ParkedPulls::Run() {
  Common::PlainLock lock(mutex_);
  while (!stopping_) {
    std::vector<std::shared_ptr<Pull>> due = TakeDue(Clock::now());
    if (due.empty()) {
      // No time at all while nothing is parked: an idle service's timer never wakes.
      if (byTime_.empty()) {
        changed_.Wait(lock);
      } else {
        changed_.WaitUntil(lock, byTime_.begin()->first);
      }
      continue;
    }
    lock.Unlock();
    for (const auto& pull : due) pull->Step();
    due.clear();  // a pull may end here, outside the lock
    lock.Lock();
  }
}

}  // namespace Viewhost
