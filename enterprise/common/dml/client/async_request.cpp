// Completion helpers of the asynchronous calls.
#include "enterprise/common/dml/client/async_request.h"

#include "enterprise/common/dml/safe_invoke.h"

namespace Dml {

void SafeComplete(Async::ActionHandler* handler, const Common::Error& result) noexcept {
  if (!handler) return;
  const Common::Error copy = result;
  try {
    handler->Completed(copy);
  } catch (const Common::Error& error) {
    ReportCallbackError(error);
  }
}

}  // namespace Dml
