// The client side of a connection's server-side subscription: the dispatcher that owns it and
// splits its update stream into one cache per interest (channel).
//
//   auto dispatcher = std::make_shared<RemoteSubscriptionDispatcher>(point);
//   Common::Error error = StartProductionCycle(*dispatcher);  // subscribes once per connection
//   ... AddInterest gives channel n ...
//   std::shared_ptr<InMemoryUpdateCache> cache = dispatcher->TakeChannelCache(n);
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "core/common/error.h"
#include "core/common/mutex.h"
#include "core/common/plain_mutex.h"
#include "enterprise/common/dml/client/production_cycle.h"
#include "enterprise/common/dml/client/remote_subscription.h"
#include "platform/parvel/ipc_client_api.h"

namespace Dml {

// The view (here: the subscription) is being closed.
inline constexpr unsigned ERROR_VIEW_CLOSING = 0xfc000b;
// The service answered without an id the call must return.
inline constexpr unsigned ERROR_MISSING_REPLY_ID = 0xfc0061;
// More channels are open than a subscription keeps.
inline constexpr unsigned ERROR_TOO_MANY_CHANNELS = 0xfc0062;

namespace Client {

// The channel number of an update: its key's only "ChannelID" trait as a DWord, or 0.
uint32_t GetChannelId(const ViewManagement::ViewUpdate& update);
// The update as a channel sees it: its key without the "ChannelID" trait.
ViewManagement::ViewUpdate SieveUpdate(const ViewManagement::ViewUpdate& update);

// Owns the subscription of one connection and routes its pulled updates to the cache of each
// channel. Consume and Fail run on the pull's thread, one pass at a time; the rest on any
// thread. The destructor blocks until the production cycle has ended, and its Unsubscribe at
// most kTeardownDeadlineMs; made by Create, the dispatcher hands its destruction to the library's
// reaper when its last reference goes on the thread of its own pull.
class RemoteSubscriptionDispatcher : public Consumer {
 public:
  // At most this many channel entries are kept; more fail the subscription.
  static constexpr size_t kMaxChannels = 4096;

  explicit RemoteSubscriptionDispatcher(const std::shared_ptr<Binding::AccessPoint>& point);
  // A dispatcher whose last reference may go on the thread of its own pull (a reader's handler
  // that lets go of it): that release hands the destruction to the library's reaper thread,
  // which is joined when the library is unloaded or the process ends.
  static std::shared_ptr<RemoteSubscriptionDispatcher> Create(
      const std::shared_ptr<Binding::AccessPoint>& point);
  // Cancels and waits for the cycle, fails every channel with ERROR_VIEW_CLOSING and
  // unsubscribes; nothing of a never-subscribed dispatcher is sent.
  ~RemoteSubscriptionDispatcher() override;

  uint32_t GetSubscriberId() EXCLUDES(mutex_);
  const std::shared_ptr<Binding::AccessPoint>& GetAccessPoint() const { return point_; }

  void Consume(std::vector<ViewManagement::ViewUpdate>& updates) override EXCLUDES(mutex_);
  // Stores the failure for good and fails every channel.
  void Fail(const Common::Error& error) override EXCLUDES(mutex_);

  // The cache of channel n for its channel, which owns it from then on (empty when a live
  // channel owns it already).
  std::shared_ptr<InMemoryUpdateCache> TakeChannelCache(uint32_t n) EXCLUDES(mutex_);
  // The live cache of channel n, created when there is none.
  std::shared_ptr<InMemoryUpdateCache> FindChannelCache(uint32_t n) EXCLUDES(mutex_);
  void RemoveChannel(uint32_t n) EXCLUDES(mutex_);

 private:
  friend Common::Error StartProductionCycle(RemoteSubscriptionDispatcher& dispatcher);

  struct ChannelEntry {
    std::shared_ptr<InMemoryUpdateCache> cache;  // until a channel takes it
    std::weak_ptr<InMemoryUpdateCache> watch;
  };

  // Null when the map is full.
  ChannelEntry* GetChannelEntry(uint32_t n) REQUIRES(mutex_);
  void Hand(uint32_t n, std::vector<ViewManagement::ViewUpdate>& batch) EXCLUDES(mutex_);
  void FailChannel(uint32_t n, const Common::Error& error) EXCLUDES(mutex_);

  const std::shared_ptr<Binding::AccessPoint> point_;
  Common::PlainMutex startMutex_ ACQUIRED_BEFORE(mutex_);  // held for no call
  Common::CondVar startEnded_;                             // starting_ was cleared
  // A StartProductionCycle is subscribing the connection.
  bool starting_ GUARDED_BY(startMutex_) = false;
  Common::Mutex mutex_;  // recursive; held for no call
  std::shared_ptr<ProductionCycle> cycle_ GUARDED_BY(mutex_);
  uint32_t subscriberId_ GUARDED_BY(mutex_) = 0;
  std::map<uint32_t, ChannelEntry> channels_ GUARDED_BY(mutex_);
  Common::Error failure_ GUARDED_BY(mutex_);
};

// Subscribes the dispatcher's connection and starts its production cycle, the first time;
// afterwards success, or the dispatcher's stored failure. A failed Subscribe leaves it
// unsubscribed; a first pull that fails at once is returned. No lock of the dispatcher is held
// across the Subscribe; a second caller meanwhile waits for its outcome.
Common::Error StartProductionCycle(RemoteSubscriptionDispatcher& dispatcher);

}  // namespace Client
}  // namespace Dml
