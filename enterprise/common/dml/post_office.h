// The DML client's interface to its users: the post office that runs reports and opens
// subscriptions, and the subscription that is read again and again.
#pragma once

#include <memory>

#include "core/common/noncopyable.h"
#include "enterprise/common/dml/entry_point.h"
#include "xidl/view_spec.h"

namespace Async {
class Job;
class ActionHandler;
}  // namespace Async

namespace Dml {

class ReportReader;
class SubscriptionReader;

// A live view of a query. Destroying it ends it at the source. One Read at a time.
class Subscription : private Common::NonCopyable {
 public:
  virtual ~Subscription() = default;
  // Delivers the changes since the previous Read (or since opening) to `reader`, in the order
  // they happened, then completes `handler` once, possibly before returning (empty job) or later
  // on another thread. Both are borrowed until the handler has completed.
  virtual std::shared_ptr<Async::Job> Read(SubscriptionReader& reader,
                                           Async::ActionHandler& handler) = 0;
};

// Runs reports and opens subscriptions. The caller keeps every argument alive until the handler
// has completed; `reader` is never empty. Any thread.
class PostOffice : private Common::NonCopyable {
 public:
  virtual ~PostOffice() = default;
  // Delivers the objects that match `query` now as by Report, stores the new subscription in
  // `subscription` and then completes `handler` once.
  virtual std::shared_ptr<Async::Job> Subscribe(const Core::EntryPoint& entry,
                                                const ViewSpec& query,
                                                const std::shared_ptr<ReportReader>& reader,
                                                std::unique_ptr<Subscription>& subscription,
                                                Async::ActionHandler& handler) = 0;
  // Delivers every object that matches `query` now, one reader call each, then completes
  // `handler` once with the result. The job may be canceled; it is empty when the work is done.
  virtual std::shared_ptr<Async::Job> Report(const Core::EntryPoint& entry, const ViewSpec& query,
                                             const std::shared_ptr<ReportReader>& reader,
                                             Async::ActionHandler& handler) = 0;
};

}  // namespace Dml
