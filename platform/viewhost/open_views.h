// What each connection of the service has open: its dynamic views, its subscribers and their
// channels, numbered from one count of ids per connection and bounded together, under one lock.
//
//   OpenViews::Slot slot(views, call.connectionId);
//   if (!slot.Take()) return ...;  // kErrorTooManyViews
//   ... open the store's subscription ...
//   const uint32_t id = views.AddView(call.connectionId, view, slot);  // 0: ids used up
//   ...
//   views.CloseConnection(connectionId);  // every view and subscriber closed and woken
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/common/plain_mutex.h"
#include "platform/viewhost/call_watch.h"
#include "platform/viewhost/view_jobs.h"

namespace Viewhost {

class OpenViews;

// A subscriber and its channels, numbered by the connection's ids. Shared by the connection's
// table and the calls that use it.
struct Subscriber {
  // Removals told to a subscriber that does not read are only its cleanup: beyond this many the
  // oldest are not told.
  static constexpr size_t kMaxRemovalEvents = 1024;

  std::atomic<bool> closed{false};  // ends a parked ReadSubscription
  std::atomic<bool> busy{false};    // a ReadSubscription runs
  // Changes whenever a channel comes or goes: a parked ReadSubscription looks again.
  std::atomic<uint64_t> generation{0};
  // Woken when the subscriber closes, its channels change or one of their Reads completes.
  const std::shared_ptr<Wakeup> wakeup = std::make_shared<Wakeup>();
  // The ReadSubscription that runs alone uses this: the items of channel events not yet sent.
  std::deque<std::string> untold;

 private:
  friend class OpenViews;
  // Taken by the OpenViews that holds the subscriber, after its own lock.
  Common::PlainMutex mutex_;
  std::map<uint32_t, std::shared_ptr<DynamicView>> channels_ GUARDED_BY(mutex_);
  // Channels removed since the last ReadSubscription looked.
  std::vector<uint32_t> removed_ GUARDED_BY(mutex_);
};

// Any thread. Nothing is called out while its lock is held but the wakeups of views and
// subscribers; a subscription ends (and waits for a delivery in progress) outside it.
class OpenViews {
 public:
  // Dynamic views and channels together, and subscribers, at most `maxViews` each per
  // connection.
  explicit OpenViews(size_t maxViews) : maxViews_(maxViews) {}

  // One of the views and channels a connection may have open, held while one is being opened;
  // given back when it goes unless a view or channel fills it. The calling thread only.
  class Slot {
   public:
    Slot(OpenViews& views, uint32_t connectionId) : views_(views), connectionId_(connectionId) {}
    ~Slot();
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    // False when the connection has the most open already.
    bool Take();

   private:
    friend class OpenViews;
    OpenViews& views_;
    const uint32_t connectionId_;
    bool taken_ = false;
  };

  // Adds `view` as a dynamic view of the connection, in the place `slot` holds: its id, or 0
  // when the connection's ids are used up.
  uint32_t AddView(uint32_t connectionId, std::shared_ptr<DynamicView> view, Slot& slot);
  // The open view `viewId`; null when it is not open.
  std::shared_ptr<DynamicView> FindView(uint32_t connectionId, uint32_t viewId);
  // Takes view `viewId` out of the table; null when it is not open.
  std::shared_ptr<DynamicView> TakeView(uint32_t connectionId, uint32_t viewId);

  enum class Added { kDone, kTooMany, kNoIds, kUnknownSubscriber };
  // Adds a subscriber to the connection; its id lands in `id`.
  Added AddSubscriber(uint32_t connectionId, uint32_t& id);
  // The subscriber `subscriberId`; null when it is not subscribed.
  std::shared_ptr<Subscriber> FindSubscriber(uint32_t connectionId, uint32_t subscriberId);
  // Adds `channel` to the subscriber `subscriberId`, in the place `slot` holds, and wakes its
  // parked ReadSubscription; the channel's number lands in `number`.
  Added AddChannel(uint32_t connectionId, uint32_t subscriberId,
                   std::shared_ptr<DynamicView> channel, Slot& slot, uint32_t& number);
  // Takes channel `number` out of `subscriber`, closed, and wakes its parked ReadSubscription;
  // null when it has gone already or the connection has ended.
  std::shared_ptr<DynamicView> DropChannel(uint32_t connectionId, Subscriber& subscriber,
                                           uint32_t number);
  // The same for the subscriber `subscriberId`; null when it is not subscribed.
  std::shared_ptr<DynamicView> DropChannel(uint32_t connectionId, uint32_t subscriberId,
                                           uint32_t number);
  // Removes channel `number` of the subscriber `subscriberId` (RemoveInterest) into `removed`
  // (null when it has gone already) and notes it for the subscriber's next look. False for ids
  // the connection never gave out.
  bool RemoveChannel(uint32_t connectionId, uint32_t subscriberId, uint32_t number,
                     std::shared_ptr<DynamicView>& removed);
  // Removes the subscriber `subscriberId`, closed and woken, and hands its channels, closed, to
  // `channels`. False for an id the connection never gave out.
  bool RemoveSubscriber(uint32_t connectionId, uint32_t subscriberId,
                        std::map<uint32_t, std::shared_ptr<DynamicView>>& channels);
  // What a ReadSubscription looks at: the subscriber's channels now and their generation, and
  // the channels removed since it last looked (which it tells, and which are forgotten here).
  // False once the subscriber has closed.
  bool Look(Subscriber& subscriber, std::map<uint32_t, std::shared_ptr<DynamicView>>& channels,
            uint64_t& generation, std::vector<uint32_t>& removed);
  // Closes and wakes every view, subscriber and channel of the connection and forgets them; their
  // subscriptions end as the last call lets go of them, outside the lock.
  void CloseConnection(uint32_t connectionId);

 private:
  struct Connection {
    // View, subscriber and channel ids come from one count and are never reused on a connection.
    uint32_t lastId = 0;
    std::map<uint32_t, std::shared_ptr<DynamicView>> views;
    std::map<uint32_t, std::shared_ptr<Subscriber>> subscribers;
    size_t channels = 0;  // of all its subscribers
    size_t reserved = 0;  // views and channels being opened
  };

  // A fresh id of the connection, 0 when they are used up. Lock held.
  static uint32_t NextId(Connection& connection);
  // The slot is now an open view or channel of `connection`. Lock held.
  static void Fill(Connection& connection, Slot& slot);
  // DropChannel with the subscriber at hand.
  std::shared_ptr<DynamicView> Drop(Connection& connection, Subscriber& subscriber, uint32_t number)
      REQUIRES(mutex_, subscriber.mutex_);

  const size_t maxViews_;
  Common::PlainMutex mutex_;  // taken before a subscriber's
  std::map<uint32_t, Connection> connections_ GUARDED_BY(mutex_);
};

}  // namespace Viewhost
