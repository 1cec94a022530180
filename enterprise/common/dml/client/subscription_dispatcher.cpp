// The subscription dispatcher of a connection and the start of its production cycle.
#include "enterprise/common/dml/client/subscription_dispatcher.h"

#include <new>
#include <string>
#include <utility>

#include "core/common/catalogue.h"
#include "core/common/line_tag.h"
#include "core/common/utf.h"
#include "enterprise/common/async/error.h"
#include "enterprise/common/async/reaper.h"
#include "enterprise/common/dml/check_not_null.h"
#include "enterprise/common/dml/client/call_deadlines.h"
#include "enterprise/common/dml/life_cycle_completion.h"
#include "enterprise/common/dml/value_accessors.h"
#include "enterprise/common/por/exclude_trait_unit.h"
#include "enterprise/common/por/utils.h"
#include "xidl/dml_view_common.h"

namespace Dml::Client {
namespace {

constexpr char kSource[] = "enterprise/common/dml/client/remote_subscription";

const Por::NameKey kChannelId("ChannelID");
const Por::NameKey kChannelCreation("ChannelCreation");
const Por::NameKey kChannelRemoval("ChannelRemoval");
const Por::NameKey kChannelError("ChannelError");

bool IsFailure(const Common::Error& error) { return !Async::IsSuccess(error); }

using DWordGetter =
    Por::Util::Detail::UnitValueGetter<unsigned int, Por::Util::Detail::ScalarValueTag,
                                       Por::Util::TypeMismatchHandlers::Throw<unsigned int>>;
using ErrorGetter = Por::Util::Detail::UnitValueGetter<
    Common::Error, Por::Util::Detail::ComplexValueTag,
    Por::Util::TypeMismatchHandlers::ReturnFailSafeValue<Common::Error>>;

// The key's own value when it is an Error, else no error.
Common::Error KeyError(const Por::View::Unit& key) {
  static const Common::Error kNone;
  ErrorGetter getter{Por::Util::TypeMismatchHandlers::ReturnFailSafeValue<Common::Error>(kNone)};
  Por::View::Detail::UnitVisitorAdaptor<ErrorGetter> adaptor(getter);
  key.Accept(adaptor);
  return getter.GetResult() ? *getter.GetResult() : kNone;
}

// The library's reaper: dispatchers released inside their own pull end on its thread.
Async::Reaper& DispatcherReaper() {
  static Async::Reaper reaper;
  return reaper;
}

Common::Error MakeViewClosingError() {
  return Common::MakeTraceLevelError(
      ERROR_VIEW_CLOSING, Common::LookupMessage(Common::Msg::DmlViewClosing),
      Common::MakeLineTag(kSource, "~RemoteSubscriptionDispatcher", __LINE__), 1);
}

Common::Error MakeTooManyChannelsError() {
  return Common::Error(
      ERROR_TOO_MANY_CHANNELS,
      Common::FormatOneArgument(
          Common::LookupMessage(Common::Msg::DmlTooManyChannels),
          Common::Utf8ToUtf16(std::to_string(RemoteSubscriptionDispatcher::kMaxChannels))),
      Common::MakeLineTag(kSource, "GetChannelEntry", __LINE__));
}

}  // namespace

uint32_t GetChannelId(const ViewManagement::ViewUpdate& update) {
  if (!update.Key) return 0;
  try {
    const Por::View::Unit& trait = Por::Util::GetUniqueTraitByName(*update.Key, kChannelId);
    DWordGetter getter;
    Por::View::Detail::UnitVisitorAdaptor<DWordGetter> adaptor(getter);
    trait.Accept(adaptor);
    return getter.GetResult();
  } catch (const Common::Error&) {
    return 0;
  }
}

ViewManagement::ViewUpdate SieveUpdate(const ViewManagement::ViewUpdate& update) {
  ViewManagement::ViewUpdate sieved = update;
  if (!update.Key) return sieved;
  auto view = std::make_shared<Por::View::ExcludeTraitUnit>(*update.Key, kChannelId);
  Por::View::ExcludeTraitUnit* raw = view.get();
  // The view refers to the received key: the pointer keeps both alive.
  sieved.Key = std::shared_ptr<const Por::View::Unit>(
      raw, Async::Detail::LifeCycleCompletion<Por::View::ExcludeTraitUnit, const Por::View::Unit>(
               std::move(view), update.Key));
  return sieved;
}

RemoteSubscriptionDispatcher::RemoteSubscriptionDispatcher(
    const std::shared_ptr<Binding::AccessPoint>& point)
    : point_(point) {}

std::shared_ptr<RemoteSubscriptionDispatcher> RemoteSubscriptionDispatcher::Create(
    const std::shared_ptr<Binding::AccessPoint>& point) {
  return std::shared_ptr<RemoteSubscriptionDispatcher>(
      new RemoteSubscriptionDispatcher(point), [](RemoteSubscriptionDispatcher* dispatcher) {
        if (ProductionCycle::CurrentConsumer() != dispatcher) {
          delete dispatcher;
          return;
        }
        // Inside this dispatcher's own pull: its Consume still runs on this thread and the
        // cycle cannot end before it returns. The destructor waits for that end on the
        // library's reaper, which is joined before the library goes.
        try {
          DispatcherReaper().Hand([dispatcher] { delete dispatcher; });
        } catch (const std::bad_alloc&) {
          // Not even the step can be kept: the dispatcher is left alive rather than deadlock.
        }
      });
}

RemoteSubscriptionDispatcher::~RemoteSubscriptionDispatcher() {
  uint32_t subscriber;
  std::shared_ptr<ProductionCycle> cycle;
  {
    Common::MutexLock lock(mutex_);
    subscriber = subscriberId_;
    cycle = std::move(cycle_);
  }
  if (subscriber == 0) return;
  if (cycle) {
    cycle->Cancel();
    // The cycle's destruction waits until the canceled pull has reported through Fail.
    cycle.reset();
  }
  Fail(MakeViewClosingError());
  if (point_) CallWhileEnding(*point_, ViewManagement::MakeUnsubscribeRequest(subscriber));
  std::map<uint32_t, ChannelEntry> channels;
  {
    Common::MutexLock lock(mutex_);
    channels.swap(channels_);
  }
}

uint32_t RemoteSubscriptionDispatcher::GetSubscriberId() {
  Common::MutexLock lock(mutex_);
  return subscriberId_;
}

RemoteSubscriptionDispatcher::ChannelEntry* RemoteSubscriptionDispatcher::GetChannelEntry(
    uint32_t n) {
  auto found = channels_.find(n);
  if (found == channels_.end()) {
    if (channels_.size() >= kMaxChannels) return nullptr;
    found = channels_.emplace(n, ChannelEntry{}).first;
  }
  ChannelEntry& entry = found->second;
  if (entry.watch.lock()) return &entry;
  entry.cache = std::make_shared<InMemoryUpdateCache>();
  entry.watch = entry.cache;
  return &entry;
}

std::shared_ptr<InMemoryUpdateCache> RemoteSubscriptionDispatcher::TakeChannelCache(uint32_t n) {
  std::shared_ptr<InMemoryUpdateCache> cache;
  bool full = false;
  {
    Common::MutexLock lock(mutex_);
    ChannelEntry* entry = GetChannelEntry(n);
    if (entry) {
      cache = std::move(entry->cache);
    } else {
      full = true;
    }
  }
  if (full) {
    // A channel that cannot be kept fails at once, and so does the subscription.
    Common::Error error = MakeTooManyChannelsError();
    Fail(error);
    cache = std::make_shared<InMemoryUpdateCache>();
    cache->Fail(error);
  }
  return cache;
}

std::shared_ptr<InMemoryUpdateCache> RemoteSubscriptionDispatcher::FindChannelCache(uint32_t n) {
  {
    Common::MutexLock lock(mutex_);
    ChannelEntry* entry = GetChannelEntry(n);
    if (entry) return entry->watch.lock();
  }
  // The service opened more channels than are kept: the subscription ends with a clear error.
  Fail(MakeTooManyChannelsError());
  return nullptr;
}

void RemoteSubscriptionDispatcher::RemoveChannel(uint32_t n) {
  ChannelEntry removed;
  {
    Common::MutexLock lock(mutex_);
    auto found = channels_.find(n);
    if (found == channels_.end()) return;
    removed = std::move(found->second);
    channels_.erase(found);
  }
  // `removed` lets go of a cache it owned here, outside the lock.
}

void RemoteSubscriptionDispatcher::Hand(uint32_t n,
                                        std::vector<ViewManagement::ViewUpdate>& batch) {
  std::shared_ptr<InMemoryUpdateCache> cache = FindChannelCache(n);
  if (cache) cache->Consume(batch);
}

void RemoteSubscriptionDispatcher::FailChannel(uint32_t n, const Common::Error& error) {
  std::shared_ptr<InMemoryUpdateCache> cache = FindChannelCache(n);
  if (cache) cache->Fail(error);
}

void RemoteSubscriptionDispatcher::Consume(std::vector<ViewManagement::ViewUpdate>& updates) {
  if (updates.empty()) return;
  std::vector<ViewManagement::ViewUpdate> batch;
  uint32_t current = GetChannelId(updates.front());
  for (const ViewManagement::ViewUpdate& update : updates) {
    const uint32_t id = GetChannelId(update);
    if (id != current) {
      Hand(current, batch);
      batch.clear();
    }
    current = id;
    if (!update.Key) {
      // A key that could not be read: channel 0's delivery traces and skips it.
      batch.push_back(update);
      continue;
    }
    const Por::View::Unit& key = *update.Key;
    if (Por::Util::HasTrait(key, kChannelCreation)) continue;
    if (Por::Util::HasTrait(key, kChannelRemoval)) {
      batch.clear();
      // The removed channel's own cache fails, so that a Read parked on it wakes; then the
      // entry goes and a later update of the number starts afresh.
      std::shared_ptr<InMemoryUpdateCache> cache;
      {
        Common::MutexLock lock(mutex_);
        auto found = channels_.find(id);
        if (found != channels_.end()) cache = found->second.watch.lock();
      }
      if (cache) {
        // A removal ends the channel even when it carries no error of its own.
        const Common::Error removal = KeyError(key);
        cache->Fail(IsFailure(removal) ? removal : MakeViewClosingError());
      }
      RemoveChannel(id);
      continue;
    }
    if (Por::Util::HasTrait(key, kChannelError)) {
      batch.clear();
      FailChannel(id, KeyError(key));
      continue;
    }
    batch.push_back(SieveUpdate(update));
  }
  if (!batch.empty()) Hand(current, batch);
}

void RemoteSubscriptionDispatcher::Fail(const Common::Error& error) {
  std::map<uint32_t, ChannelEntry> channels;
  {
    Common::MutexLock lock(mutex_);
    failure_ = error;
    channels.swap(channels_);
  }
  for (auto& [number, entry] : channels) {
    std::shared_ptr<InMemoryUpdateCache> cache = entry.watch.lock();
    if (cache) cache->Fail(error);
  }
  // `channels` and the caches only it owned go here, outside the lock.
}

Common::Error StartProductionCycle(RemoteSubscriptionDispatcher& dispatcher) {
  {
    Common::PlainLock start(dispatcher.startMutex_);
    // Another thread subscribes the connection now: its outcome is this call's as well. Its
    // Subscribe is bounded, and so is this wait.
    dispatcher.startEnded_.Wait(
        start, [&]() REQUIRES(dispatcher.startMutex_) { return !dispatcher.starting_; });
    Common::MutexLock lock(dispatcher.mutex_);
    if (IsFailure(dispatcher.failure_)) return dispatcher.failure_;
    if (dispatcher.subscriberId_ != 0) return Common::NoError;
    if (!dispatcher.point_) {
      return MakeMissingArgumentError(
          u"AccessPoint", Common::MakeLineTag(kSource, "StartProductionCycle", __LINE__));
    }
    dispatcher.starting_ = true;
  }
  // Whatever happens below, the next caller may look again.
  struct StartEnd {
    RemoteSubscriptionDispatcher& dispatcher;
    ~StartEnd() {
      {
        Common::PlainLock start(dispatcher.startMutex_);
        dispatcher.starting_ = false;
      }
      dispatcher.startEnded_.NotifyAll();
    }
  } startEnd{dispatcher};

  // No lock is held across the call: the pull's thread and the channels need the dispatcher's.
  ViewManagement::ViewManager_Proxy proxy(dispatcher.point_);
  ViewManagement::Subscription subscription;
  subscription.ID = 0;
  Common::Error error = proxy.Subscribe(ViewManagement::SubscriptionSpec{}, subscription);
  if (IsFailure(error)) return error;
  if (subscription.ID == 0) {
    // 0 marks an unsubscribed connection: taking it would subscribe again on the next call.
    return Common::Error(ERROR_MISSING_REPLY_ID,
                         Common::FormatOneArgument(
                             Common::LookupMessage(Common::Msg::DmlMissingReplyId), u"Subscribe"),
                         Common::MakeLineTag(kSource, "StartProductionCycle", __LINE__));
  }
  auto cycle = std::make_shared<ProductionCycle>(
      MakeTransmissionPull(dispatcher.point_, dispatcher, subscription.ID));
  {
    Common::MutexLock lock(dispatcher.mutex_);
    dispatcher.subscriberId_ = subscription.ID;
    dispatcher.cycle_ = cycle;
  }
  // Unlocked: the first pull may complete on this thread, into Consume or Fail.
  cycle->Start();
  // A first pull that failed at once has stored its failure through Fail on this thread.
  Common::MutexLock lock(dispatcher.mutex_);
  if (IsFailure(dispatcher.failure_)) return dispatcher.failure_;
  return Common::NoError;
}

}  // namespace Dml::Client
