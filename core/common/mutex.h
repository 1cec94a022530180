// A recursive mutex and its scoped guard, known to the compiler's thread-safety analysis.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "core/common/noncopyable.h"
#include "core/common/thread_annotations.h"

namespace Common {

// A recursive POSIX mutex; the owner may lock it again. An unlock by a thread that does not own
// it is an assertion failure. (The analysis does not know it is recursive: code that locks it
// again while holding it says so where the analysis sees both.)
class CAPABILITY("mutex") Mutex : private NonCopyable {
 public:
  Mutex();
  ~Mutex();
  void Lock() ACQUIRE();
  void Unlock() RELEASE();

 private:
  pthread_mutex_t mutex_;
};

// Holds a Mutex for its scope.
class SCOPED_CAPABILITY MutexLock : private NonCopyable {
 public:
  explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.Lock(); }
  ~MutexLock() RELEASE() { mutex_.Unlock(); }

 private:
  Mutex& mutex_;
};

// The calling thread's id (the POSIX thread id).
uint64_t CurrentThreadId();

}  // namespace Common
