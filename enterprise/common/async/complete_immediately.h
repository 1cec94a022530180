// Completion at once, for actions that have nothing to wait for.
#pragma once

#include <memory>

#include "core/common/error.h"
#include "enterprise/common/async/action.h"

namespace Async {

// Calls the handler's Completed with a copy of `result` now and returns the empty job.
std::shared_ptr<Job> CompleteImmediately(ActionHandler& handler, const Common::Error& result);
// The same with the process-wide success value.
std::shared_ptr<Job> CompleteImmediatelyWithSuccess(ActionHandler& handler);

}  // namespace Async
