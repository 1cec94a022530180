// A recursive lock whose all-zero state is a valid unlocked lock, so that a static one works
// before and after static constructors run. Contention alone creates its semaphore.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/common/thread_annotations.h"

namespace Common {

struct CAPABILITY("mutex") RecursiveLock {
  // Blocks until the calling thread owns the lock; the owner may lock again.
  void Lock() ACQUIRE();
  // Undoes one Lock of the owner.
  void Unlock() RELEASE();
  // At exit: from then on the semaphore is given up whenever the lock is idle.
  void Dispose();

  std::atomic<uint64_t> entries;   // Lock calls not yet matched by Unlock, waiting ones included
  uint64_t recursion;              // how often the owner holds the lock
  std::atomic<uint64_t> owner;     // the owning thread, 0 when free
  std::atomic<void*> semaphore;    // created on first contention; all ones while being disposed
  std::atomic<uint8_t> disposing;  // set by Dispose: an idle lock gives its semaphore up
};

}  // namespace Common
