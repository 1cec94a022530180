// The interface of the asynchronous job service (libkestrine.so), which runs work for the
// process away from the calling thread.
#pragma once

#include <cstdint>
#include <memory>

#include "core/common/error.h"
#include "core/common/noncopyable.h"
#include "enterprise/common/async/action.h"
#include "enterprise/common/async/synchronization_callback_storage.h"

namespace Async {

// A piece of work that the service runs on a thread of its own.
class Work : private Common::NonCopyable {
 public:
  virtual ~Work() = default;
  // Runs the work; its result goes to the handler given with it. Called on a service thread.
  virtual Common::Error Execute() = 0;
  // Told instead of Execute when the work will not run: its job was canceled before a service
  // thread took it up. Called on the canceling thread.
  virtual void Discard() = 0;
};

// A clock whose ticks complete waits.
class Metronome : private Common::NonCopyable {
 public:
  virtual ~Metronome() = default;
  // Completes `handler` (borrowed until its Completed) exactly once: with success at the next
  // tick, or with the canceled error once the returned job is canceled. Completed runs on the
  // metronome's thread, or inside Cancel.
  virtual std::shared_ptr<Job> WaitTick(ActionHandler& handler) = 0;
};

// Hands out the metronomes of the service.
class MetronomeSource : private Common::NonCopyable {
 public:
  virtual ~MetronomeSource() = default;
  // The metronome that ticks every `period` milliseconds (at least one); it lives as long as the
  // process. Any thread.
  virtual Metronome& GetMetronome(uint32_t period) = 0;
};

// The process-wide service. It lives as long as the process.
class Service : private Common::NonCopyable {
 public:
  virtual ~Service() = default;
  // Runs `work` (borrowed until the handler's Completed) away from the calling thread and
  // reports its result to `handler` exactly once; the returned job accepts Cancel. Any thread.
  virtual std::shared_ptr<Job> Execute(Work& work, ActionHandler& handler) = 0;
  // The storage of each thread's synchronization callbacks. Any thread.
  virtual SynchronizationCallbackStorage& GetSynchronizationCallbackStorage() = 0;
  virtual MetronomeSource& GetMetronomeSource() = 0;
};

// The process-wide service, or null when the process has none. Calls GetAsyncService afresh
// each time. Any thread.
Service* GetService();

}  // namespace Async

extern "C" {

// Exported by libkestrine.so: sets `*service` (preset to null by the caller) to the process-wide
// service, or leaves it null when the process runs without one. Returns 0, or -1 for a null
// argument. Any thread.
int GetAsyncService(Async::Service** service);

}  // extern "C"
