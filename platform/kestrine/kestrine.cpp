// libkestrine.so: the process-wide asynchronous job service behind GetAsyncService.
//
// TARNWICK_ASYNC_SERVICE, read once when the library is loaded, selects it: "none" runs the
// process without a service; anything else (unset, empty, "pool") provides the thread pool.
#include <cstdlib>
#include <cstring>

#include "enterprise/common/async/service.h"
#include "platform/kestrine/thread_callback_storage.h"
#include "platform/kestrine/ticking_metronome.h"
#include "platform/kestrine/work_pool.h"

namespace Kestrine {
namespace {

// Enough threads that work waiting on other work still finds one free.
constexpr size_t kMaxPoolThreads = 64;

class PoolService : public Async::Service {
 public:
  PoolService() : pool_(kMaxPoolThreads) {}

  std::shared_ptr<Async::Job> Execute(Async::Work& work, Async::ActionHandler& handler) override {
    return pool_.Execute(work, handler);
  }
  Async::SynchronizationCallbackStorage& GetSynchronizationCallbackStorage() override {
    return storage_;
  }
  Async::MetronomeSource& GetMetronomeSource() override { return metronomes_; }

 private:
  WorkPool pool_;
  ThreadCallbackStorage storage_;
  TickingMetronomeSource metronomes_;
};

bool ReadServiceSetting() {
  const char* setting = std::getenv("TARNWICK_ASYNC_SERVICE");
  return !(setting && std::strcmp(setting, "none") == 0);
}

const bool gServiceEnabled = ReadServiceSetting();

Async::Service* TheService() {
  // Made on first use and never destroyed: its threads may run until the process ends.
  static Async::Service* const service = gServiceEnabled ? new PoolService : nullptr;
  return service;
}

}  // namespace
}  // namespace Kestrine

// Nothing may unwind through a C entry point. A service that cannot be made (out of memory)
// leaves *service null and returns -2; the process then runs without one, and a later call
// tries again.
extern "C" int GetAsyncService(Async::Service** service) {
  if (!service) return -1;
  try {
    *service = Kestrine::TheService();
  } catch (...) {
    *service = nullptr;
    return -2;
  }
  return 0;
}
