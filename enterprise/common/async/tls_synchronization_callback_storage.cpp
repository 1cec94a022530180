// The thread-local callback storage and its notification walk.
#include "enterprise/common/async/tls_synchronization_callback_storage.h"

#include "core/common/tls.h"
#include "enterprise/common/async/synchronization_callback.h"

namespace Async {
namespace {

// Each thread has its own linked chain of callbacks, whose top sits in a thread-local slot, so the
// chain needs no lock. Push links a callback above the current top, Pop unlinks it, and a wait
// notification walks from the top down. Suppression counts travel with these moves: a pushed
// scoped callback takes on the count of the one below, and a popped one hands its count back down.
// When that ends a suppression, notifications counted meanwhile lead to one late walk.
TlsSynchronizationCallbackStorage gStorage;

ScopedSynchronizationCallback* AsScoped(SynchronizationCallback* callback) {
  return dynamic_cast<ScopedSynchronizationCallback*>(callback);
}

// From `callback` down: count the notification, stop at a suppressing callback, else tell it
// and go on unless it handled the wait.
void Walk(SynchronizationCallback* callback, Job* job) {
  while (callback) {
    if (ScopedSynchronizationCallback* scoped = AsScoped(callback)) {
      // Counted before the suppression check, so a notification that stops here leaves a trace for
      // AdjustSuppression to find later.
      scoped->CountNotification();
      if (scoped->GetSuppressionCount() > 0) return;
    }
    if (callback->OnWait(job)) return;
    callback = callback->GetNext();
  }
}

// A callback whose suppression ends while notifications were held back at it is told now.
void AdjustSuppression(ScopedSynchronizationCallback& callback, int32_t delta) {
  const int32_t before = callback.GetSuppressionCount();
  callback.SetSuppressionCount(before + delta);
  // Only the step from suppressed to unsuppressed delivers: 1 to 0 with one counted notification
  // walks, 2 to 1 does not. However many were held back, there is a single walk, with a null job
  // because the original jobs are not kept.
  if (before >= 1 && before + delta <= 0 && callback.GetNotificationCount() != 0) {
    Walk(&callback, nullptr);
  }
}

}  // namespace

TlsSynchronizationCallbackStorage& TlsSynchronizationCallbackStorage::Instance() {
  return gStorage;
}

TlsSynchronizationCallbackStorage::TlsSynchronizationCallbackStorage()
    : key_(Common::Tls::Alloc()) {}

TlsSynchronizationCallbackStorage::~TlsSynchronizationCallbackStorage() { Common::Tls::Free(key_); }

SynchronizationCallback* TlsSynchronizationCallbackStorage::GetTop() {
  return static_cast<SynchronizationCallback*>(Common::Tls::Get(key_));
}

void TlsSynchronizationCallbackStorage::SetTop(SynchronizationCallback* callback) {
  Common::Tls::Set(key_, callback);
}

void TlsSynchronizationCallbackStorage::Push(SynchronizationCallback* callback) {
  SynchronizationCallback* top = GetTop();
  ScopedSynchronizationCallback* scoped = AsScoped(callback);
  ScopedSynchronizationCallback* scopedTop = AsScoped(top);
  if (scoped && scopedTop) AdjustSuppression(*scoped, scopedTop->GetSuppressionCount());
  callback->SetNext(top);
  SetTop(callback);
}

SynchronizationCallback* TlsSynchronizationCallbackStorage::Pop() {
  // On an empty chain top and next are both null, the casts yield null, and null is returned.
  SynchronizationCallback* top = GetTop();
  SynchronizationCallback* next = top ? top->GetNext() : nullptr;
  ScopedSynchronizationCallback* scopedTop = AsScoped(top);
  ScopedSynchronizationCallback* scopedNext = AsScoped(next);
  if (scopedTop && scopedNext) {
    // The difference makes the lower count equal to the popped one: popped 0 over 1 gives a delta
    // of -1, and 1 becomes 0. A walk started here begins at the lower callback, while the popped
    // one is still the thread's top.
    AdjustSuppression(*scopedNext,
                      scopedTop->GetSuppressionCount() - scopedNext->GetSuppressionCount());
  }
  SetTop(next);
  return top;
}

void TlsSynchronizationCallbackStorage::NotifyWait(Job* job) { Walk(GetTop(), job); }

}  // namespace Async
