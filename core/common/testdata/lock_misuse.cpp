// Fixture of the thread-safety check: each MISUSE case touches guarded state the wrong way, and
// without MISUSE every access is right. Only compiled, never linked or run.
#include "core/common/mutex.h"
#include "core/common/plain_mutex.h"
#include "core/common/recursive_lock.h"

namespace {

class Account {
 public:
  void Deposit(int amount) EXCLUDES(mutex_) {
#if MISUSE != 1
    Common::PlainLock lock(mutex_);
#endif
    balance_ += amount;  // case 1: a write without the lock
  }

  int Balance() EXCLUDES(mutex_) {
    Common::PlainLock lock(mutex_);
#if MISUSE == 2
    lock.Unlock();
#endif
    return balance_;  // case 2: a read after the lock was let go
  }

  void AwaitCredit() EXCLUDES(mutex_) {
    Common::PlainLock lock(mutex_);
#if MISUSE == 3
    credited_.Wait(lock,
                   [&] { return balance_ > 0; });  // case 3: a predicate not said to run locked
#else
    credited_.Wait(lock, [&]() REQUIRES(mutex_) { return balance_ > 0; });
#endif
  }

  void Reset() EXCLUDES(mutex_) {
#if MISUSE != 4
    Common::PlainLock lock(mutex_);
#endif
    ResetLocked();  // case 4: a call that requires the lock, without it
  }

 private:
  void ResetLocked() REQUIRES(mutex_) { balance_ = 0; }

  Common::PlainMutex mutex_;
  Common::CondVar credited_;
  int balance_ GUARDED_BY(mutex_) = 0;
};

class Registry {
 public:
  int Count() EXCLUDES(mutex_) {
#if MISUSE != 5
    Common::MutexLock lock(mutex_);
#endif
    return count_;  // case 5: the recursive mutex's field without it
  }

 private:
  Common::Mutex mutex_;
  int count_ GUARDED_BY(mutex_) = 0;
};

Common::RecursiveLock gLock;
int gShared GUARDED_BY(gLock) = 0;

int ReadShared() {
#if MISUSE != 6
  gLock.Lock();
#endif
  const int value = gShared;  // case 6: a global behind the zero-filled lock, without it
#if MISUSE != 6
  gLock.Unlock();
#endif
  return value;
}

}  // namespace

int UseAll() {
  Account account;
  account.Deposit(1);
  account.AwaitCredit();
  account.Reset();
  Registry registry;
  return account.Balance() + registry.Count() + ReadShared();
}
