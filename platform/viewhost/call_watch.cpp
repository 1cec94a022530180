// The watch of the calls that cannot wait: their cancels and their deadlines.
#include "platform/viewhost/call_watch.h"

#include <algorithm>

namespace Viewhost {

CallWatch::CallWatch() : thread_([this] { Watch(); }) {}

CallWatch::~CallWatch() {
  {
    Common::PlainLock lock(mutex_);
    stopping_ = true;
  }
  changed_.NotifyAll();
  thread_.join();
}

std::unique_ptr<CallWatch::Entry> CallWatch::Add(std::stop_token cancel,
                                                 std::chrono::steady_clock::time_point deadline,
                                                 std::function<void(Reason)> fire) {
  std::list<Watched>::iterator entry;
  bool sooner = false;
  {
    Common::PlainLock lock(mutex_);
    entry = entries_.insert(entries_.end(), Watched{deadline, std::move(fire)});
    sooner = deadline < looksAt_;
  }
  if (sooner) changed_.NotifyAll();
  std::unique_ptr<Entry> made(new Entry(*this, entry));
  // Runs at once, here, when the cancel was asked for already: outside the lock it takes.
  made->onCancel_.emplace(std::move(cancel), [this, entry] { Canceled(entry); });
  return made;
}

CallWatch::Entry::~Entry() {
  // Waits for a cancel that fires the entry on another thread now; it holds the watch's lock.
  onCancel_.reset();
  watch_.Remove(entry_);
}

void CallWatch::Fire(Watched& entry, Reason reason) {
  if (entry.fired) return;
  entry.fired = true;
  entry.fire(reason);
}

void CallWatch::Canceled(std::list<Watched>::iterator entry) {
  Common::PlainLock lock(mutex_);
  Fire(*entry, Reason::kCanceled);
}

void CallWatch::Remove(std::list<Watched>::iterator entry) {
  Common::PlainLock lock(mutex_);
  entries_.erase(entry);
}

void CallWatch::Watch() {
  using Clock = std::chrono::steady_clock;
  Common::PlainLock lock(mutex_);
  while (!stopping_) {
    const Clock::time_point now = Clock::now();
    Clock::time_point next = Clock::time_point::max();
    for (Watched& watched : entries_) {
      if (watched.fired) continue;
      if (now >= watched.deadline) {
        Fire(watched, Reason::kLate);
      } else {
        next = std::min(next, watched.deadline);
      }
    }
    // An entry that goes does not wake the thread: it looks at the gone entry's deadline all the
    // same, and a burst of calls with later deadlines does not wake it at all.
    looksAt_ = next;
    if (next == Clock::time_point::max()) {
      changed_.Wait(lock);
    } else {
      changed_.WaitUntil(lock, next);
    }
    looksAt_ = Clock::time_point::min();  // looking now: an entry added meanwhile is seen
  }
}

}  // namespace Viewhost
