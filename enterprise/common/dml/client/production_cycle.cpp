// The production cycle and the pull passes it repeats.
#include "enterprise/common/dml/client/production_cycle.h"

#include <utility>

#include "enterprise/common/async/cyclic_runner.h"
#include "enterprise/common/async/error.h"
#include "enterprise/common/dml/client/async_request.h"
#include "xidl/dml_view_common.h"

namespace Dml::Client {
namespace {

thread_local Consumer* tConsumer = nullptr;

// One ReadSubscription; its reply lands in the job's own content.
class PullTransmissionUpdatesJob : public RequestRunner, public Async::ActionHandler {
 public:
  PullTransmissionUpdatesJob(std::shared_ptr<Binding::AccessPoint> point, Consumer& consumer,
                             Async::ActionHandler& outer, uint32_t subscriber)
      : point_(std::move(point)), consumer_(consumer), outer_(outer), subscriber_(subscriber) {}
  // The request writes into content_: it must be let go first.
  ~PullTransmissionUpdatesJob() override { ReleaseRequest(); }

  void Start() override {
    auto request = std::make_shared<AsyncRequest>(
        point_, ViewManagement::MakeReadSubscriptionRequest(subscriber_, content_),
        static_cast<Async::ActionHandler&>(*this));
    SetRequest(request);
    request->Run();
  }

  void Completed(const Common::Error& result) override {
    {
      struct Inside {
        explicit Inside(Consumer* consumer) : outer(tConsumer) { tConsumer = consumer; }
        ~Inside() { tConsumer = outer; }
        Consumer* outer;
      } inside(&consumer_);
      if (!Async::IsSuccess(result)) {
        consumer_.Fail(result);
      } else {
        consumer_.Consume(content_.TopicUpdates);
      }
    }
    // The cyclic runner starts the next pass from in here.
    outer_.Completed(Common::Error(result));
  }

 private:
  std::shared_ptr<Binding::AccessPoint> point_;
  Consumer& consumer_;
  Async::ActionHandler& outer_;
  const uint32_t subscriber_;
  ViewManagement::SubscriptionContent content_;
};

class PullTransmissionUpdates : public Async::Action {
 public:
  PullTransmissionUpdates(std::shared_ptr<Binding::AccessPoint> point, Consumer& consumer,
                          uint32_t subscriber)
      : point_(std::move(point)), consumer_(consumer), subscriber_(subscriber) {}

  std::shared_ptr<Async::Job> Execute(Async::ActionHandler& handler) override {
    auto job =
        std::make_shared<PullTransmissionUpdatesJob>(point_, consumer_, handler, subscriber_);
    job->Start();
    return job;
  }

 private:
  std::shared_ptr<Binding::AccessPoint> point_;
  Consumer& consumer_;
  const uint32_t subscriber_;
};

}  // namespace

std::unique_ptr<Async::Action> MakeTransmissionPull(
    const std::shared_ptr<Binding::AccessPoint>& point, Consumer& consumer, uint32_t subscriber) {
  return std::make_unique<PullTransmissionUpdates>(point, consumer, subscriber);
}

ProductionCycle::ProductionCycle(std::unique_ptr<Async::Action> action)
    : Async::WaitingHandler(true), action_(std::move(action)) {}

ProductionCycle::~ProductionCycle() {
  if (!started_) return;
  control_.Cancel();
  Wait(nullptr);
}

void ProductionCycle::Start() {
  if (started_ || !action_) return;
  started_ = true;
  std::unique_ptr<Async::Action> wrapper = Async::MakeCyclicAction(std::move(action_));
  control_.Perform(*wrapper, static_cast<Async::WaitingHandler*>(this), nullptr);
}

Consumer* ProductionCycle::CurrentConsumer() { return tConsumer; }

}  // namespace Dml::Client
