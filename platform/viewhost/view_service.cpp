// The view manager as a service: the transport's calls handed to the parts that serve them.
#include "platform/viewhost/view_service.h"

#include <string>

#include "core/common/catalogue.h"
#include "core/common/line_tag.h"

namespace Viewhost {
namespace {

// Routes a call in steps: the range check, the hook and the version check may each end it, then
// the method number picks the dynamic views, the static views or the subscribers. The dynamic
// views and the subscribers share one table of open views and one set of parked pulls, so a closed
// connection needs a single call on the table.
constexpr char kSource[] = "platform/viewhost/view_service";

}  // namespace

ViewService::ViewService(const ServiceSettings& settings, Dml::PostOffice& office,
                         StoreReports& reports, const Por::Construction::UnitFactory& factory,
                         CallHook* hook)
    : settings_(settings),
      hook_(hook),
      views_(settings_.maxViews),
      static_(settings_, reports, watch_),
      dynamic_(settings_, office, factory, views_, parked_),
      subscribers_(settings_, office, factory, views_, parked_) {}

// Members go in reverse order of declaration, so without this stop subscribers_ and dynamic_ would
// be gone while parked_ could still hold their pulls.
ViewService::~ViewService() { parked_.Stop(); }

bool ViewService::ServesService(uint32_t service) {
  for (uint32_t served : settings_.services) {
    if (served == service) return true;
  }
  return false;
}

bool ViewService::GetComponentVersion(uint32_t component, uint32_t& version, uint32_t& second) {
  if (component != kComponent) return false;
  version = settings_.interfaceVersion;
  second = 0;
  return true;
}

Parvel::Server::CallResult ViewService::HandleCall(const Parvel::Server::CallContext& call) {
  if (call.component != kComponent || call.method < 1 || call.method > kMethods) {
    return CallFailure(kErrorUnknownMethod, Common::Msg::ViewhostUnknownMethod,
                       Common::MakeLineTag(kSource, "HandleCall", __LINE__),
                       {std::to_string(call.method), std::to_string(call.component)});
  }
  // Runs before the version check, so the hook also sees a call that version 1 then refuses, such
  // as method 5.
  if (hook_) {
    if (auto ended = hook_->BeforeCall(call)) return std::move(*ended);
  }
  if (settings_.interfaceVersion == 1 && call.method >= 5) {
    return CallFailure(kErrorRefusedByVersion, Common::Msg::ViewhostRefusedByVersion,
                       Common::MakeLineTag(kSource, "HandleCall", __LINE__),
                       {MethodName(call.method)});
  }
  switch (call.method) {
    case 1:
      return dynamic_.Open(call);
    case 2:
      return static_.Open(call);
    case 3:
      return dynamic_.Pull(call);
    case 4:
      return dynamic_.Close(call);
    case 5:
      return subscribers_.Subscribe(call);
    case 6:
      return subscribers_.AddInterest(call);
    case 7:
      return subscribers_.ReadSubscription(call);
    case 8:
      return subscribers_.RemoveInterest(call);
    // The range check leaves only numbers above 8 up to kMethods here; raising kMethods without
    // adding a case would make the new method unsubscribe.
    default:
      return subscribers_.Unsubscribe(call);
  }
}

void ViewService::OnConnectionClosed(uint32_t connectionId) {
  views_.CloseConnection(connectionId);
}

}  // namespace Viewhost
