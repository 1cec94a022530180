// A dynamic view or channel of the service, and the store jobs behind it: the opening of its
// subscription with the snapshot, and the Reads that pull its changes, each written as reply
// items while it is delivered.
//
//   std::shared_ptr<DynamicView> view;
//   std::vector<std::string> snapshot;  // reply items
//   if (auto failure = OpenLive(office, settings, call, query, "OpenDynamicView", room, view,
//                               snapshot)) {
//     return *failure;
//   }
//   ...
//   auto pull = PendingRead::Start(view, view->wakeup, factory, room, 0);
//   view->wakeup->WaitUntil(deadline, call.cancel, [&] { return pull->Done(); });
//   if (!pull->Done()) { pull->Cancel(); ... }  // then wait for it, at most the stop bound
//   view->Hold(pull->Items(), tooLarge);          // after Done only
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "core/common/error.h"
#include "core/common/plain_mutex.h"
#include "enterprise/common/async/action.h"
#include "enterprise/common/async/job.h"
#include "enterprise/common/dml/post_office.h"
#include "enterprise/common/dml/readers.h"
#include "enterprise/common/por/unit_factory.h"
#include "platform/parvel/server/service_server.h"
#include "platform/viewhost/call_watch.h"
#include "platform/viewhost/service_calls.h"

namespace Viewhost {

class UpdateItems;

// A dynamic view or a channel: the store's subscription and the state that calls of other
// threads look at. Shared by the connection's table and the calls that use it.
struct DynamicView {
  std::unique_ptr<Dml::Subscription> subscription;  // set once, before the view is known
  std::atomic<bool> closed{false};                  // ends a parked pull
  // Woken when the view closes and when its Read completes; a channel's pull waits on its
  // subscriber's instead.
  const std::shared_ptr<Wakeup> wakeup = std::make_shared<Wakeup>();
  Common::PlainMutex readMutex;
  Common::CondVar readEnded;                           // notified when an AcquireUpdates ends
  bool reading GUARDED_BY(readMutex) = false;          // an AcquireUpdates runs
  std::stop_token readerCancel GUARDED_BY(readMutex);  // the cancel of the AcquireUpdates that runs
  // The pull that runs alone (the AcquireUpdates above, or the subscriber's busy one) uses these:
  // changes read and not yet sent, as reply items, oldest first. A Read is made only when none
  // are left, so they are at most one Read's batch, which the store bounds.
  std::deque<std::string> held;
  Common::Error failure;  // ends the view once `held` has been sent

  // Keeps the changes of a completed Read in `held`; a failure of its writing, or
  // `tooLarge(bytes)` for a change that fits no reply, becomes the view's failure. The lone pull.
  void Hold(UpdateItems& items, const std::function<Common::Error(size_t)>& tooLarge);
  // Moves the oldest held changes into `packet`, in order, while it stays within `most` bytes,
  // and at most `count` of them. The lone pull.
  void Send(std::string& packet, size_t most, size_t count);
};

// Writes the changes of one Read as reply items. A change larger than `room` cannot be sent at
// all: it is noted, and every later change of the Read is dropped, since the view cannot go on
// without it. A channel's changes carry the channel's number on their keys. The subscription's
// thread, then the pull once the Read has completed.
class UpdateItems : public Dml::SubscriptionReader {
 public:
  UpdateItems(const Por::Construction::UnitFactory& factory, size_t room, uint32_t channel)
      : factory_(factory), room_(room), channel_(channel) {}
  void OnCreated(const Por::View::Unit& object) override;
  void OnUpdated(const Por::View::Unit& key, const Por::View::Unit& diff) override;
  void OnDeleted(const Por::View::Unit& key) override;

  std::vector<std::string>& Items() { return items_; }
  // The size of the change that did not fit, 0 when all did.
  size_t TooLarge() const { return tooLarge_; }
  const Common::Error& Failure() const { return failure_; }

 private:
  void Add(uint32_t type, const Por::View::Unit& key, const Por::View::Unit* diff);

  const Por::Construction::UnitFactory& factory_;
  const size_t room_;
  const uint32_t channel_;
  std::vector<std::string> items_;
  size_t tooLarge_ = 0;
  Common::Error failure_;
};

// A store job with what it borrows: it keeps itself until its handler has completed, so that a
// call may give up on a job that does not end when told to, and wakes `wakeup` when it does.
class Pending : public Async::ActionHandler {
 public:
  explicit Pending(std::shared_ptr<Wakeup> wakeup) : wakeup_(std::move(wakeup)) {}
  void Completed(const Common::Error& result) override EXCLUDES(mutex_);
  bool Done() const { return done_.load(); }
  Common::Error Result() EXCLUDES(mutex_);
  // Tells the job to stop; it completes soon after, normally.
  void Cancel() EXCLUDES(mutex_);
  const std::shared_ptr<Wakeup>& Waker() const { return wakeup_; }

 protected:
  // Starts the job with `start(handler)` on behalf of `self`, this object's owner.
  template <class StartJob>
  void Begin(const std::shared_ptr<Pending>& self, StartJob start) EXCLUDES(mutex_) {
    {
      Common::PlainLock lock(mutex_);
      self_ = self;
    }
    std::shared_ptr<Async::Job> job = start(static_cast<Async::ActionHandler&>(*this));
    Common::PlainLock lock(mutex_);
    job_ = std::move(job);
  }

 private:
  const std::shared_ptr<Wakeup> wakeup_;
  std::atomic<bool> done_{false};
  Common::PlainMutex mutex_;
  Common::Error result_ GUARDED_BY(mutex_);
  std::shared_ptr<Pending> self_ GUARDED_BY(mutex_);  // until completed
  std::shared_ptr<Async::Job> job_ GUARDED_BY(mutex_);
};

// One Read of a view's or a channel's subscription; it keeps the view (and so the
// subscription) until the Read completes.
class PendingRead : public Pending {
 public:
  // The Read of `view`, its changes written as items of at most `room` bytes (marked with
  // `channel` unless 0); it wakes `wakeup` when it completes.
  static std::shared_ptr<PendingRead> Start(const std::shared_ptr<DynamicView>& view,
                                            std::shared_ptr<Wakeup> wakeup,
                                            const Por::Construction::UnitFactory& factory,
                                            size_t room, uint32_t channel);
  // After Done only.
  UpdateItems& Items() { return items_; }

 private:
  PendingRead(std::shared_ptr<DynamicView> view, std::shared_ptr<Wakeup> wakeup,
              const Por::Construction::UnitFactory& factory, size_t room, uint32_t channel)
      : Pending(std::move(wakeup)), view_(std::move(view)), items_(factory, room, channel) {}

  const std::shared_ptr<DynamicView> view_;
  UpdateItems items_;
};

// Opens the store's subscription of `query` for a dynamic view or a channel (the call of
// `function`): the store takes the snapshot and the subscription's starting point in one read.
// Fills `view` and `snapshot` (the reply items of its objects, at most `room` bytes and the
// settings' count of them), or gives the failure: the snapshot too large, the store's error, or
// kErrorReportTimeout once the settings' report timeout has passed or a canceled job has not
// ended within their stop bound. The calling thread, which it blocks until then.
std::optional<Parvel::Server::CallResult> OpenLive(Dml::PostOffice& office,
                                                   const ServiceSettings& settings,
                                                   const Parvel::Server::CallContext& call,
                                                   const Dml::ViewSpec& query, const char* function,
                                                   size_t room, std::shared_ptr<DynamicView>& view,
                                                   std::vector<std::string>& snapshot);

}  // namespace Viewhost
