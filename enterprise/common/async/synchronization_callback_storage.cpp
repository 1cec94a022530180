// The choice of the callback storage.
#include "enterprise/common/async/synchronization_callback_storage.h"

#include "enterprise/common/async/service.h"
#include "enterprise/common/async/tls_synchronization_callback_storage.h"

namespace Async {

// A scoped callback asks once to push and again to pop, so the choice must not change while one is
// alive, or the pop would reach another chain.
SynchronizationCallbackStorage& GetSynchronizationCallbackStorage() {
  if (Service* service = GetService()) return service->GetSynchronizationCallbackStorage();
  return TlsSynchronizationCallbackStorage::Instance();
}

void NotifyWait(Job* job) { GetSynchronizationCallbackStorage().NotifyWait(job); }

}  // namespace Async
