// The subscribers of the service and their channels.
#include "platform/viewhost/subscribers.h"

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "core/common/catalogue.h"
#include "core/common/line_tag.h"
#include "enterprise/common/async/error.h"
#include "enterprise/common/ipc/utils.h"
#include "enterprise/common/por/construction.h"
#include "enterprise/common/por/name_key.h"
#include "platform/parvel/errors.h"
#include "platform/viewhost/view_jobs.h"
#include "xidl/view_management_serialization.h"

namespace Viewhost {
namespace {

constexpr char kSource[] = "platform/viewhost/subscribers";
using Clock = std::chrono::steady_clock;
using UnitPointer = std::shared_ptr<const Por::View::Unit>;
using Dml::ViewManagement::ViewUpdate;

// The client's dispatcher routes each update of a subscriber by this trait of its key, and reads
// the events of a channel from the other two.
const Por::NameKey kChannelId("ChannelID");
const Por::NameKey kChannelRemoval("ChannelRemoval");
const Por::NameKey kChannelError("ChannelError");

// A ReadSubscription looks again when its channels change while it waits; at most this often.
constexpr int kMaxReadRounds = 64;

Parvel::Server::CallResult Failure(const char* function, unsigned code, unsigned message, int line,
                                   std::initializer_list<std::string> arguments) {
  return CallFailure(code, message, Common::MakeLineTag(kSource, function, line), arguments);
}

// The item of an event of channel `channel` for the client's dispatcher: a key whose own value is
// `error`, marked with the channel's number and the event's kind.
std::string ChannelEvent(const Por::Construction::UnitFactory& factory, uint32_t channel,
                         const Por::NameKey& kind, const Common::Error& error) {
  std::unique_ptr<Por::Construction::Unit> key = factory.CreateError(error);
  key->Traits().Add(factory.CreateTrait(kChannelId, factory.CreateDWord(channel)));
  key->Traits().Add(factory.CreateTrait(kind, factory.CreateNil()));
  ViewUpdate event;
  event.Key = UnitPointer(std::move(key));
  return UpdateItem(event);
}

}  // namespace

Subscribers::Subscribers(const ServiceSettings& settings, Dml::PostOffice& office,
                         const Por::Construction::UnitFactory& factory, OpenViews& views)
    : settings_(settings),
      office_(office),
      factory_(factory),
      views_(views),
      contentFrame_(MethodFrame(7,
                                [](Serialization::Serializer& out) {
                                  Binding::Detail::WriteArgument(
                                      out, "updates", Dml::ViewManagement::SubscriptionContent{});
                                })),
      topicFrameBound_(MethodFrame(6, [](Serialization::Serializer& out) {
                         Dml::ViewManagement::Topic topic;
                         topic.ID.Subscriber = UINT32_MAX;
                         topic.ID.Interest = UINT32_MAX;
                         Binding::Detail::WriteArgument(out, "topic", topic);
                       }).Size()) {}

Parvel::Server::CallResult Subscribers::Subscribe(const Parvel::Server::CallContext& call) {
  // A subscription's settings have no fields: only the request's own element is checked.
  const Common::Error read = ReadRequest(call, [](auto&) {});
  if (read.GetCode() != 0) return {read, {}};
  Dml::ViewManagement::Subscription subscription;
  switch (views_.AddSubscriber(call.connectionId, subscription.ID)) {
    case OpenViews::Added::kDone:
      break;
    case OpenViews::Added::kNoIds:
      return Failure("Subscribe", kErrorNoViewIds, Common::Msg::ViewhostNoViewIds, __LINE__, {});
    default:
      return Failure("Subscribe", kErrorTooManyViews, Common::Msg::ViewhostTooManyViews, __LINE__,
                     {std::to_string(settings_.maxViews)});
  }
  return WholeReply(call.method, settings_.maxSnapshotObjects, settings_.maxSnapshotBytes,
                    [&](Serialization::Serializer& out) {
                      Binding::Detail::WriteArgument(out, "subscription", subscription);
                    });
}

Parvel::Server::CallResult Subscribers::AddInterest(const Parvel::Server::CallContext& call) {
  Dml::ViewManagement::TopicSpec spec;
  const Common::Error read = ReadRequest(call, [&](auto& in) {
    Serialization::ScopedTagReader element(in, Serialization::Tag("spec", true));
    Binding::Detail::ReadArgument(in, "Subscription", spec.Subscription);
    Binding::Detail::ReadArgument(in, "Interest", spec.Interest);
  });
  if (read.GetCode() != 0) return {read, {}};
  const auto unknown = [&](int line) {
    return Failure("AddInterest", kErrorUnknownSubscriber, Common::Msg::ViewhostUnknownSubscriber,
                   line, {std::to_string(spec.Subscription)});
  };
  if (!views_.FindSubscriber(call.connectionId, spec.Subscription)) return unknown(__LINE__);
  OpenViews::Slot slot(views_, call.connectionId);
  if (!slot.Take()) {
    return Failure("AddInterest", kErrorTooManyViews, Common::Msg::ViewhostTooManyViews, __LINE__,
                   {std::to_string(settings_.maxViews)});
  }
  std::shared_ptr<DynamicView> channel;
  std::vector<std::string> content;
  const size_t room =
      settings_.maxSnapshotBytes - std::min(settings_.maxSnapshotBytes, topicFrameBound_);
  if (auto failure = OpenLive(office_, settings_, call, spec.Interest, "AddInterest", room, channel,
                              content)) {
    return *failure;
  }
  Dml::ViewManagement::Topic topic;
  topic.ID.Subscriber = spec.Subscription;
  switch (
      views_.AddChannel(call.connectionId, spec.Subscription, channel, slot, topic.ID.Interest)) {
    case OpenViews::Added::kDone:
      break;
    case OpenViews::Added::kNoIds:
      return Failure("AddInterest", kErrorNoViewIds, Common::Msg::ViewhostNoViewIds, __LINE__, {});
    default:
      return unknown(__LINE__);  // unsubscribed while the snapshot was taken
  }
  Parvel::Server::CallResult reply;
  try {
    const ReplyFrame frame = MethodFrame(call.method, [&](Serialization::Serializer& out) {
      Binding::Detail::WriteArgument(out, "topic", topic);
    });
    reply.packet = FramedPacket(frame, content);
  } catch (const Common::Error& error) {
    reply.result = error;
  }
  if (reply.result.GetCode() != 0) {
    // The client never learns the channel: it goes again, untold. `channel` still holds the
    // subscription: it ends when this call returns.
    views_.DropChannel(call.connectionId, spec.Subscription, topic.ID.Interest);
  }
  return reply;
}

void Subscribers::Fail(uint32_t connectionId, Subscriber& subscriber, uint32_t number,
                       const Common::Error& error) {
  // The channel goes outside the table's lock, or when its pull lets go of it.
  views_.DropChannel(connectionId, subscriber, number);
  // Told even when it went meanwhile: the client's channel must not wait for more.
  try {
    subscriber.untold.push_back(ChannelEvent(factory_, number, kChannelError, error));
  } catch (const Common::Error&) {
    // An event that cannot be written is not told; the channel has gone all the same.
  }
}

bool Subscribers::Ready(const Subscriber& subscriber, const Channels& channels) {
  if (!subscriber.untold.empty()) return true;
  for (const auto& [number, channel] : channels) {
    if (!channel->held.empty() || channel->failure.GetCode() != 0) return true;
  }
  return false;
}

void Subscribers::ReadChannels(const Parvel::Server::CallContext& call, Subscriber& subscriber,
                               const Channels& channels, uint64_t generation,
                               Clock::time_point deadline) {
  const size_t room =
      settings_.maxSnapshotBytes - std::min(settings_.maxSnapshotBytes, contentFrame_.Size());
  struct ChannelRead {
    uint32_t number;
    std::shared_ptr<DynamicView> channel;
    std::shared_ptr<PendingRead> pull;
    bool stopped = false;  // by this pull, not done at the end of the wait
  };
  std::vector<ChannelRead> reads;
  reads.reserve(channels.size());
  for (const auto& [number, channel] : channels) {
    reads.push_back(
        {number, channel, PendingRead::Start(channel, subscriber.wakeup, factory_, room, number)});
  }
  const auto anyDone = [&] {
    return std::any_of(reads.begin(), reads.end(),
                       [](const ChannelRead& one) { return one.pull->Done(); });
  };
  const auto allDone = [&] {
    return std::all_of(reads.begin(), reads.end(),
                       [](const ChannelRead& one) { return one.pull->Done(); });
  };
  // Until one channel has something, or the channels change, or the long poll is over.
  subscriber.wakeup->WaitUntil(deadline, call.cancel, [&] {
    return anyDone() || call.cancel.stop_requested() || subscriber.closed.load() ||
           subscriber.generation.load() != generation;
  });
  for (ChannelRead& one : reads) {
    if (one.pull->Done()) continue;
    one.stopped = true;
    one.pull->Cancel();
  }
  // A canceled Read completes promptly, keeping what it delivered before; one that does not
  // is left to itself and its channel goes.
  subscriber.wakeup->WaitUntil(Clock::now() + settings_.stopBound, allDone);
  for (ChannelRead& one : reads) {
    if (!one.pull->Done()) {
      Fail(call.connectionId, subscriber, one.number,
           Parvel::MakeError(kErrorReportTimeout, Common::Msg::ViewhostReportTimeout,
                             Common::MakeLineTag(kSource, "ReadSubscription", __LINE__),
                             {Seconds(settings_.stopBound)}));
      continue;
    }
    if (one.channel->closed.load()) continue;  // removed meanwhile: its changes go with it
    const Common::Error result = one.pull->Result();
    if (result.GetCode() != 0 && !(one.stopped && Async::IsCanceled(result))) {
      Fail(call.connectionId, subscriber, one.number, result);
      continue;
    }
    one.channel->Hold(one.pull->Items(), [&](size_t tooLarge) {
      return Parvel::MakeError(kErrorChannelOverflow, Common::Msg::ViewhostChannelOverflow,
                               Common::MakeLineTag(kSource, "ReadSubscription", __LINE__),
                               {std::to_string(one.number), std::to_string(tooLarge),
                                std::to_string(settings_.maxSnapshotBytes)});
    });
  }
}

std::string Subscribers::Content(uint32_t connectionId, Subscriber& subscriber,
                                 const Channels& channels) {
  std::string packet = contentFrame_.Head();
  const size_t most = settings_.maxSnapshotBytes -
                      std::min(settings_.maxSnapshotBytes, contentFrame_.Tail().size());
  const auto tell = [&] {
    while (!subscriber.untold.empty()) {
      const std::string& event = subscriber.untold.front();
      // An event larger than any reply (a cap of a few hundred bytes) can never be told.
      if (contentFrame_.Head().size() + event.size() <= most) {
        if (packet.size() + event.size() > most) break;
        packet += event;
      }
      subscriber.untold.pop_front();
    }
  };
  tell();
  for (const auto& [number, channel] : channels) {
    if (channel->closed.load()) continue;
    channel->Send(packet, most, settings_.maxQueuedUpdates);
    if (channel->held.empty() && channel->failure.GetCode() != 0) {
      Fail(connectionId, subscriber, number, channel->failure);
    }
  }
  tell();
  packet += contentFrame_.Tail();
  return packet;
}

Parvel::Server::CallResult Subscribers::ReadSubscription(const Parvel::Server::CallContext& call) {
  uint32_t subscriberId = 0;
  const Common::Error read = ReadRequest(
      call, [&](auto& in) { Binding::Detail::ReadArgument(in, "subscriber", subscriberId); });
  if (read.GetCode() != 0) return {read, {}};
  const auto unknown = [&](int line) {
    return Failure("ReadSubscription", kErrorUnknownSubscriber,
                   Common::Msg::ViewhostUnknownSubscriber, line, {std::to_string(subscriberId)});
  };
  const std::shared_ptr<Subscriber> subscriber =
      views_.FindSubscriber(call.connectionId, subscriberId);
  if (!subscriber) return unknown(__LINE__);
  if (subscriber->busy.exchange(true)) {
    return Failure("ReadSubscription", kErrorSubscriberBusy, Common::Msg::ViewhostSubscriberBusy,
                   __LINE__, {std::to_string(subscriberId)});
  }
  struct Release {
    std::atomic<bool>& busy;
    ~Release() { busy.store(false); }
  } release{subscriber->busy};

  const auto deadline = Clock::now() + std::chrono::milliseconds(settings_.longPollMs);
  Channels channels;
  for (int round = 0; round < kMaxReadRounds; ++round) {
    if (round > 0 &&
        (call.cancel.stop_requested() || subscriber->closed.load() || Clock::now() >= deadline)) {
      break;
    }
    uint64_t generation = 0;
    std::vector<uint32_t> removed;
    if (!views_.Look(*subscriber, channels, generation, removed)) break;
    for (uint32_t number : removed) {
      if (subscriber->untold.size() >= Subscriber::kMaxRemovalEvents) break;
      try {
        subscriber->untold.push_back(
            ChannelEvent(factory_, number, kChannelRemoval, Common::Error()));
      } catch (const Common::Error&) {
        // Only cleanup: a removal that cannot be written is not told.
      }
    }
    if (Ready(*subscriber, channels)) break;  // told at once; the changes follow with the next pull
    ReadChannels(call, *subscriber, channels, generation, deadline);
    if (Ready(*subscriber, channels)) break;
  }
  if (subscriber->closed.load()) return unknown(__LINE__);
  return {Common::Error(), Content(call.connectionId, *subscriber, channels)};
}

Parvel::Server::CallResult Subscribers::RemoveInterest(const Parvel::Server::CallContext& call) {
  Dml::ViewManagement::TopicID topic;
  const Common::Error read =
      ReadRequest(call, [&](auto& in) { Binding::Detail::ReadArgument(in, "topic", topic); });
  if (read.GetCode() != 0) return {read, {}};
  std::shared_ptr<DynamicView> removed;
  if (!views_.RemoveChannel(call.connectionId, topic.Subscriber, topic.Interest, removed)) {
    return Failure("RemoveInterest", kErrorUnknownTopic, Common::Msg::ViewhostUnknownTopic,
                   __LINE__, {std::to_string(topic.Subscriber), std::to_string(topic.Interest)});
  }
  removed.reset();  // the subscription ends here, or when a parked ReadSubscription lets go
  return WholeReply(call.method, settings_.maxSnapshotObjects, settings_.maxSnapshotBytes,
                    [](Serialization::Serializer&) {});
}

Parvel::Server::CallResult Subscribers::Unsubscribe(const Parvel::Server::CallContext& call) {
  uint32_t subscriberId = 0;
  const Common::Error read = ReadRequest(
      call, [&](auto& in) { Binding::Detail::ReadArgument(in, "subscriber", subscriberId); });
  if (read.GetCode() != 0) return {read, {}};
  Channels channels;
  if (!views_.RemoveSubscriber(call.connectionId, subscriberId, channels)) {
    return Failure("Unsubscribe", kErrorUnknownSubscriber, Common::Msg::ViewhostUnknownSubscriber,
                   __LINE__, {std::to_string(subscriberId)});
  }
  channels.clear();  // outside the lock: each subscription waits for a delivery in progress
  return WholeReply(call.method, settings_.maxSnapshotObjects, settings_.maxSnapshotBytes,
                    [](Serialization::Serializer&) {});
}

}  // namespace Viewhost
