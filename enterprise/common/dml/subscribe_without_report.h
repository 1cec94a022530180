// Opening a subscription whose first Read hands out the objects that matched at opening time as
// created objects, so that the caller sees one stream of events instead of a report and then
// changes.
#pragma once

#include <memory>

#include "core/common/error.h"
#include "enterprise/common/async/action.h"
#include "enterprise/common/dml/entry_point.h"
#include "enterprise/common/dml/post_office.h"
#include "xidl/view_spec.h"

namespace Por::Construction {
class UnitFactory;
}

namespace Dml {

// The post office reported the subscription open but handed none over.
inline constexpr unsigned ERROR_SUBSCRIPTION_NOT_HANDED_OVER = 0xfc0070;
// The subscription's source threw instead of completing a Read; the thrown error is the cause.
inline constexpr unsigned ERROR_SUBSCRIPTION_READ_FAILED = 0xfc0071;

// Subscribes to `query` at `postOffice`, keeping a copy (made with `factory`) of every object of
// the snapshot, then performs `extra` (may be empty). On success `holder` receives a subscription
// whose first Read delivers the kept objects through OnCreated, in snapshot order, before any
// change of the source; on failure `holder` is left as it was. `handler` completes once, on the
// thread that finishes the work. Everything passed by reference is borrowed until then, and the
// caller holds the returned job at least as long.
std::shared_ptr<Async::Job> SubscribeWithoutReport(const Core::EntryPoint& entryPoint,
                                                   PostOffice& postOffice,
                                                   const Por::Construction::UnitFactory& factory,
                                                   const ViewSpec& query,
                                                   std::unique_ptr<Subscription>& holder,
                                                   std::shared_ptr<Async::Action> extra,
                                                   Async::ActionHandler& handler);

// The same without an extra action.
std::shared_ptr<Async::Job> SubscribeWithoutReport(const Core::EntryPoint& entryPoint,
                                                   PostOffice& postOffice,
                                                   const Por::Construction::UnitFactory& factory,
                                                   const ViewSpec& query,
                                                   std::unique_ptr<Subscription>& holder,
                                                   Async::ActionHandler& handler);

// Traces what a subscription reader threw for one object and returns: a cancellation (0xf90002,
// 0xf9000a or 0xf90017 anywhere in the cause chain) at debug level, anything else at error level;
// a success not at all.
void TraceSubscriptionCallbackError(const Common::Error& error);

}  // namespace Dml
