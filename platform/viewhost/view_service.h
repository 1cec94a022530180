// The view manager as a service: serves component 271 over the transport from a store's post
// office. Static views come from the store's reports, dynamic views and the channels of a
// subscriber from its subscriptions; this handler answers the transport and hands each method to
// the part that serves it.
//
//   Viewhost::StoreReports reports(store, factory, 8);
//   Viewhost::ViewService service(settings, office, reports, factory);
//   std::unique_ptr<Parvel::Server::ServiceServer> server;
//   Parvel::Server::ServiceServer::Start(options, service, server);
//   ...
//   server->Stop(grace);  // before the service goes
#pragma once

#include <cstdint>
#include <optional>

#include "enterprise/common/dml/post_office.h"
#include "enterprise/common/por/unit_factory.h"
#include "platform/parvel/server/service_server.h"
#include "platform/viewhost/call_watch.h"
#include "platform/viewhost/dynamic_views.h"
#include "platform/viewhost/open_views.h"
#include "platform/viewhost/parked_pulls.h"
#include "platform/viewhost/service_calls.h"
#include "platform/viewhost/static_views.h"
#include "platform/viewhost/store_reports.h"
#include "platform/viewhost/subscribers.h"

namespace Viewhost {

// Looks at each call of a known method before the service serves it; the test build of the
// service counts, delays and fails calls with one. Any thread, several at once.
class CallHook {
 public:
  virtual ~CallHook() = default;
  // A result ends the call with it; none lets the service serve it.
  virtual std::optional<Parvel::Server::CallResult> BeforeCall(
      const Parvel::Server::CallContext& call) = 0;
};

// Borrows the post office (subscriptions), the reports (static views), the factory and the hook
// (none when null), which outlive it; owns the watch of the static views' cancels and deadlines,
// and the one timer of the parked AcquireUpdates and ReadSubscription calls. Any thread.
class ViewService : public Parvel::Server::ServiceHandler {
 public:
  ViewService(const ServiceSettings& settings, Dml::PostOffice& office, StoreReports& reports,
              const Por::Construction::UnitFactory& factory, CallHook* hook = nullptr);
  // Ends every call still parked first, while what they use is there.
  ~ViewService() override;

  bool ServesService(uint32_t service) override;
  bool GetComponentVersion(uint32_t component, uint32_t& version, uint32_t& second) override;
  Parvel::Server::CallResult HandleCall(const Parvel::Server::CallContext& call) override;
  // Closes the dynamic views, subscribers and channels of the connection.
  void OnConnectionClosed(uint32_t connectionId) override;

 private:
  const ServiceSettings settings_;
  CallHook* const hook_;
  CallWatch watch_;
  OpenViews views_;
  StaticViews static_;
  ParkedPulls parked_;  // stopped by the destructor, before the parts its pulls use go
  DynamicViews dynamic_;
  Subscribers subscribers_;
};

}  // namespace Viewhost
