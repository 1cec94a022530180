// The standalone subscription of a dynamic view and the job that pulls its updates.
#include "enterprise/common/dml/client/standalone_subscription.h"

#include <functional>
#include <new>
#include <utility>
#include <vector>

#include "core/common/catalogue.h"
#include "core/common/line_tag.h"
#include "enterprise/common/async/complete_immediately.h"
#include "enterprise/common/async/delegating_action_handler.h"
#include "enterprise/common/dml/check_not_null.h"
#include "enterprise/common/dml/client/async_request.h"
#include "enterprise/common/dml/client/call_deadlines.h"
#include "enterprise/common/dml/client/remote_subscription.h"
#include "enterprise/common/dml/life_cycle_completion.h"
#include "enterprise/common/dml/safe_invoke.h"
#include "xidl/dml_view_common.h"
#include "xidl/view_update.h"

namespace Dml::Client {
namespace {

constexpr char kSource[] = "enterprise/common/dml/client/standalone_subscription";
constexpr int kTieAttempts = 8;

using CloseBound = std::function<void()>;

// Closes the view when the pull fails, then marks the Read as over, and passes the pull's own
// result on to the caller's handler unchanged.
class ViewFailureHandler : public Async::Detail::CustomActionFailureHandler<CloseBound> {
 public:
  ViewFailureHandler(Async::ActionHandler* target, uint32_t viewID,
                     std::weak_ptr<Binding::AccessPoint> point,
                     std::shared_ptr<std::atomic<bool>> reading)
      : CustomActionFailureHandler(target, [viewID, point] { CloseRemoteView(viewID, point); }),
        reading_(std::move(reading)) {}

  Common::Error TransformResult(const Common::Error& result) override {
    const Common::Error transformed = CustomActionFailureHandler::TransformResult(result);
    // Before the caller hears of it, so that its Completed may start the next Read.
    reading_->store(false, std::memory_order_release);
    return transformed;
  }

 private:
  const std::shared_ptr<std::atomic<bool>> reading_;
};

// One AcquireUpdates call whose reply goes to the reader. It also holds its failure handler:
// the job wrapper lets go of the handler before the job, and a job dropped while it pulls
// still completes that handler.
class PullViewUpdatesJob : public SmartRequestRunner {
 public:
  PullViewUpdatesJob(const std::shared_ptr<Binding::AccessPoint>& point,
                     const std::shared_ptr<ViewFailureHandler>& failure, uint32_t viewID,
                     SubscriptionReader& reader)
      : SmartRequestRunner(point, *failure), failure_(failure), viewID_(viewID), reader_(&reader) {}
  // The request writes into updates_: the call must be over before they go.
  ~PullViewUpdatesJob() override { ReleaseRequest(); }

 private:
  std::unique_ptr<Binding::Request> CreateRequest() override {
    return ViewManagement::MakeAcquireUpdatesRequest(viewID_, updates_);
  }
  void OnReply() override { DeliverUpdates(updates_, *reader_); }
  uint32_t GetDeadline() override { return PullDeadlineMs(); }

  const std::shared_ptr<ViewFailureHandler> failure_;
  const uint32_t viewID_;
  SubscriptionReader* const reader_;
  std::vector<ViewManagement::ViewUpdate> updates_;
};

// The returned job also keeps the failure handler, as the read actions keep their reader.
std::shared_ptr<Async::Job> TieHandlerToJob(std::shared_ptr<Async::Job> job,
                                            const std::shared_ptr<ViewFailureHandler>& failure) {
  for (int attempt = 0; attempt < kTieAttempts; ++attempt) {
    try {
      Async::Job* const object = job.get();
      return std::shared_ptr<Async::Job>(
          object, Async::Detail::LifeCycleCompletion<Async::Job, ViewFailureHandler>(job, failure));
    } catch (const std::bad_alloc&) {
      // The deleter has already dropped its copies; the job is still ours. Try again.
    }
  }
  if (job) job->Cancel();
  return job;
}

}  // namespace

void CloseRemoteView(uint32_t viewID, std::weak_ptr<Binding::AccessPoint> point) {
  if (viewID == 0) return;
  const std::shared_ptr<Binding::AccessPoint> locked = point.lock();
  if (!locked) return;
  // The view is gone either way: the service drops it with the connection.
  CallWhileEnding(*locked, ViewManagement::MakeCloseViewRequest(viewID));
}

StandaloneRemoteSubscription::StandaloneRemoteSubscription(
    const std::shared_ptr<Binding::AccessPoint>& point, uint32_t viewID)
    : RemoteSubscriptionBase(point),
      viewID_(viewID),
      reading_(std::make_shared<std::atomic<bool>>(false)) {}

StandaloneRemoteSubscription::~StandaloneRemoteSubscription() {
  CloseRemoteView(viewID_, GetAccessPoint());
}

std::shared_ptr<Async::Job> StandaloneRemoteSubscription::Read(SubscriptionReader& reader,
                                                               Async::ActionHandler& handler) {
  if (viewID_ == 0) {
    // The view was never opened: there is nothing to pull.
    return Async::CompleteImmediately(
        handler, MakeMissingArgumentError(u"viewID", Common::MakeLineTag(kSource, "Read", 1)));
  }
  if (reading_->exchange(true, std::memory_order_acq_rel)) {
    return Async::CompleteImmediately(
        handler,
        Common::Error(ERROR_ALREADY_RUNNING, Common::LookupMessage(Common::Msg::DmlAlreadyRunning),
                      Common::MakeLineTag(kSource, "Read", 2)));
  }
  std::shared_ptr<PullViewUpdatesJob> job;
  try {
    const auto failure = std::make_shared<ViewFailureHandler>(
        &handler, viewID_, std::weak_ptr<Binding::AccessPoint>(GetAccessPoint()), reading_);
    job = std::make_shared<PullViewUpdatesJob>(GetAccessPoint(), failure, viewID_, reader);
    job->Start();
    return TieHandlerToJob(std::move(job), failure);
  } catch (...) {
    // Start failed before its request ran: the handler is not completed, no Read runs.
    reading_->store(false, std::memory_order_release);
    throw;
  }
}

}  // namespace Dml::Client
