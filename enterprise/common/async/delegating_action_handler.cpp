// Forwarding a transformed completion.
#include "enterprise/common/async/delegating_action_handler.h"

#include "core/common/assert.h"

namespace Async {
namespace {

constexpr char kSource[] = "enterprise/common/async/delegating_action_handler";

}  // namespace

void DelegatingActionHandler::Completed(const Common::Error& result) {
  Common::Error transformed;
  try {
    transformed = TransformResult(result);
  } catch (const Common::Error& error) {
    // An error thrown by the transformation replaces the result, and the original result is kept
    // as its cause.
    transformed = error;
    transformed.SetCause(result);
  }
  if (!target_) {
    Common::AssertionFailed("Handler || !\"Invalid Delegating Action Handler state.\"", kSource,
                            61);
    return;
  }
  // Called outside the try block, so an error thrown by the target is not mistaken for a failed
  // transformation.
  target_->Completed(transformed);
}

}  // namespace Async
