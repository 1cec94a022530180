// The metronome thread and its waits.
#include "platform/kestrine/ticking_metronome.h"

#include <algorithm>
#include <atomic>
#include <utility>

#include "core/common/catalogue.h"
#include "enterprise/common/async/error.h"
#include "platform/kestrine/canceled_error.h"

namespace Kestrine {
namespace {

constexpr char kSource[] = "platform/kestrine/ticking_metronome";

std::atomic<uint64_t> gLastTickJobId{0};

}  // namespace

// One WaitTick. Whoever sets `done_` first completes the handler; nothing touches the handler
// after that.
class TickJob : public Async::Job {
 public:
  TickJob(TickingMetronome& metronome, Async::ActionHandler& handler)
      : id_(gLastTickJobId.fetch_add(1) + 1), metronome_(metronome), handler_(handler) {}

  uint64_t GetId() const override { return id_; }

  Async::EntityDescription Describe() const override {
    return Async::EntityDescription(Common::MakeLineTag(kSource, "Describe", __LINE__),
                                    Common::LookupMessage(Common::Msg::AsyncUnidentifiedJob));
  }

  // Completes the handler on the calling thread. If a tick has already taken the job off the list,
  // Forget finds nothing, and the tick's Complete then sees `done_` and does nothing.
  void Cancel() override {
    if (done_.exchange(true)) return;
    metronome_.Forget(this);
    handler_.Completed(MakeCanceledError(Common::MakeLineTag(kSource, "Cancel", __LINE__)));
  }

  void Complete(const Common::Error& result) {
    if (!done_.exchange(true)) handler_.Completed(result);
  }

 private:
  const uint64_t id_;
  TickingMetronome& metronome_;
  Async::ActionHandler& handler_;
  std::atomic<bool> done_{false};
};

// A period of 0 becomes 1 ms; Tick divides by the period.
TickingMetronome::TickingMetronome(std::chrono::milliseconds period)
    : period_(std::max(period, std::chrono::milliseconds(1))),
      thread_(&TickingMetronome::Tick, this) {}

TickingMetronome::~TickingMetronome() {
  {
    Common::PlainLock lock(mutex_);
    stopping_ = true;
  }
  wake_.NotifyAll();
  // After the join no tick can be under way, so the waits still listed are the ones left to
  // complete as canceled.
  thread_.join();
  std::vector<std::shared_ptr<TickJob>> pending;
  {
    Common::PlainLock lock(mutex_);
    pending.swap(waiting_);
  }
  for (const auto& job : pending) {
    job->Complete(MakeCanceledError(Common::MakeLineTag(kSource, "~TickingMetronome", __LINE__)));
  }
}

std::shared_ptr<Async::Job> TickingMetronome::WaitTick(Async::ActionHandler& handler) {
  // The list and the caller share the job, so a caller may drop its pointer and still get the
  // tick.
  auto job = std::make_shared<TickJob>(*this, handler);
  {
    Common::PlainLock lock(mutex_);
    waiting_.push_back(job);
  }
  wake_.NotifyOne();
  return job;
}

void TickingMetronome::Forget(const TickJob* job) {
  Common::PlainLock lock(mutex_);
  std::erase_if(waiting_,
                [job](const std::shared_ptr<TickJob>& each) { return each.get() == job; });
}

void TickingMetronome::Tick() {
  using Clock = std::chrono::steady_clock;
  Clock::time_point next = Clock::now() + period_;
  Common::PlainLock lock(mutex_);
  for (;;) {
    wake_.Wait(lock, [this]() REQUIRES(mutex_) { return stopping_ || !waiting_.empty(); });
    if (stopping_) return;
    // Ticks keep their beat while waits come and go; after an idle time the next one is the
    // first beat still ahead.
    const Clock::time_point now = Clock::now();
    // With a period of 5, `next` at 10 and `now` at 23, this adds 13 / 5 * 5 + 5 = 15, which gives
    // 25.
    if (next <= now) next += (now - next) / period_ * period_ + period_;
    // True only when stopping; a timeout gives false and is the tick. Waits added in the meantime
    // join it.
    if (wake_.WaitUntil(lock, next, [this]() REQUIRES(mutex_) { return stopping_; })) return;
    next += period_;
    std::vector<std::shared_ptr<TickJob>> due;
    due.swap(waiting_);
    // Handlers run without the mutex, so they can call WaitTick, which takes it; such a wait goes
    // into the emptied list and gets a later beat.
    lock.Unlock();
    for (const auto& job : due) job->Complete(Common::NoError);
    // Drops the references before taking the mutex again, so no job is destroyed under it.
    due.clear();
    lock.Lock();
  }
}

Async::Metronome& TickingMetronomeSource::GetMetronome(uint32_t period) {
  Common::PlainLock lock(mutex_);
  // Creates an empty entry for a new period. If making the metronome throws, the entry stays null
  // and the next call tries again.
  std::unique_ptr<TickingMetronome>& metronome = metronomes_[period];
  if (!metronome) metronome = std::make_unique<TickingMetronome>(std::chrono::milliseconds(period));
  return *metronome;
}

}  // namespace Kestrine
