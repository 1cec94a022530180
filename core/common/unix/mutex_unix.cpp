// The recursive mutex over a POSIX mutex, and the calling thread's id.
#include <cstring>

#include "core/common/assert.h"
#include "core/common/mutex.h"

namespace Common {
namespace {

constexpr char kSource[] = "core/common/unix/mutex_unix";

}  // namespace

// Filled with the recursive kind's static initializer rather than initialized by a call, so a
// zero-filled mutex only lacks its kind.
Mutex::Mutex() {
  static const pthread_mutex_t kRecursive = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
  std::memcpy(&mutex_, &kRecursive, sizeof mutex_);
}

Mutex::~Mutex() { pthread_mutex_destroy(&mutex_); }

void Mutex::Lock() { pthread_mutex_lock(&mutex_); }

void Mutex::Unlock() {
  const int ret = pthread_mutex_unlock(&mutex_);
  if (ret != 0)
    AssertionFailed("ret == 0 && \"Probably unlock from non-owner thread!\"", kSource, 51);
}

uint64_t CurrentThreadId() { return static_cast<uint64_t>(pthread_self()); }

}  // namespace Common
