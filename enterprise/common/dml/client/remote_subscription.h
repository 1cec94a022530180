// The receiving side of channelled subscriptions: the interface through which updates are
// pushed, and the cache that keeps a channel's updates until its Read checks them out.
//
//   auto cache = std::make_shared<Dml::Client::InMemoryUpdateCache>();
//   cache->Consume(updates);                     // the dispatcher, on the pull's thread
//   auto job = cache->CheckOut(reader, handler);  // the channel's Read: delivers or parks
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <vector>

#include "core/common/error.h"
#include "core/common/mutex.h"
#include "core/common/noncopyable.h"
#include "enterprise/common/async/action.h"
#include "enterprise/common/async/base_job.h"
#include "enterprise/common/dml/readers.h"
#include "xidl/view_update.h"

namespace Dml {

// A Read was asked for while one is waiting.
inline constexpr unsigned ERROR_ALREADY_RUNNING = 0xfc000c;
// More updates arrived than a channel keeps for its reader.
inline constexpr unsigned ERROR_UPDATE_CACHE_OVERFLOW = 0xfc0060;

namespace Client {

// Receives the updates of a source, in the order they happened, or its failure.
class Consumer : private Common::NonCopyable {
 public:
  virtual ~Consumer() = default;
  virtual void Consume(std::vector<ViewManagement::ViewUpdate>& updates) = 0;
  virtual void Fail(const Common::Error& error) = 0;
};

// Keeps pushed updates (or the last failure) until a Read checks them out; a Read that finds
// nothing waits, parked, until the next push. Held through shared pointers. Put runs on the
// pushing thread, CheckOut on the reading one, a parked Read's Cancel on any; no reader or
// handler is called under the lock. At most kMaxUpdates wait: more fail the subscription with
// ERROR_UPDATE_CACHE_OVERFLOW for good, after the kept updates have been read.
class InMemoryUpdateCache : public Consumer {
 public:
  static constexpr size_t kMaxUpdates = 100000;

  class CheckoutJob;

  InMemoryUpdateCache() = default;
  // A parked Read's handler is not completed: its holder cancels it.
  ~InMemoryUpdateCache() override = default;

  // Put with the updates and success.
  void Consume(std::vector<ViewManagement::ViewUpdate>& updates) override;
  // Put with no updates and `error`.
  void Fail(const Common::Error& error) override;

  // Cached updates go to `reader` (borrowed until the handler's completion) and `handler`
  // (borrowed likewise) receives success; else a stored failure goes to the handler; both
  // before returning, and the result is the empty job. Otherwise the Read parks and the
  // returned job can cancel it. A second Read while one is parked gets ERROR_ALREADY_RUNNING,
  // also when the parked one has been canceled and no push has come since.
  std::shared_ptr<Async::Job> CheckOut(SubscriptionReader& reader, Async::ActionHandler& handler)
      EXCLUDES(mutex_);

  // Stores `error` as the result, appends the updates and wakes a parked Read with them and the
  // result; a canceled parked Read is only dropped, the updates wait for the next Read. An
  // empty success leaves a stored failure in place: it says nothing new, and the dispatcher
  // hands one to a channel in the very pass that failed it.
  void Put(const std::vector<ViewManagement::ViewUpdate>& updates, const Common::Error& error)
      EXCLUDES(mutex_);

 private:
  Common::Mutex mutex_;
  std::vector<ViewManagement::ViewUpdate> updates_ GUARDED_BY(mutex_);
  std::shared_ptr<CheckoutJob> parked_ GUARDED_BY(mutex_);
  Common::Error failure_ GUARDED_BY(mutex_);
  // The stored failure is the overflow error and stays.
  bool overflowed_ GUARDED_BY(mutex_) = false;
};

// A parked Read. Its handler is taken exactly once: by the Put that wakes it or by Cancel.
class InMemoryUpdateCache::CheckoutJob : public Async::BaseJob {
 public:
  CheckoutJob(SubscriptionReader& reader, Async::ActionHandler& handler)
      : reader_(&reader), handler_(&handler) {}

  // Completes the handler with the canceled error, unless a Put has taken it. The job stays in
  // its parked place until the next Put. Any thread.
  void Cancel() override;

 private:
  friend class InMemoryUpdateCache;

  SubscriptionReader* reader_;
  // Taken (exchanged for null) by whichever of Put and Cancel comes first.
  std::atomic<Async::ActionHandler*> handler_;
};

}  // namespace Client
}  // namespace Dml
