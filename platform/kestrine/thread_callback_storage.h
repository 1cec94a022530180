// The service's storage of synchronization callbacks: one chain per thread.
#pragma once

#include "enterprise/common/async/synchronization_callback_storage.h"

namespace Kestrine {

// Keeps each thread's top callback in a thread-local slot and links the chain through the
// callbacks themselves. Every operation works on the calling thread's chain only.
class ThreadCallbackStorage : public Async::SynchronizationCallbackStorage {
 public:
  Async::SynchronizationCallback* GetTop() override;
  void Push(Async::SynchronizationCallback* callback) override;
  Async::SynchronizationCallback* Pop() override;
  // Tells the chain from the top down until a callback reports the wait handled.
  void NotifyWait(Async::Job* job) override;
};

}  // namespace Kestrine
