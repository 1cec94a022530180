// The update cache of channelled subscriptions.
#include "enterprise/common/dml/client/remote_subscription.h"

#include <string>
#include <utility>

#include "core/common/catalogue.h"
#include "core/common/line_tag.h"
#include "core/common/utf.h"
#include "enterprise/common/async/complete_immediately.h"
#include "enterprise/common/async/error.h"
#include "enterprise/common/dml/client/async_request.h"
#include "enterprise/common/dml/safe_invoke.h"

namespace Dml::Client {
namespace {

constexpr char kSource[] = "enterprise/common/dml/client/remote_subscription";

bool IsFailure(const Common::Error& error) { return !Async::IsSuccess(error); }

// The bound is put into the message text, so whoever gets the failure can read how many updates
// were kept.
Common::Error MakeOverflowError() {
  const std::u16string text = Common::FormatOneArgument(
      Common::LookupMessage(Common::Msg::DmlUpdateCacheOverflow),
      Common::Utf8ToUtf16(std::to_string(InMemoryUpdateCache::kMaxUpdates)));
  return Common::Error(ERROR_UPDATE_CACHE_OVERFLOW, text,
                       Common::MakeLineTag(kSource, "Put", __LINE__));
}

}  // namespace

void InMemoryUpdateCache::Consume(std::vector<ViewManagement::ViewUpdate>& updates) {
  Put(updates, Common::NoError);
}

void InMemoryUpdateCache::Fail(const Common::Error& error) { Put({}, error); }

// Answers from the cache in a fixed order: a Read still parked refuses the new one, then kept
// updates go out, then a stored failure, and only an empty cache parks. Updates kept before a
// failure are thus delivered with success first, and the failure comes with the next call. It is
// copied, not cleared, so later calls get it too until a non-empty successful push replaces it; an
// overflow is never replaced.
std::shared_ptr<Async::Job> InMemoryUpdateCache::CheckOut(SubscriptionReader& reader,
                                                          Async::ActionHandler& handler) {
  std::vector<ViewManagement::ViewUpdate> updates;
  Common::Error failure;
  {
    Common::MutexLock lock(mutex_);
    if (parked_) {
      failure = Common::Error(ERROR_ALREADY_RUNNING,
                              Common::LookupMessage(Common::Msg::DmlAlreadyRunning),
                              Common::MakeLineTag(kSource, "CheckOut", 280));
    } else if (!updates_.empty()) {
      updates.swap(updates_);
    } else if (IsFailure(failure_)) {
      failure = failure_;
    } else {
      parked_ = std::make_shared<CheckoutJob>(reader, handler);
      return parked_;
    }
  }
  // The reader and the handler are called after mutex_ is released, so their code does not run
  // under the lock.
  if (!updates.empty()) {
    DeliverUpdates(updates, reader);
    return Async::CompleteImmediatelyWithSuccess(handler);
  }
  return Async::CompleteImmediately(handler, failure);
}

void InMemoryUpdateCache::Put(const std::vector<ViewManagement::ViewUpdate>& updates,
                              const Common::Error& error) {
  std::shared_ptr<CheckoutJob> parked;
  std::vector<ViewManagement::ViewUpdate> delivered;
  Async::ActionHandler* handler = nullptr;
  Common::Error result;
  {
    Common::MutexLock lock(mutex_);
    // An empty hand-over of success says nothing new: a stored failure stays.
    if (!overflowed_ && (IsFailure(error) || !updates.empty())) failure_ = error;
    parked = std::move(parked_);
    if (!overflowed_) {
      // updates_ never exceeds kMaxUpdates, so this cannot wrap. With room for 3, a push of 5
      // keeps its first 3 in order, drops 2 and sets overflowed_; from then on pushes add nothing,
      // as a gap would go unnoticed.
      const size_t room = kMaxUpdates - updates_.size();
      const size_t taken = updates.size() < room ? updates.size() : room;
      updates_.insert(updates_.end(), updates.begin(), updates.begin() + taken);
      if (taken < updates.size()) {
        overflowed_ = true;
        failure_ = MakeOverflowError();
      }
    }
    // Null when Cancel took the handler first; the updates then stay cached for the next CheckOut.
    if (parked) handler = TakeHandler(&parked->handler_);
    if (handler) {
      delivered.swap(updates_);
      // A push that overflows under a parked Read delivers what fitted and completes that same
      // Read with the overflow error.
      result = overflowed_ ? failure_ : error;
    }
  }
  if (!handler) return;
  DeliverUpdates(delivered, *parked->reader_);
  SafeComplete(handler, result);
}

void InMemoryUpdateCache::CheckoutJob::Cancel() {
  // The job keeps its parked place: the next push drops it and keeps its updates.
  Async::ActionHandler* handler = TakeHandler(&handler_);
  if (!handler) return;
  SafeComplete(handler, Async::MakeCanceledError(Common::MakeLineTag(kSource, "Cancel", __LINE__)));
}

}  // namespace Dml::Client
