// The production cycle and the pull passes it repeats.
#include "enterprise/common/dml/client/production_cycle.h"

#include <utility>
#include <vector>

#include "enterprise/common/async/cyclic_runner.h"
#include "enterprise/common/async/error.h"
#include "enterprise/common/dml/client/async_request.h"
#include "enterprise/common/dml/client/call_deadlines.h"
#include "xidl/dml_view_common.h"

namespace Dml::Client {
namespace {

thread_local Consumer* tConsumer = nullptr;

// One pull of updates: the request comes from the kind of pull, its reply goes to the consumer
// (success to Consume, failure to Fail) before the pass's handler is completed.
class PullUpdatesJob : public RequestRunner, public Async::ActionHandler {
 public:
  PullUpdatesJob(std::shared_ptr<Binding::AccessPoint> point, Consumer& consumer,
                 Async::ActionHandler& outer)
      : point_(std::move(point)), consumer_(consumer), outer_(outer) {}

  void Start() override {
    std::unique_ptr<Binding::Request> made = CreateRequest();
    // A pull that outlives the service's long poll by far counts as a lost connection.
    if (made) made->SetDeadline(PullDeadlineMs());
    auto request = std::make_shared<AsyncRequest>(point_, std::move(made),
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
        consumer_.Consume(GetUpdates());
      }
    }
    // The cyclic runner starts the next pass from in here.
    outer_.Completed(Common::Error(result));
  }

 protected:
  // The updates the reply has filled in.
  virtual std::vector<ViewManagement::ViewUpdate>& GetUpdates() = 0;
  // The request whose reply fills GetUpdates().
  virtual std::unique_ptr<Binding::Request> CreateRequest() = 0;

 private:
  std::shared_ptr<Binding::AccessPoint> point_;
  Consumer& consumer_;
  Async::ActionHandler& outer_;
};

// ReadSubscription of one subscriber: the updates of all its channels.
class PullTransmissionUpdatesJob : public PullUpdatesJob {
 public:
  PullTransmissionUpdatesJob(std::shared_ptr<Binding::AccessPoint> point, Consumer& consumer,
                             Async::ActionHandler& outer, uint32_t subscriber)
      : PullUpdatesJob(std::move(point), consumer, outer), subscriber_(subscriber) {}
  // The request writes into content_: it must be let go first.
  ~PullTransmissionUpdatesJob() override { ReleaseRequest(); }

 protected:
  std::vector<ViewManagement::ViewUpdate>& GetUpdates() override { return content_.TopicUpdates; }
  std::unique_ptr<Binding::Request> CreateRequest() override {
    return ViewManagement::MakeReadSubscriptionRequest(subscriber_, content_);
  }

 private:
  const uint32_t subscriber_;
  ViewManagement::SubscriptionContent content_;
};

// A pass of the cycle: each execution makes one pull job and starts it.
class PullUpdates : public Async::Action {
 public:
  PullUpdates(std::shared_ptr<Binding::AccessPoint> point, Consumer& consumer)
      : point_(std::move(point)), consumer_(consumer) {}

  std::shared_ptr<Async::Job> Execute(Async::ActionHandler& handler) override {
    std::shared_ptr<PullUpdatesJob> job = MakeJob(point_, consumer_, handler);
    job->Start();
    return job;
  }

 protected:
  // A new pull job, not started yet.
  virtual std::shared_ptr<PullUpdatesJob> MakeJob(
      const std::shared_ptr<Binding::AccessPoint>& point, Consumer& consumer,
      Async::ActionHandler& outer) = 0;

 private:
  std::shared_ptr<Binding::AccessPoint> point_;
  Consumer& consumer_;
};

class PullTransmissionUpdates : public PullUpdates {
 public:
  PullTransmissionUpdates(std::shared_ptr<Binding::AccessPoint> point, Consumer& consumer,
                          uint32_t subscriber)
      : PullUpdates(std::move(point), consumer), subscriber_(subscriber) {}

 protected:
  std::shared_ptr<PullUpdatesJob> MakeJob(const std::shared_ptr<Binding::AccessPoint>& point,
                                          Consumer& consumer,
                                          Async::ActionHandler& outer) override {
    return std::make_shared<PullTransmissionUpdatesJob>(point, consumer, outer, subscriber_);
  }

 private:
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
