// A subscription that owns one dynamic view on the server and pulls its updates on each Read.
//
//   auto subscription = std::make_unique<Dml::Client::StandaloneRemoteSubscription>(point, viewID);
//   // One AcquireUpdates; a failure closes the view.
//   auto job = subscription->Read(reader, handler);
//   subscription.reset();  // closes the view (CloseView, synchronous and bounded)
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "enterprise/common/async/action.h"
#include "enterprise/common/dml/client/remote_subscription_base.h"
#include "enterprise/common/dml/post_office.h"
#include "enterprise/common/dml/readers.h"
#include "platform/parvel/ipc_client_api.h"

namespace Dml::Client {

// Sends CloseView(viewID) over the access point, if it still exists, and waits for the reply at
// most kTeardownDeadlineMs; its failure is traced. A view id of 0 was never opened: nothing is
// sent. Never throws. Blocks: not on a thread that the reply needs.
void CloseRemoteView(uint32_t viewID, std::weak_ptr<Binding::AccessPoint> point);

// One dynamic view of a service. Each Read pulls the updates gathered since the previous pull
// and hands them to the reader; a failed or canceled Read closes the view, and so does the
// destructor. One Read at a time: a second one while the first runs is refused with
// ERROR_ALREADY_RUNNING. Its fields do not change after construction.
class StandaloneRemoteSubscription : public RemoteSubscriptionBase {
 public:
  StandaloneRemoteSubscription(const std::shared_ptr<Binding::AccessPoint>& point, uint32_t viewID);
  // Closes the view; the access point is still held, so CloseView goes out.
  ~StandaloneRemoteSubscription() override;

  // The reply, the reader's calls and the handler's Completed come on the thread that completes
  // the pull, or inside Read when it fails at once. The returned job keeps the pull alive.
  std::shared_ptr<Async::Job> Read(SubscriptionReader& reader,
                                   Async::ActionHandler& handler) override;

  uint32_t GetViewId() const { return viewID_; }

 private:
  const uint32_t viewID_;
  // Set while a Read runs; shared with that Read's handler, which may outlive the subscription.
  const std::shared_ptr<std::atomic<bool>> reading_;
};

}  // namespace Dml::Client
