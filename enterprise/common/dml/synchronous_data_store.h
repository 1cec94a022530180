// Running a report and blocking until it has completed, and waiting for any action.
#pragma once

#include "core/common/error.h"
#include "enterprise/common/async/action.h"
#include "enterprise/common/dml/entry_point.h"
#include "enterprise/common/dml/post_office.h"
#include "enterprise/common/dml/readers.h"
#include "xidl/view_spec.h"

namespace Por::Construction {
class UnitFactory;
}

namespace Dml {

// Performs `action` under a job control and blocks the calling thread until its job has
// completed, on whatever thread that happens; returns the result.
Common::Error WaitForAction(Async::Action& action);

// WaitForAction, throwing a copy of a failed result.
void RunActionSynchronously(Async::Action& action);

// Runs reports of a post office synchronously. A plain value that borrows the post office and
// the factory. Any thread; it blocks its caller.
class SynchronousDataStore {
 public:
  SynchronousDataStore(PostOffice* postOffice, Por::Construction::UnitFactory* factory);

  // Delivers every object that matches `query` to `reader` (on the delivering thread) and
  // returns once the report has completed. Throws the report's failure unchanged; a store
  // without a post office throws ERROR_MISSING_ARGUMENT for "PostOffice".
  void Report(const Core::EntryPoint& entry, const ViewSpec& query, ReportReader& reader);

 private:
  PostOffice* postOffice_;
  [[maybe_unused]] void* reserved_;  // cleared, not used
  [[maybe_unused]] Por::Construction::UnitFactory* factory_;
};

}  // namespace Dml
