// What each connection of the service has open.
#include "platform/viewhost/open_views.h"

#include <utility>

namespace Viewhost {

// Keeps, per connection, a table of open views and subscribers, with a lock of its own for each
// subscriber's channels. An opening call reserves room with Take, does its slow work without the
// lock, then turns the reservation into an entry through AddView or AddChannel; a slot still taken
// when destroyed gives its place back here, which covers the failed paths. Removal moves the
// shared pointers out to the caller, so a view's last reference need not go under the lock. The
// table's lock comes before a subscriber's wherever both are held.
OpenViews::Slot::~Slot() {
  if (!taken_) return;
  Common::PlainLock lock(views_.mutex_);
  const auto connection = views_.connections_.find(connectionId_);
  if (connection != views_.connections_.end()) --connection->second.reserved;
}

// Reservations count towards the limit, so calls opening at the same time can't pass it together.
// With a limit of 4, two views and one channel, the first Take makes the sum 4 and the next is
// refused until a place comes free.
bool OpenViews::Slot::Take() {
  Common::PlainLock lock(views_.mutex_);
  Connection& connection = views_.connections_[connectionId_];
  if (connection.views.size() + connection.channels + connection.reserved >= views_.maxViews_) {
    return false;
  }
  ++connection.reserved;
  taken_ = true;
  return true;
}

// Ids start at 1, so 0 can stand for none left. UINT32_MAX is still given out; after it the count
// stays put instead of wrapping onto ids already used. One count serves all kinds: a view may get
// 1, a subscriber 2 and its channel 3.
uint32_t OpenViews::NextId(Connection& connection) {
  if (connection.lastId == UINT32_MAX) return 0;
  return ++connection.lastId;
}

// Runs under the same lock hold that adds the entry, so the place moves from reserved to open
// without being counted twice or missed. Clearing the flag keeps the slot's destructor from giving
// it back again.
void OpenViews::Fill(Connection& connection, Slot& slot) {
  if (slot.taken_) --connection.reserved;
  slot.taken_ = false;
}

uint32_t OpenViews::AddView(uint32_t connectionId, std::shared_ptr<DynamicView> view, Slot& slot) {
  Common::PlainLock lock(mutex_);
  Connection& connection = connections_[connectionId];
  const uint32_t viewId = NextId(connection);
  // The slot stays taken here, so its destructor returns the place.
  if (viewId == 0) return 0;
  connection.views[viewId] = std::move(view);
  Fill(connection, slot);
  return viewId;
}

std::shared_ptr<DynamicView> OpenViews::FindView(uint32_t connectionId, uint32_t viewId) {
  Common::PlainLock lock(mutex_);
  const auto connection = connections_.find(connectionId);
  if (connection == connections_.end()) return nullptr;
  const auto found = connection->second.views.find(viewId);
  return found == connection->second.views.end() ? nullptr : found->second;
}

// Only unlists the view. Marking it closed and waking a parked pull is left to the caller, unlike
// the channel removals below.
std::shared_ptr<DynamicView> OpenViews::TakeView(uint32_t connectionId, uint32_t viewId) {
  Common::PlainLock lock(mutex_);
  const auto connection = connections_.find(connectionId);
  if (connection == connections_.end()) return nullptr;
  const auto found = connection->second.views.find(viewId);
  if (found == connection->second.views.end()) return nullptr;
  std::shared_ptr<DynamicView> view = std::move(found->second);
  connection->second.views.erase(found);
  return view;
}

OpenViews::Added OpenViews::AddSubscriber(uint32_t connectionId, uint32_t& id) {
  Common::PlainLock lock(mutex_);
  Connection& connection = connections_[connectionId];
  // Subscribers have a limit of their own and take no slot; they don't use up room for views and
  // channels.
  if (connection.subscribers.size() >= maxViews_) return Added::kTooMany;
  id = NextId(connection);
  if (id == 0) return Added::kNoIds;
  connection.subscribers[id] = std::make_shared<Subscriber>();
  return Added::kDone;
}

std::shared_ptr<Subscriber> OpenViews::FindSubscriber(uint32_t connectionId,
                                                      uint32_t subscriberId) {
  Common::PlainLock lock(mutex_);
  const auto connection = connections_.find(connectionId);
  if (connection == connections_.end()) return nullptr;
  const auto found = connection->second.subscribers.find(subscriberId);
  return found == connection->second.subscribers.end() ? nullptr : found->second;
}

OpenViews::Added OpenViews::AddChannel(uint32_t connectionId, uint32_t subscriberId,
                                       std::shared_ptr<DynamicView> channel, Slot& slot,
                                       uint32_t& number) {
  Common::PlainLock lock(mutex_);
  Connection& connection = connections_[connectionId];
  const auto subscriber = connection.subscribers.find(subscriberId);
  // The subscriber may have been removed while the channel was being opened. This return and the
  // next leave the slot taken and the channel unlisted.
  if (subscriber == connection.subscribers.end()) return Added::kUnknownSubscriber;
  number = NextId(connection);
  if (number == 0) return Added::kNoIds;
  Common::PlainLock channels(subscriber->second->mutex_);
  subscriber->second->channels_[number] = std::move(channel);
  ++connection.channels;
  Fill(connection, slot);
  // Raised after the map has changed and before the wakeup, so a woken reader that compares
  // generations sees a difference.
  subscriber->second->generation.fetch_add(1);
  subscriber->second->wakeup->Wake();
  return Added::kDone;
}

// The count falls only if the number was still listed, so a second drop of the same channel
// changes nothing and returns null.
std::shared_ptr<DynamicView> OpenViews::Drop(Connection& connection, Subscriber& subscriber,
                                             uint32_t number) {
  const auto found = subscriber.channels_.find(number);
  if (found == subscriber.channels_.end()) return nullptr;
  std::shared_ptr<DynamicView> channel = std::move(found->second);
  subscriber.channels_.erase(found);
  --connection.channels;
  channel->closed.store(true);
  subscriber.generation.fetch_add(1);
  subscriber.wakeup->Wake();
  return channel;
}

// The caller's subscriber may have left the table already. RemoveSubscriber emptied its channels
// and took them off the count, so Drop then finds nothing.
std::shared_ptr<DynamicView> OpenViews::DropChannel(uint32_t connectionId, Subscriber& subscriber,
                                                    uint32_t number) {
  Common::PlainLock lock(mutex_);
  const auto connection = connections_.find(connectionId);
  if (connection == connections_.end()) return nullptr;
  Common::PlainLock channels(subscriber.mutex_);
  return Drop(connection->second, subscriber, number);
}

std::shared_ptr<DynamicView> OpenViews::DropChannel(uint32_t connectionId, uint32_t subscriberId,
                                                    uint32_t number) {
  Common::PlainLock lock(mutex_);
  const auto connection = connections_.find(connectionId);
  if (connection == connections_.end()) return nullptr;
  const auto subscriber = connection->second.subscribers.find(subscriberId);
  if (subscriber == connection->second.subscribers.end()) return nullptr;
  Common::PlainLock channels(subscriber->second->mutex_);
  return Drop(connection->second, *subscriber->second, number);
}

bool OpenViews::RemoveChannel(uint32_t connectionId, uint32_t subscriberId, uint32_t number,
                              std::shared_ptr<DynamicView>& removed) {
  Common::PlainLock lock(mutex_);
  const auto connection = connections_.find(connectionId);
  // An absent connection counts as having issued nothing, so the check below returns false before
  // the iterator is used.
  const uint32_t issued = connection == connections_.end() ? 0 : connection->second.lastId;
  // An id this connection never gave out is a mistake; one that is gone already is removed.
  if (subscriberId == 0 || number == 0 || subscriberId > issued || number > issued) return false;
  // With 5 ids issued, number 7 fails above, while number 3, dropped earlier, succeeds with a null
  // result. If the subscriber itself is gone, `removed` is left as the caller passed it.
  const auto subscriber = connection->second.subscribers.find(subscriberId);
  if (subscriber != connection->second.subscribers.end()) {
    Common::PlainLock channels(subscriber->second->mutex_);
    removed = Drop(connection->second, *subscriber->second, number);
    std::vector<uint32_t>& told = subscriber->second->removed_;
    if (removed && told.size() < Subscriber::kMaxRemovalEvents) told.push_back(number);
  }
  return true;
}

bool OpenViews::RemoveSubscriber(uint32_t connectionId, uint32_t subscriberId,
                                 std::map<uint32_t, std::shared_ptr<DynamicView>>& channels) {
  Common::PlainLock lock(mutex_);
  const auto connection = connections_.find(connectionId);
  const uint32_t issued = connection == connections_.end() ? 0 : connection->second.lastId;
  if (subscriberId == 0 || subscriberId > issued) return false;
  const auto found = connection->second.subscribers.find(subscriberId);
  if (found != connection->second.subscribers.end()) {
    // Declared before the lock on its mutex, so that lock is released before the subscriber can be
    // destroyed.
    const std::shared_ptr<Subscriber> gone = std::move(found->second);
    connection->second.subscribers.erase(found);
    Common::PlainLock goneChannels(gone->mutex_);
    channels.swap(gone->channels_);
    // After the swap this is the size of the subscriber's former map, so all its channels leave
    // the count at once.
    connection->second.channels -= channels.size();
    gone->closed.store(true);
    for (auto& [number, channel] : channels) channel->closed.store(true);
    gone->wakeup->Wake();
  }
  return true;
}

bool OpenViews::Look(Subscriber& subscriber,
                     std::map<uint32_t, std::shared_ptr<DynamicView>>& channels,
                     uint64_t& generation, std::vector<uint32_t>& removed) {
  Common::PlainLock lock(mutex_);
  if (subscriber.closed.load()) return false;
  Common::PlainLock own(subscriber.mutex_);
  // Copied together with the generation under the lock that channel changes also hold, so the two
  // match; a later change shows as a different generation. The copy shares the views and keeps
  // them alive after the lock is released.
  channels = subscriber.channels_;
  generation = subscriber.generation.load();
  removed.clear();
  // The list was emptied first, so the subscriber starts afresh and each removal is handed over
  // once.
  removed.swap(subscriber.removed_);
  return true;
}

void OpenViews::CloseConnection(uint32_t connectionId) {
  Connection gone;
  {
    Common::PlainLock lock(mutex_);
    const auto connection = connections_.find(connectionId);
    if (connection == connections_.end()) return;
    // Moved out whole, so the closing and waking below, and the end of the views, happen without
    // holding up other connections.
    gone = std::move(connection->second);
    connections_.erase(connection);
  }
  for (auto& [id, view] : gone.views) {
    view->closed.store(true);
    view->wakeup->Wake();
  }
  // The connection is out of the table: no other call reaches these channels any more.
  for (auto& [id, subscriber] : gone.subscribers) {
    subscriber->closed.store(true);
    {
      // Still needed: a call that found the subscriber earlier may be in Look, reading this map.
      Common::PlainLock channels(subscriber->mutex_);
      for (auto& [number, channel] : subscriber->channels_) channel->closed.store(true);
    }
    subscriber->wakeup->Wake();
  }
  // The subscriptions end as `gone` goes, outside the lock.
}

}  // namespace Viewhost
