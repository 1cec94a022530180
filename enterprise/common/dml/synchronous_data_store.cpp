// Running a report and blocking until it has completed.
#include "enterprise/common/dml/synchronous_data_store.h"

#include "core/common/line_tag.h"
#include "enterprise/common/async/job_control.h"
#include "enterprise/common/async/waiting_handler.h"
#include "enterprise/common/dml/check_not_null.h"
#include "enterprise/common/dml/read_actions.h"

namespace Dml {
namespace {

// Turns an asynchronous action into a blocking call. WaitForAction performs the action under a job
// control with a waiting handler and holds the calling thread in Wait until the result is there;
// RunActionSynchronously turns a failed result into a throw. Report wraps its arguments in an
// action and takes that path.
constexpr char kSource[] = "enterprise/common/dml/synchronous_data_store";

}  // namespace

Common::Error WaitForAction(Async::Action& action) {
  Async::JobControl control;
  Async::WaitingHandler waiter(true);
  control.Perform(action, &waiter, nullptr);
  return waiter.Wait(nullptr);
}

void RunActionSynchronously(Async::Action& action) {
  const Common::Error result = WaitForAction(action);
  // Code 0 is success, so a completed action returns normally here.
  if (result.GetCode() != 0) throw result;
}

SynchronousDataStore::SynchronousDataStore(PostOffice* postOffice,
                                           Por::Construction::UnitFactory* factory)
    : postOffice_(postOffice), reserved_(nullptr), factory_(factory) {}

void SynchronousDataStore::Report(const Core::EntryPoint& entry, const ViewSpec& query,
                                  ReportReader& reader) {
  const Common::LineTag where = Common::MakeLineTag(kSource, "Report", 113);
  // Checked before the action is built, because the action takes the post office by reference.
  PostOffice* const postOffice = CheckNotNull(postOffice_, where);
  Actions::Report action(entry, query, reader, *postOffice);
  RunActionSynchronously(action);
}

}  // namespace Dml
