// The callback storage of a process without an asynchronous job service: a thread-local key.
#pragma once

#include <cstdint>

#include "enterprise/common/async/synchronization_callback_storage.h"

namespace Async {

// Holds each thread's top callback on one thread-local key. Counts of scoped callbacks are
// carried over on push and pop; other callbacks are only linked.
class TlsSynchronizationCallbackStorage : public SynchronizationCallbackStorage {
 public:
  // The one instance; its key is allocated at start-up and freed at exit.
  static TlsSynchronizationCallbackStorage& Instance();

  TlsSynchronizationCallbackStorage();
  ~TlsSynchronizationCallbackStorage() override;

  SynchronizationCallback* GetTop() override;
  void Push(SynchronizationCallback* callback) override;
  SynchronizationCallback* Pop() override;
  void NotifyWait(Job* job) override;

 private:
  void SetTop(SynchronizationCallback* callback);

  uint32_t key_;
};

}  // namespace Async
