// The metronome listener: its state under the process-wide metronome lock and the event that
// lets a stopper wait for the completion.
#include "enterprise/common/async/metronome.h"

#include <atomic>
#include <cstdlib>

#include "core/common/assert.h"
#include "core/common/event.h"
#include "core/common/recursive_lock.h"
#include "enterprise/common/async/action_adaptor.h"
#include "enterprise/common/async/error.h"

namespace Async {
namespace {

constexpr char kSource[] = "enterprise/common/async/metronome";

constexpr uint64_t kIdle = 0;
constexpr uint64_t kWaiting = 1;
constexpr uint64_t kDone = 2;

void DisposeMetronomeLock() { Detail::metronomeLock.Dispose(); }

const int gDisposalRegistered = std::atexit(DisposeMetronomeLock);

class SCOPED_CAPABILITY LockScope {
 public:
  LockScope() ACQUIRE(Detail::metronomeLock) { Detail::metronomeLock.Lock(); }
  ~LockScope() RELEASE() { Detail::metronomeLock.Unlock(); }
  LockScope(const LockScope&) = delete;
  LockScope& operator=(const LockScope&) = delete;
};

// Shared by the stopper and the completing thread; whichever lets go last deletes it, so the
// count changes on both threads at once.
class SharedEvent {
 public:
  SharedEvent() : event_(false, false) {}
  SharedEvent(const SharedEvent&) = delete;
  SharedEvent& operator=(const SharedEvent&) = delete;

  void AddRef() { count_.fetch_add(1); }
  void Release() {
    if (count_.fetch_sub(1) == 1) delete this;
  }
  void Set() { event_.Set(); }
  void Wait() { event_.WaitForever(); }

 private:
  Common::Event event_;
  std::atomic<uint32_t> count_{1};
};

}  // namespace

Common::RecursiveLock Detail::metronomeLock;

bool MetronomeListener::Start(Metronome& metronome) {
  {
    LockScope lock;
    if (state_ != kIdle) {
      Common::AssertionFailed("!\"Metronome logic broken.\"", kSource, 91);
      return false;
    }
    state_ = kWaiting;
  }
  auto wait = [&metronome](ActionHandler& handler) { return metronome.WaitTick(handler); };
  ActionRefAdaptor<decltype(wait)> action(wait);
  control_.Perform(action, this, nullptr);
  return true;
}

void MetronomeListener::Completed(const Common::Error& result) {
  if (IsSuccess(result)) OnTick();
  uint64_t previous;
  {
    LockScope lock;
    previous = state_;
    state_ = kDone;
  }
  if (previous != kIdle && previous != kWaiting && previous != kDone) {
    // The stopper may destroy the listener as soon as the event is set: only the event is
    // touched from here on.
    SharedEvent* stop = reinterpret_cast<SharedEvent*>(previous);
    stop->AddRef();
    stop->Set();
    stop->Release();
  }
}

void MetronomeListener::Stop() {
  SharedEvent* stop;
  {
    LockScope lock;
    if (state_ == kIdle || state_ == kDone) return;
    if (state_ != kWaiting) {
      Common::AssertionFailed("State == StateWorking", kSource, 112);
      return;
    }
    stop = new SharedEvent;
    state_ = reinterpret_cast<uint64_t>(stop);
  }
  control_.Cancel();
  stop->Wait();
  stop->Release();
}

}  // namespace Async
