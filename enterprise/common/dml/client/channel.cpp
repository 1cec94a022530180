// The channel of one interest.
#include "enterprise/common/dml/client/channel.h"

#include <atomic>
#include <new>
#include <utility>

#include "core/common/catalogue.h"
#include "core/common/line_tag.h"
#include "enterprise/common/async/delegating_action_handler.h"
#include "enterprise/common/async/error.h"
#include "enterprise/common/dml/client/call_deadlines.h"
#include "enterprise/common/dml/life_cycle_completion.h"
#include "enterprise/common/dml/safe_invoke.h"
#include "xidl/dml_view_common.h"

namespace Dml::Client {
namespace {

constexpr char kSource[] = "enterprise/common/dml/client/remote_subscription";
constexpr int kTieAttempts = 8;

// Removes the interest on a failed Read; a refused second Read leaves it to the live one.
class ChannelFailureHandler : public Async::DelegatingActionHandler {
 public:
  ChannelFailureHandler(Async::ActionHandler& target, ViewManagement::TopicID topic,
                        std::weak_ptr<Binding::AccessPoint> point)
      : DelegatingActionHandler(&target), topic_(topic), point_(std::move(point)) {}

  Common::Error TransformResult(const Common::Error& result) override {
    done_.store(true);
    if (!Async::IsSuccess(result) && result.GetCode() != ERROR_ALREADY_RUNNING) {
      RemoveRemoteInterest(topic_, point_);
    }
    return result;
  }

 private:
  const ViewManagement::TopicID topic_;
  const std::weak_ptr<Binding::AccessPoint> point_;
  std::atomic<bool> done_{false};  // the Read has completed: its channel may let go of it

 public:
  bool Done() const { return done_.load(); }
};

std::shared_ptr<Async::Job> Tie(std::shared_ptr<Async::Job> job,
                                const std::shared_ptr<ChannelFailureHandler>& handler) {
  if (!job) return job;
  for (int attempt = 0; attempt < kTieAttempts; ++attempt) {
    try {
      Async::Job* const object = job.get();
      return std::shared_ptr<Async::Job>(
          object,
          Async::Detail::LifeCycleCompletion<Async::Job, ChannelFailureHandler>(job, handler));
    } catch (const std::bad_alloc&) {
      // The deleter has dropped its copies; the job is still ours. Try again.
    }
  }
  job->Cancel();
  return job;
}

}  // namespace

void RemoveRemoteInterest(ViewManagement::TopicID topic,
                          std::weak_ptr<Binding::AccessPoint> point) {
  const std::shared_ptr<Binding::AccessPoint> live = point.lock();
  if (!live) return;
  // The interest ends with the subscription at the latest.
  CallWhileEnding(*live, ViewManagement::MakeRemoveInterestRequest(topic));
}

RemoteChannel::RemoteChannel(RemoteSubscriptionDispatcher& dispatcher, uint32_t n)
    : RemoteSubscriptionBase(dispatcher.GetAccessPoint()),
      channel_(n),
      topic_{dispatcher.GetSubscriberId(), n},
      cache_(dispatcher.TakeChannelCache(n)) {}

RemoteChannel::~RemoteChannel() {
  RemoveRemoteInterest(topic_, GetAccessPoint());
  // The cache goes first; the base lets go of the access point after it.
  cache_.reset();
}

std::shared_ptr<Async::Job> RemoteChannel::Read(SubscriptionReader& reader,
                                                Async::ActionHandler& handler) {
  auto failure = std::make_shared<ChannelFailureHandler>(handler, topic_, GetAccessPoint());
  {
    // A parked checkout calls the handler even after its job has been let go: keep it.
    Common::MutexLock lock(mutex_);
    std::erase_if(handlers_, [](const auto& kept) {
      return static_cast<const ChannelFailureHandler&>(*kept).Done();
    });
    handlers_.push_back(failure);
  }
  if (!cache_) {
    // Another live channel reads this number: refused, and its interest stays.
    failure->Completed(Common::MakeTraceLevelError(
        ERROR_ALREADY_RUNNING, Common::LookupMessage(Common::Msg::DmlAlreadyRunning),
        Common::MakeLineTag(kSource, "Read", __LINE__), 1));
    return nullptr;
  }
  return Tie(cache_->CheckOut(reader, *failure), failure);
}

}  // namespace Dml::Client
