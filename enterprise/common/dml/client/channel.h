// The subscription of one interest of a connection's channelled subscription: its Read checks
// the interest's updates out of the cache the dispatcher fills; a failed Read and the channel's
// end remove the interest on the service.
//
//   // after AddInterest answered topic {subscriber, n}:
//   auto channel = std::make_unique<RemoteChannel>(*dispatcher, n);
//   auto job = channel->Read(reader, handler);   // delivers at once, or parks until a pull
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/common/mutex.h"
#include "enterprise/common/dml/client/remote_subscription.h"
#include "enterprise/common/dml/client/remote_subscription_base.h"
#include "enterprise/common/dml/client/subscription_dispatcher.h"
#include "enterprise/common/dml/post_office.h"
#include "platform/parvel/ipc_client_api.h"
#include "xidl/view_management.h"

namespace Dml::Client {

// Sends RemoveInterest(topic) synchronously, waiting at most kTeardownDeadlineMs, when the access
// point still exists; its failure is traced. Never throws.
void RemoveRemoteInterest(ViewManagement::TopicID topic, std::weak_ptr<Binding::AccessPoint> point);

// Owned by the caller's subscription holder; does not hold the dispatcher. Read on the caller's
// thread; the handler may complete on the pull's thread.
class RemoteChannel : public RemoteSubscriptionBase {
 public:
  // Takes channel n's cache (with what arrived for n before) from `dispatcher`.
  RemoteChannel(RemoteSubscriptionDispatcher& dispatcher, uint32_t n);
  // Removes the interest on the service.
  ~RemoteChannel() override;

  // A failure of the Read, other than the refusal of a second concurrent Read, removes the
  // interest before it reaches `handler`.
  std::shared_ptr<Async::Job> Read(SubscriptionReader& reader,
                                   Async::ActionHandler& handler) override;

  const ViewManagement::TopicID& GetTopicId() const { return topic_; }

 private:
  [[maybe_unused]] const uint32_t channel_;
  const ViewManagement::TopicID topic_;
  std::shared_ptr<InMemoryUpdateCache> cache_;  // null when a live channel owns the number's
  Common::Mutex mutex_;
  // Of Reads not yet completed.
  std::vector<std::shared_ptr<Async::ActionHandler>> handlers_ GUARDED_BY(mutex_);
};

}  // namespace Dml::Client
