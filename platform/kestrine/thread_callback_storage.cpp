// Per-thread callback chains.
#include "platform/kestrine/thread_callback_storage.h"

namespace Kestrine {
namespace {

// Shared by all storage objects on a thread, as it belongs to none of them; being thread-local, it
// needs no lock.
thread_local Async::SynchronizationCallback* tTop = nullptr;

}  // namespace

Async::SynchronizationCallback* ThreadCallbackStorage::GetTop() { return tTop; }

// Takes no ownership: the callback must stay alive until it is popped.
void ThreadCallbackStorage::Push(Async::SynchronizationCallback* callback) {
  callback->SetNext(tTop);
  tTop = callback;
}

Async::SynchronizationCallback* ThreadCallbackStorage::Pop() {
  Async::SynchronizationCallback* top = tTop;
  tTop = top ? top->GetNext() : nullptr;
  return top;
}

void ThreadCallbackStorage::NotifyWait(Async::Job* job) {
  // The link is read after OnWait returns, so a callback must outlive its own notification.
  for (Async::SynchronizationCallback* callback = tTop; callback; callback = callback->GetNext()) {
    if (callback->OnWait(job)) return;
  }
}

}  // namespace Kestrine
