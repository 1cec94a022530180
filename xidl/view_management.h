// The records of the view manager's subscriptions and channels, beside the query (view_spec.h)
// and the update (view_update.h) that travel with them.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "enterprise/common/por/view.h"
#include "xidl/view_spec.h"
#include "xidl/view_update.h"

namespace Dml::ViewManagement {

// Plain values, copied with their fields; units are shared by reference count. Records belong
// to the thread that fills or reads them.

// The name of one channel of a subscription held by the service.
struct TopicID {
  // The subscriber id (the ID of a Subscription).
  uint32_t Subscriber = 0;
  // The channel's number within that subscriber, chosen by the service.
  uint32_t Interest = 0;
};

// What AddInterest asks for: a new channel of a subscriber with its own query.
struct TopicSpec {
  uint32_t Subscription = 0;
  Dml::ViewSpec Interest;
};

// The answer of AddInterest: the new channel and the objects that match when it opens.
struct Topic {
  TopicID ID;
  std::vector<std::shared_ptr<const Por::View::Unit>> Content;
};

// What Subscribe asks for: nothing.
struct SubscriptionSpec {};

// The answer of Subscribe: the subscriber id chosen by the service.
struct Subscription {
  uint32_t ID = 0;
};

// The answer of ReadSubscription: the channels' updates in the order received.
struct SubscriptionContent {
  std::vector<ViewUpdate> TopicUpdates;
};

}  // namespace Dml::ViewManagement
