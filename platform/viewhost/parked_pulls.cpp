// The one timer of the service's parked pulls.
#include "platform/viewhost/parked_pulls.h"

namespace Viewhost {
namespace {

// Completes a call made outside the transport, whose caller waits for it on its own thread.
class WaitingResponder : public Parvel::Server::Responder {
 public:
  void Complete(Parvel::Server::CallResult result) override EXCLUDES(mutex_) {
    Common::PlainLock lock(mutex_);
    if (done_) return;
    done_ = true;
    result_ = std::move(result);
    changed_.NotifyAll();
  }
  Parvel::Server::CallResult Wait() EXCLUDES(mutex_) {
    Common::PlainLock lock(mutex_);
    changed_.Wait(lock, [this]() REQUIRES(mutex_) { return done_; });
    return std::move(result_);
  }

 private:
  Common::PlainMutex mutex_;
  Common::CondVar changed_;
  bool done_ GUARDED_BY(mutex_) = false;
  Parvel::Server::CallResult result_ GUARDED_BY(mutex_);
};

}  // namespace

ParkedPulls::ParkedPulls() : thread_([this] { Run(); }) {}

ParkedPulls::~ParkedPulls() {
  if (thread_.joinable()) Stop();
}

void ParkedPulls::Stop() {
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

Parvel::Server::CallResult ParkedPulls::ParkedCall::Run(const Parvel::Server::CallContext& call,
                                                        const std::shared_ptr<ParkedCall>& parked) {
  std::shared_ptr<WaitingResponder> waiting;
  if (call.defer) parked->responder_ = call.defer();
  if (!parked->responder_) {
    waiting = std::make_shared<WaitingResponder>();
    parked->responder_ = waiting;
  }
  parked->Start();
  if (waiting) return waiting->Wait();
  Parvel::Server::CallResult pending;
  pending.pending = true;
  return pending;
}

void ParkedPulls::ParkedCall::Park(const std::shared_ptr<Wakeup>& wakeup,
                                   const std::function<bool()>& due) {
  wakeup_ = wakeup;
  const std::weak_ptr<ParkedCall> weak = weak_from_this();
  ParkedPulls& pulls = pulls_;
  const auto look = [weak, &pulls] {
    if (std::shared_ptr<ParkedCall> self = weak.lock()) pulls.Now(self);
  };
  pulls.At(shared_from_this(), deadline_);
  wakeup_->Listen(look);
  onCancel_.emplace(cancel_, look);
  // What completed before the listeners were there is asked for here; a step asked for meanwhile
  // waited for this. `due` looks before the call is handed to the timer's looks.
  const bool completed = due();
  if (setup_.exchange(kParked) == kLookedEarly || completed) pulls.Now(shared_from_this());
}

void ParkedPulls::ParkedCall::Step() {
  int setup = kSettingUp;
  if (setup_.compare_exchange_strong(setup, kLookedEarly) || setup == kLookedEarly) return;
  if (ended_) return;
  Look();
}

void ParkedPulls::ParkedCall::Finish(Parvel::Server::CallResult reply) {
  ended_ = true;
  wakeup_->Listen(nullptr);
  onCancel_.reset();  // waits for a cancel callback that runs now: it only asks for a step
  pulls_.Forget(*this);
  Release();
  responder_->Complete(std::move(reply));
}

}  // namespace Viewhost
