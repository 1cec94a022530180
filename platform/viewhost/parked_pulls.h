// The one timer of the service's parked pulls: each pull that waits for its view's changes is
// looked at again when it is due, or at once when something happened to it, on one thread of the
// timer's for all of them; no pull holds a thread while it waits.
//
//   class Parked : public ParkedPulls::Pull { void Step() override { ... } };
//   pulls.At(parked, Clock::now() + longPoll);  // its deadline
//   pulls.Now(parked);                          // from a completion, a close or a cancel
//   ...                                         // in Step, once the pull has ended:
//   pulls.Forget(*this);
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "core/common/plain_mutex.h"

namespace Viewhost {

class ParkedPulls {
 public:
  using Clock = std::chrono::steady_clock;

  // A pull that waits. Step runs on the timer's thread only (or, once the timer is going, on the
  // thread that destroys it), one at a time; whatever it looks at is its own or checked under
  // the locks of others.
  class Pull {
   public:
    virtual ~Pull() = default;
    // Looks at the pull again: it ends, or stays until its next time. Once the timer is
    // stopping (Stopping), it must end.
    virtual void Step() = 0;
  };

  ParkedPulls();
  // Steps every pull that is still parked with Stopping true, so that each ends.
  ~ParkedPulls();
  ParkedPulls(const ParkedPulls&) = delete;
  ParkedPulls& operator=(const ParkedPulls&) = delete;

  // Steps `pull` at `when` (in place of a time given before); the timer holds it until then, or
  // until Forget. Any thread.
  void At(const std::shared_ptr<Pull>& pull, Clock::time_point when) EXCLUDES(mutex_);
  // Steps `pull` soon. Any thread; short, so that a cancel callback or a wakeup may call it.
  void Now(const std::shared_ptr<Pull>& pull) EXCLUDES(mutex_);
  // Lets go of `pull`'s time. Any thread.
  void Forget(const Pull& pull) EXCLUDES(mutex_);
  // True once the timer is going.
  bool Stopping() EXCLUDES(mutex_);

 private:
  // The pulls due by `now` and those asked for at once, out of the timer. Lock held.
  std::vector<std::shared_ptr<Pull>> TakeDue(Clock::time_point now) REQUIRES(mutex_);
  void Run() EXCLUDES(mutex_);

  Common::PlainMutex mutex_;
  Common::CondVar changed_;  // notified when a pull is due sooner than the thread looks
  // Each timed pull's time, and the pulls by time.
  std::map<const Pull*, std::pair<Clock::time_point, std::shared_ptr<Pull>>> timed_
      GUARDED_BY(mutex_);
  std::set<std::pair<Clock::time_point, const Pull*>> byTime_ GUARDED_BY(mutex_);
  std::vector<std::shared_ptr<Pull>> now_ GUARDED_BY(mutex_);
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::thread thread_;
};

}  // namespace Viewhost
