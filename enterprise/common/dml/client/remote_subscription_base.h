// The common base of the subscriptions that live on a service: the standalone subscription of
// one view and the channel of a connection's subscription.
#pragma once

#include <memory>

#include "enterprise/common/dml/post_office.h"
#include "platform/parvel/ipc_client_api.h"

namespace Dml::Client {

// Holds the access point the subscription's calls go over; released after the subclass's own
// fields, so that their clean-up can still call the service.
class RemoteSubscriptionBase : public Subscription {
 public:
  explicit RemoteSubscriptionBase(const std::shared_ptr<Binding::AccessPoint>& point)
      : point_(point) {}
  ~RemoteSubscriptionBase() override = default;

 protected:
  const std::shared_ptr<Binding::AccessPoint>& GetAccessPoint() const { return point_; }

 private:
  std::shared_ptr<Binding::AccessPoint> point_;
};

}  // namespace Dml::Client
