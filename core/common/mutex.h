// A recursive mutex, its scoped guard, and a recursive lock usable as a zero-filled static.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "core/common/noncopyable.h"

namespace Common {

// A recursive POSIX mutex; the owner may lock it again. An unlock by a thread that does not own
// it is an assertion failure.
class Mutex : private NonCopyable {
 public:
  Mutex();
  ~Mutex();
  void Lock();
  void Unlock();

 private:
  pthread_mutex_t mutex_;
};

// Holds a Mutex for its scope.
class MutexLock : private NonCopyable {
 public:
  explicit MutexLock(Mutex& mutex) : mutex_(mutex) { mutex_.Lock(); }
  ~MutexLock() { mutex_.Unlock(); }

 private:
  Mutex& mutex_;
};

// The calling thread's id (the POSIX thread id).
uint64_t CurrentThreadId();

}  // namespace Common
