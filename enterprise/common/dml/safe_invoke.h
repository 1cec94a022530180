// Hands delivered objects and updates to a reader one by one, so that a reader's failure on one
// object costs only that object.
#pragma once

#include <memory>
#include <vector>

#include "core/common/error.h"
#include "enterprise/common/dml/readers.h"
#include "xidl/view_update.h"

namespace Dml {

// ERROR_CALLBACK_EXCEPTION "Exception from callback.", the base of a traced reader failure.
Common::Error GetBaseError();

// Traces `error` at debug level as the cause of GetBaseError() and returns; the error goes no
// further. Any thread.
void ReportCallbackError(const Common::Error& error);

// Calls reader.OnObject for each unit in order. A Common::Error from the reader goes to
// ReportCallbackError and the next unit follows; any other exception ends the loop. A null unit
// is skipped with a warning trace. Runs on the delivering thread.
void DeliverReport(const std::vector<std::shared_ptr<const Por::View::Unit>>& objects,
                   ReportReader& reader);

// For each update in order: Type 0 OnCreated(Key), 1 OnUpdated(Key, PackedUpdate), 2
// OnDeleted(Key), any other Type nothing. Failures as in DeliverReport; an update that lacks a
// unit its Type needs is skipped with a warning trace.
void DeliverUpdates(const std::vector<ViewManagement::ViewUpdate>& updates,
                    SubscriptionReader& reader);

}  // namespace Dml
