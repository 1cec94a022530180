// The view manager interface (component 271): a request maker per method, the abstract
// interface, and a proxy that calls it synchronously over an access point.
//
//   std::shared_ptr<Binding::AccessPoint> point = ...;
//   Dml::ViewManagement::ViewManager_Proxy viewManager(point);
//   uint32_t viewID = 0;
//   std::vector<std::shared_ptr<const Por::View::Unit>> snapshot;
//   Common::Error error = viewManager.OpenDynamicView(query, viewID, snapshot);
//   // On success viewID and snapshot hold what the service answered.
//
// Requests made by the makers keep references to the caller's out variables and write the
// results into them when the reply is read: the variables must outlive the request and must not
// be touched by another thread until it has been executed and destroyed.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "core/common/error.h"
#include "enterprise/common/ipc/request.h"
#include "platform/parvel/ipc_client_api.h"
#include "xidl/view_management.h"

namespace Dml::ViewManagement {

using UnitVector = std::vector<std::shared_ptr<const Por::View::Unit>>;

// The view manager's methods, one operation each; every one returns success or the failure of
// building, sending or carrying out the call.
class ViewManager {
 public:
  virtual ~ViewManager() = default;
  virtual Common::Error OpenDynamicView(const Dml::ViewSpec& query, uint32_t& viewID,
                                        UnitVector& snapshot) = 0;
  virtual Common::Error OpenStaticView(const Dml::ViewSpec& query, UnitVector& snapshot) = 0;
  virtual Common::Error AcquireUpdates(uint32_t viewID, std::vector<ViewUpdate>& updates) = 0;
  virtual Common::Error CloseView(uint32_t viewID) = 0;
  virtual Common::Error Subscribe(const SubscriptionSpec& spec, Subscription& subscription) = 0;
  virtual Common::Error AddInterest(const TopicSpec& spec, Topic& topic) = 0;
  virtual Common::Error ReadSubscription(uint32_t subscriber, SubscriptionContent& updates) = 0;
  virtual Common::Error RemoveInterest(const TopicID& topic) = 0;
  virtual Common::Error Unsubscribe(uint32_t subscriber) = 0;
};

// The request makers: the request of one call, owned by the caller, bound to the caller's out
// variables. A failure while making it is traced at debug level and gives an empty owner. Any
// thread; the request then belongs to that thread until it is handed to the library.
std::unique_ptr<Binding::Request> MakeOpenDynamicViewRequest(const Dml::ViewSpec& query,
                                                             uint32_t& viewID,
                                                             UnitVector& snapshot);
std::unique_ptr<Binding::Request> MakeOpenStaticViewRequest(const Dml::ViewSpec& query,
                                                            UnitVector& snapshot);
std::unique_ptr<Binding::Request> MakeAcquireUpdatesRequest(uint32_t viewID,
                                                            std::vector<ViewUpdate>& updates);
std::unique_ptr<Binding::Request> MakeCloseViewRequest(uint32_t viewID);
std::unique_ptr<Binding::Request> MakeSubscribeRequest(const SubscriptionSpec& spec,
                                                       Subscription& subscription);
std::unique_ptr<Binding::Request> MakeAddInterestRequest(const TopicSpec& spec, Topic& topic);
std::unique_ptr<Binding::Request> MakeReadSubscriptionRequest(uint32_t subscriber,
                                                              SubscriptionContent& updates);
std::unique_ptr<Binding::Request> MakeRemoveInterestRequest(const TopicID& topic);
std::unique_ptr<Binding::Request> MakeUnsubscribeRequest(uint32_t subscriber);

// The view manager of one service, reached over `point` (shared; must not be null). Each
// operation blocks the calling thread until the call has completed, so it must not run on a
// thread that the reply needs. Holds no state of its own: any thread, for its own variables.
class ViewManager_Proxy : public ViewManager {
 public:
  explicit ViewManager_Proxy(const std::shared_ptr<Binding::AccessPoint>& point);
  ~ViewManager_Proxy() override;

  Common::Error OpenDynamicView(const Dml::ViewSpec& query, uint32_t& viewID,
                                UnitVector& snapshot) override;
  Common::Error OpenStaticView(const Dml::ViewSpec& query, UnitVector& snapshot) override;
  Common::Error AcquireUpdates(uint32_t viewID, std::vector<ViewUpdate>& updates) override;
  Common::Error CloseView(uint32_t viewID) override;
  Common::Error Subscribe(const SubscriptionSpec& spec, Subscription& subscription) override;
  Common::Error AddInterest(const TopicSpec& spec, Topic& topic) override;
  Common::Error ReadSubscription(uint32_t subscriber, SubscriptionContent& updates) override;
  Common::Error RemoveInterest(const TopicID& topic) override;
  Common::Error Unsubscribe(uint32_t subscriber) override;

 private:
  std::shared_ptr<Binding::AccessPoint> point_;
};

namespace Detail {

// One proxy call: makes the request with `make` and executes it on `point`, waiting for its end.
// A Common::Error thrown by `make` is the result, and so is a made request that is empty: in
// both cases nothing is sent.
Common::Error ExecuteMade(Binding::AccessPoint& point,
                          const std::function<std::unique_ptr<Binding::Request>()>& make);

}  // namespace Detail
}  // namespace Dml::ViewManagement
