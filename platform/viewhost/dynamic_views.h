// The dynamic views of the service: OpenDynamicView (the snapshot and the start of the store's
// subscription), AcquireUpdates (a long poll that sends what fits of the changes, in order, and
// leaves the rest for the next pull) and CloseView.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "enterprise/common/dml/post_office.h"
#include "enterprise/common/por/unit_factory.h"
#include "platform/parvel/server/service_server.h"
#include "platform/viewhost/open_views.h"
#include "platform/viewhost/parked_pulls.h"
#include "platform/viewhost/reply_packet.h"
#include "platform/viewhost/service_calls.h"

namespace Viewhost {

// Borrows the settings, the post office, the factory, the table of open views and the timer of
// parked pulls, which outlive it; the timer must have stopped (ending every pull still parked)
// before it goes. Any thread.
class DynamicViews {
 public:
  DynamicViews(const ServiceSettings& settings, Dml::PostOffice& office,
               const Por::Construction::UnitFactory& factory, OpenViews& views,
               ParkedPulls& parked);

  Parvel::Server::CallResult Open(const Parvel::Server::CallContext& call);
  // One pull at a time per view; one that runs is refused, one whose client canceled it is
  // waited for briefly. A pull that has to wait for changes is left pending with the transport
  // (the calling thread is free at once): the Read's completion, the long poll's end, a
  // CloseView, the call's cancel or its connection's end completes it. A call from outside the
  // transport waits on its own thread instead.
  Parvel::Server::CallResult Pull(const Parvel::Server::CallContext& call);
  // An id that is not open is closed already; a parked pull wakes and ends.
  Parvel::Server::CallResult Close(const Parvel::Server::CallContext& call);

 private:
  class ParkedPull;

  // The reply of a pull of `view` once no Read of it runs: what fits of the changes it holds, or
  // its failure (then the view goes).
  Parvel::Server::CallResult Reply(uint32_t connectionId, uint32_t viewId,
                                   const std::shared_ptr<DynamicView>& view);
  // The view goes: the changes after its failure are lost to the client.
  Parvel::Server::CallResult Fail(uint32_t connectionId, uint32_t viewId, DynamicView& view,
                                  Parvel::Server::CallResult failure);

  const ServiceSettings& settings_;
  Dml::PostOffice& office_;
  const Por::Construction::UnitFactory& factory_;
  OpenViews& views_;
  ParkedPulls& parked_;
  const ReplyFrame updatesFrame_;  // the reply of AcquireUpdates around its changes
  const size_t openFrameBound_;    // the reply of OpenDynamicView without items, largest id
};

}  // namespace Viewhost
