// The service's metronomes: each ticks on a thread of its own and completes the waits of a tick.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "core/common/plain_mutex.h"
#include "enterprise/common/async/service.h"

namespace Kestrine {

class TickJob;

// Ticks every period while somebody waits; idle, its thread sleeps. Each WaitTick completes
// exactly once: with success at the next tick on the metronome's thread, or with the canceled
// error inside the job's Cancel.
class TickingMetronome : public Async::Metronome {
 public:
  explicit TickingMetronome(std::chrono::milliseconds period);
  // Stops the thread; waits still pending complete as canceled.
  ~TickingMetronome() override;

  std::shared_ptr<Async::Job> WaitTick(Async::ActionHandler& handler) override EXCLUDES(mutex_);

  // Drops a canceled wait from the list of the next tick.
  void Forget(const TickJob* job) EXCLUDES(mutex_);

 private:
  void Tick() EXCLUDES(mutex_);

  const std::chrono::milliseconds period_;
  Common::PlainMutex mutex_;
  Common::CondVar wake_;  // a wait was added, or stopping_ was set
  std::vector<std::shared_ptr<TickJob>> waiting_ GUARDED_BY(mutex_);
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::thread thread_;  // started last, once the fields above exist
};

// One metronome per period, made on first request. Any thread.
class TickingMetronomeSource : public Async::MetronomeSource {
 public:
  Async::Metronome& GetMetronome(uint32_t period) override;

 private:
  Common::PlainMutex mutex_;
  std::map<uint32_t, std::unique_ptr<TickingMetronome>> metronomes_ GUARDED_BY(mutex_);
};

}  // namespace Kestrine
