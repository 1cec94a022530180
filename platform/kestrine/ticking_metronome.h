// The service's metronomes: each ticks on a thread of its own and completes the waits of a tick.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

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

  std::shared_ptr<Async::Job> WaitTick(Async::ActionHandler& handler) override;

  // Drops a canceled wait from the list of the next tick.
  void Forget(const TickJob* job);

 private:
  void Tick();

  const std::chrono::milliseconds period_;
  std::mutex mutex_;  // guards waiting_ and stopping_
  std::condition_variable wake_;
  std::vector<std::shared_ptr<TickJob>> waiting_;
  bool stopping_ = false;
  std::thread thread_;  // started last, once the fields above exist
};

// One metronome per period, made on first request. Any thread.
class TickingMetronomeSource : public Async::MetronomeSource {
 public:
  Async::Metronome& GetMetronome(uint32_t period) override;

 private:
  std::mutex mutex_;  // guards metronomes_
  std::map<uint32_t, std::unique_ptr<TickingMetronome>> metronomes_;
};

}  // namespace Kestrine
