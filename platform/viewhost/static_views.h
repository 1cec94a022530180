// The static views of the service (OpenStaticView): each a report of the store, run on the
// calling thread, that writes its objects straight into the reply and stops at the caps, at the
// call's cancel or at the report's deadline, whether its rows match or not.
#pragma once

#include "platform/parvel/server/service_server.h"
#include "platform/viewhost/call_watch.h"
#include "platform/viewhost/reply_packet.h"
#include "platform/viewhost/service_calls.h"
#include "platform/viewhost/store_reports.h"

namespace Viewhost {

// Borrows the settings, the reports and the watch, which outlive it. Any thread.
class StaticViews {
 public:
  StaticViews(const ServiceSettings& settings, StoreReports& reports, CallWatch& watch);

  // The snapshot of the call's query; kErrorSnapshotTooLarge past the caps, kErrorReportTimeout
  // past the settings' report timeout, the canceled error once the call is canceled.
  Parvel::Server::CallResult Open(const Parvel::Server::CallContext& call);

 private:
  const ServiceSettings& settings_;
  StoreReports& reports_;
  CallWatch& watch_;
  const ReplyFrame frame_;  // the reply around the snapshot's items
};

}  // namespace Viewhost
