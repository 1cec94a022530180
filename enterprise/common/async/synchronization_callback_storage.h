// The per-thread chain of objects that are told before their thread blocks: the callback
// interface, the storage of the chains and the wait notification.
#pragma once

#include "core/common/noncopyable.h"
#include "enterprise/common/async/job.h"

namespace Async {

// One link of a thread's chain. Called on the thread that owns the chain.
class SynchronizationCallback : private Common::NonCopyable {
 public:
  virtual ~SynchronizationCallback() = default;
  // The next callback down the chain (borrowed), or null.
  virtual SynchronizationCallback* GetNext() = 0;
  virtual void SetNext(SynchronizationCallback* next) = 0;
  // The thread is about to wait for `job` (borrowed, may be null). True: handled, tell no one
  // further down the chain.
  virtual bool OnWait(Job* job) = 0;
};

// Keeps one chain per thread; every operation works on the calling thread's chain only, so
// the storage takes no lock.
class SynchronizationCallbackStorage : private Common::NonCopyable {
 public:
  virtual ~SynchronizationCallbackStorage() = default;
  // The calling thread's top callback (borrowed), or null.
  virtual SynchronizationCallback* GetTop() = 0;
  // Makes `callback` (borrowed until popped) the top, with the old top as its next.
  virtual void Push(SynchronizationCallback* callback) = 0;
  // Removes the top and returns it (null for an empty chain).
  virtual SynchronizationCallback* Pop() = 0;
  // Tells the chain from the top down that the thread is about to wait for `job` (may be
  // null), until a callback reports it handled.
  virtual void NotifyWait(Job* job) = 0;
};

// The service's storage when there is an asynchronous job service, else the process-wide
// thread-local one. Asked afresh at every use. Any thread.
SynchronizationCallbackStorage& GetSynchronizationCallbackStorage();

// NotifyWait of that storage for the calling thread.
void NotifyWait(Job* job);

}  // namespace Async
