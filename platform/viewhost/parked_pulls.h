// The one timer of the service's parked pulls: each pull that waits for changes is looked at
// again when it is due, or at once when something happened to it, on one thread of the timer's
// for all of them; no pull holds a thread while it waits. A parked call is such a pull that the
// transport holds pending until it ends.
//
//   class Parked : public ParkedPulls::ParkedCall {
//     void Start() override { ...start the store's Reads...; Park(wakeup, [&] { return done; }); }
//     void Look() override { if (!done && Clock::now() < Deadline()) return; Finish(reply); }
//   };
//   return ParkedPulls::ParkedCall::Run(call, std::make_shared<Parked>(pulls, call, deadline));
//
//   // The timer alone: the pull's own Step, stepped at its time or at once.
//   pulls.At(pull, Clock::now() + longPoll);
//   pulls.Now(pull);                          // from a completion, a close or a cancel
//   pulls.Forget(*pull);                      // once it has ended
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

#include "core/common/plain_mutex.h"
#include "platform/parvel/server/service_server.h"
#include "platform/viewhost/call_watch.h"

namespace Viewhost {

class ParkedPulls {
 public:
  using Clock = std::chrono::steady_clock;

  // A pull that waits. Step runs on the timer's thread only (or, once the timer is stopping, on
  // the thread that stops it), one at a time; whatever it looks at is its own or checked under
  // the locks of others.
  class Pull {
   public:
    virtual ~Pull() = default;
    // Looks at the pull again: it ends, or stays until its next time. Once the timer is
    // stopping (Stopping), it must end.
    virtual void Step() = 0;
  };

  class ParkedCall;

  ParkedPulls();
  // Stops, if Stop has not.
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
  // True once the timer is stopping.
  bool Stopping() EXCLUDES(mutex_);
  // Ends the thread and steps every pull that is still parked with Stopping true, so that each
  // ends, while what the pulls borrow is still there. Once; the thread that owns the timer.
  void Stop() EXCLUDES(mutex_);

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

// A call that waits on the timer and is completed through the transport's responder when it
// ends: woken by one Wakeup and by the call's cancel, looked at again at its deadline. Made on
// the calling thread, set off by Run there, then looked at on the timer's thread.
class ParkedPulls::ParkedCall : public ParkedPulls::Pull,
                                public std::enable_shared_from_this<ParkedCall> {
 public:
  // A call of `call` (its cancel is kept) that waits at most until `deadline` on `pulls`.
  ParkedCall(ParkedPulls& pulls, const Parvel::Server::CallContext& call,
             Clock::time_point deadline)
      : pulls_(pulls), cancel_(call.cancel), deadline_(deadline) {}

  // Leaves `call` pending with the transport and sets `parked` off (Start); a call made outside
  // the transport waits for `parked` to end on the calling thread instead. Its result is the
  // call's. The calling thread.
  static Parvel::Server::CallResult Run(const Parvel::Server::CallContext& call,
                                        const std::shared_ptr<ParkedCall>& parked);

  // Looks at the call unless it is still being set off (then it looks once Park is done) or has
  // ended.
  void Step() final;

 protected:
  // Sets the call off on the calling thread; ends with Park.
  virtual void Start() = 0;
  // Looks at the call again on the timer's thread: it ends with Finish, or stays until the time
  // it asks for (At) or its deadline. Once the timer is stopping (Stopping), it must end.
  virtual void Look() = 0;
  // Lets go of what the call held while it ran; runs once, in Finish, after nothing wakes the
  // call any more and before it is completed.
  virtual void Release() {}

  // Parks the call until its deadline: each Wake of `wakeup` and the call's cancel look at it
  // again. `due` (called once the listeners are there, before any look) tells whether it has to
  // be looked at at once, for what it waits on came before them. The end of Start.
  void Park(const std::shared_ptr<Wakeup>& wakeup, const std::function<bool()>& due);
  // Looks at the call again at `when` (in place of its deadline).
  void At(Clock::time_point when) { pulls_.At(shared_from_this(), when); }
  // Ends the call with `reply`: nothing wakes it any more, what it held is released, and the
  // call is completed. Look only.
  void Finish(Parvel::Server::CallResult reply);

  bool Stopping() { return pulls_.Stopping(); }
  const std::stop_token& Cancel() const { return cancel_; }
  Clock::time_point Deadline() const { return deadline_; }

 private:
  ParkedPulls& pulls_;
  const std::stop_token cancel_;
  const Clock::time_point deadline_;
  std::shared_ptr<Parvel::Server::Responder> responder_;  // set by Run, before Start
  // Set by Park, before the first look.
  std::shared_ptr<Wakeup> wakeup_;
  std::optional<std::stop_callback<std::function<void()>>> onCancel_;
  // Park is done with the fields above only once this is kParked; a step before it only notes
  // that it came.
  static constexpr int kSettingUp = 0;
  static constexpr int kLookedEarly = 1;
  static constexpr int kParked = 2;
  std::atomic<int> setup_{kSettingUp};
  bool ended_ = false;  // the steps' own
};

}  // namespace Viewhost
