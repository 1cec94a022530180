// Scoped synchronization callbacks.
#include "enterprise/common/async/synchronization_callback.h"

#include "core/common/assert.h"
#include "enterprise/common/async/synchronization_callback_storage.h"

namespace Async {
namespace {

constexpr char kSource[] = "enterprise/common/async/synchronization_callback";

}  // namespace

// The member initializers have run before this body, so Push finds next_ null, as SetNext
// requires.
ScopedSynchronizationCallback::ScopedSynchronizationCallback() {
  GetSynchronizationCallbackStorage().Push(this);
}

// Pop takes no argument and removes whatever is on top, so callbacks must end in reverse order of
// construction, on the constructing thread.
ScopedSynchronizationCallback::~ScopedSynchronizationCallback() {
  GetSynchronizationCallbackStorage().Pop();
}

void ScopedSynchronizationCallback::SetNext(SynchronizationCallback* next) {
  if (next_ != nullptr) {
    Common::AssertionFailed("Next == 0", kSource, 103);
    return;
  }
  next_ = next;
}

}  // namespace Async
