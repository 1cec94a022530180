// The recursive lock that works zero-filled: an atomic entry count, with a semaphore only for
// contention.
#include <sched.h>
#include <semaphore.h>

#include "core/common/mutex.h"
#include "core/common/recursive_lock.h"

namespace Common {
namespace {

void* const kTakenOut = reinterpret_cast<void*>(~uintptr_t{0});

void* SpinWhileTakenOut(std::atomic<void*>& field) {
  void* current = field.load();
  while (current == kTakenOut) {
    sched_yield();
    current = field.load();
  }
  return current;
}

// The lock's semaphore, created and published on first need. While a disposal has it taken out,
// the caller spins until it is back.
sem_t* GetSemaphore(RecursiveLock& lock) {
  for (;;) {
    if (void* current = SpinWhileTakenOut(lock.semaphore)) return static_cast<sem_t*>(current);
    auto created = new sem_t;
    sem_init(created, 0, 0);
    void* expected = nullptr;
    if (lock.semaphore.compare_exchange_strong(expected, created)) return created;
    sem_destroy(created);
    delete created;
  }
}

// Called by the owner: gives the semaphore up unless other threads hold entries.
void ReleaseIdleSemaphore(RecursiveLock& lock) {
  void* semaphore = lock.semaphore.exchange(kTakenOut);
  if (lock.recursion < lock.entries.load()) {
    lock.semaphore.store(semaphore);
    return;
  }
  lock.semaphore.store(nullptr);
  if (semaphore) {
    sem_destroy(static_cast<sem_t*>(semaphore));
    delete static_cast<sem_t*>(semaphore);
  }
}

}  // namespace

void RecursiveLock::Lock() {
  const uint64_t self = CurrentThreadId();
  if (entries.fetch_add(1) != 0) {
    if (owner.load() == self) {
      ++recursion;
      if (disposing.load()) ReleaseIdleSemaphore(*this);
      return;
    }
    sem_t* waitOn = GetSemaphore(*this);
    while (sem_wait(waitOn) != 0) {
      // Interrupted: wait again.
    }
  }
  recursion = 1;
  // Sequentially consistent: the store is the full fence behind taking the lock.
  owner.store(self, std::memory_order_seq_cst);
  if (disposing.load()) ReleaseIdleSemaphore(*this);
}

void RecursiveLock::Unlock() {
  if (recursion-- != 1) {
    entries.fetch_sub(1);
    return;
  }
  owner.store(0, std::memory_order_seq_cst);
  if (entries.fetch_sub(1) > 1) sem_post(GetSemaphore(*this));
}

void RecursiveLock::Dispose() {
  Lock();
  disposing.store(1);
  ReleaseIdleSemaphore(*this);
  Unlock();
}

}  // namespace Common
