// Completing the handler of an asynchronous call exactly once.
#pragma once

#include <atomic>

#include "core/common/error.h"
#include "enterprise/common/async/action.h"

namespace Dml {

// Calls `handler`'s Completed (nothing for null) with a copy of `result`; a Common::Error it
// throws is traced as a callback failure and goes no further. Any thread.
void SafeComplete(Async::ActionHandler* handler, const Common::Error& result) noexcept;

// Takes the stored handler out (leaving null) and returns it, so that of a completion and a
// cancel that race exactly one gets it. Any thread.
inline Async::ActionHandler* TakeHandler(std::atomic<Async::ActionHandler*>* stored) {
  return stored->exchange(nullptr);
}

}  // namespace Dml
