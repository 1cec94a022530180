// The dynamic views of the service: OpenDynamicView (the snapshot and the start of the store's
// subscription), AcquireUpdates (a long poll that sends what fits of the changes, in order, and
// leaves the rest for the next pull) and CloseView.
#pragma once

#include <cstddef>

#include "enterprise/common/dml/post_office.h"
#include "enterprise/common/por/unit_factory.h"
#include "platform/parvel/server/service_server.h"
#include "platform/viewhost/open_views.h"
#include "platform/viewhost/reply_packet.h"
#include "platform/viewhost/service_calls.h"

namespace Viewhost {

// Borrows the settings, the post office, the factory and the table of open views, which outlive
// it. Any thread.
class DynamicViews {
 public:
  DynamicViews(const ServiceSettings& settings, Dml::PostOffice& office,
               const Por::Construction::UnitFactory& factory, OpenViews& views);

  Parvel::Server::CallResult Open(const Parvel::Server::CallContext& call);
  // One pull at a time per view; one that runs is refused, one whose client canceled it is
  // waited for briefly.
  Parvel::Server::CallResult Pull(const Parvel::Server::CallContext& call);
  // An id that is not open is closed already; a parked pull wakes and ends.
  Parvel::Server::CallResult Close(const Parvel::Server::CallContext& call);

 private:
  const ServiceSettings& settings_;
  Dml::PostOffice& office_;
  const Por::Construction::UnitFactory& factory_;
  OpenViews& views_;
  const ReplyFrame updatesFrame_;  // the reply of AcquireUpdates around its changes
  const size_t openFrameBound_;    // the reply of OpenDynamicView without items, largest id
};

}  // namespace Viewhost
