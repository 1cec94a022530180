// The library's one timer thread: it ends calls and writes that have outlived their deadlines.
//
//   const Parvel::DeadlineTimer::Ticket ticket = Parvel::DeadlineTimer::Get().Arm(
//       Parvel::DeadlineTimer::Clock::now() + std::chrono::seconds(2), [weak] { ... });
//   ...                                          // the work that must end in time
//   Parvel::DeadlineTimer::Get().Disarm(ticket);  // in time: the action never runs
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <thread>
#include <utility>

#include "core/common/plain_mutex.h"

namespace Parvel {

// Runs each armed action once its time has come, on the timer's own thread, unless it was
// disarmed before. An action is short and never waits on a peer (it claims a call, shuts a stream
// down). Arm and Disarm take only the timer's own lock, which is never held while an action runs,
// so they may be called under any other lock. The thread starts with the first armed action and
// is joined when the library is unloaded or the process ends; actions not run by then are
// dropped.
class DeadlineTimer {
 public:
  using Clock = std::chrono::steady_clock;
  // Names one armed action; 0 names none.
  using Ticket = uint64_t;

  DeadlineTimer() = default;
  // Stop, then nothing.
  ~DeadlineTimer();
  DeadlineTimer(const DeadlineTimer&) = delete;
  DeadlineTimer& operator=(const DeadlineTimer&) = delete;

  // The library's timer. It lives until the process ends; its thread is joined before that.
  static DeadlineTimer& Get();

  // Runs `action` at `when` (at once when that has passed). Returns 0, and never runs it, once the
  // timer has stopped. When no thread can be started now, the action waits for the next Arm that
  // can start one. Any thread.
  Ticket Arm(Clock::time_point when, std::function<void()> action) EXCLUDES(mutex_);
  // Drops the action of `ticket` unless it has started; never waits for one that runs. Any thread.
  void Disarm(Ticket ticket) EXCLUDES(mutex_);
  // Drops every armed action, ends the thread and joins it; later Arms run nothing. Not from an
  // action.
  void Stop() EXCLUDES(mutex_);

 private:
  void Run() EXCLUDES(mutex_);
  // Starts the thread when none runs.
  void StartLocked() REQUIRES(mutex_);

  Common::PlainMutex mutex_;
  Common::CondVar changed_;  // a new first action, or stopped_ was set
  std::map<std::pair<Clock::time_point, Ticket>, std::function<void()>> armed_ GUARDED_BY(mutex_);
  // When each armed ticket runs.
  std::map<Ticket, Clock::time_point> times_ GUARDED_BY(mutex_);
  Ticket last_ GUARDED_BY(mutex_) = 0;
  bool stopped_ GUARDED_BY(mutex_) = false;
  bool running_ GUARDED_BY(mutex_) = false;
  std::thread thread_ GUARDED_BY(mutex_);
};

}  // namespace Parvel
