// Synchronization callbacks that push themselves onto their thread's chain for their scope.
#pragma once

#include <atomic>
#include <cstdint>

#include "enterprise/common/async/synchronization_callback_storage.h"

namespace Async {

// A callback that lives on one thread's stack: the constructor pushes it onto that thread's
// chain and the destructor pops the chain's top. Pushes and pops of a thread are strictly
// nested. OnWait stays for the derived class.
class ScopedSynchronizationCallback : public SynchronizationCallback {
 public:
  ScopedSynchronizationCallback();
  ~ScopedSynchronizationCallback() override;

  SynchronizationCallback* GetNext() override { return next_; }
  // Requires no next callback yet (assertion "Next == 0").
  void SetNext(SynchronizationCallback* next) override;

  // While positive, notifications stop at this callback. Owning thread only.
  int32_t GetSuppressionCount() const { return suppression_; }
  void SetSuppressionCount(int32_t count) { suppression_ = count; }
  // How often this callback has been notified; also counted from a metronome's thread.
  uint32_t GetNotificationCount() const { return notifications_.load(); }
  void CountNotification() { notifications_.fetch_add(1); }

 private:
  SynchronizationCallback* next_ = nullptr;
  int32_t suppression_ = 0;
  std::atomic<uint32_t> notifications_{0};
};

}  // namespace Async
