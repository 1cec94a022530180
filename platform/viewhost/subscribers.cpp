// The subscribers of the service and their channels.
#include "platform/viewhost/subscribers.h"

#include <algorithm>
#include <chrono>
#include <memory>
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
                         const Por::Construction::UnitFactory& factory, OpenViews& views,
                         ParkedPulls& parked)
    : settings_(settings),
      office_(office),
      factory_(factory),
      views_(views),
      parked_(parked),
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

bool Subscribers::LookAt(Subscriber& subscriber, Channels& channels, uint64_t& generation) {
  std::vector<uint32_t> removed;
  if (!views_.Look(subscriber, channels, generation, removed)) return false;
  for (uint32_t number : removed) {
    if (subscriber.untold.size() >= Subscriber::kMaxRemovalEvents) break;
    try {
      subscriber.untold.push_back(ChannelEvent(factory_, number, kChannelRemoval, Common::Error()));
    } catch (const Common::Error&) {
      // Only cleanup: a removal that cannot be written is not told.
    }
  }
  return true;
}

std::vector<Subscribers::ChannelRead> Subscribers::StartReads(Subscriber& subscriber,
                                                              const Channels& channels) {
  const size_t room =
      settings_.maxSnapshotBytes - std::min(settings_.maxSnapshotBytes, contentFrame_.Size());
  std::vector<ChannelRead> reads;
  reads.reserve(channels.size());
  for (const auto& [number, channel] : channels) {
    reads.push_back(
        {number, channel, PendingRead::Start(channel, subscriber.wakeup, factory_, room, number)});
  }
  return reads;
}

void Subscribers::Settle(uint32_t connectionId, Subscriber& subscriber,
                         std::vector<ChannelRead>& reads) {
  for (ChannelRead& one : reads) {
    if (!one.pull->Done()) {
      // Left to itself: it keeps its channel until it completes.
      Fail(connectionId, subscriber, one.number,
           Parvel::MakeError(kErrorReportTimeout, Common::Msg::ViewhostReportTimeout,
                             Common::MakeLineTag(kSource, "ReadSubscription", __LINE__),
                             {Seconds(settings_.stopBound)}));
      continue;
    }
    if (one.channel->closed.load()) continue;  // removed meanwhile: its changes go with it
    const Common::Error result = one.pull->Result();
    if (result.GetCode() != 0 && !(one.stopped && Async::IsCanceled(result))) {
      Fail(connectionId, subscriber, one.number, result);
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

Parvel::Server::CallResult Subscribers::Reply(uint32_t connectionId, uint32_t subscriberId,
                                              Subscriber& subscriber, const Channels& channels) {
  if (subscriber.closed.load()) {
    return Failure("ReadSubscription", kErrorUnknownSubscriber,
                   Common::Msg::ViewhostUnknownSubscriber, __LINE__,
                   {std::to_string(subscriberId)});
  }
  return {Common::Error(), Content(connectionId, subscriber, channels)};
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

// A ReadSubscription that waits for its channels' changes. Each round reads every channel until
// one Read has something, the channels change, the call is canceled, the subscriber closes or the
// long poll ends; then the Reads not done are stopped and given the stop bound to end, and what
// they brought is kept. A round that leaves something to send ends the pull; one that does not
// (a change of the channels) starts the next, at most kMaxReadRounds of them.
class Subscribers::ParkedRead : public ParkedPulls::ParkedCall {
 public:
  ParkedRead(Subscribers& owner, const Parvel::Server::CallContext& call, uint32_t subscriberId,
             std::shared_ptr<Subscriber> subscriber, Channels channels, uint64_t generation)
      : ParkedCall(owner.parked_, call,
                   Clock::now() + std::chrono::milliseconds(owner.settings_.longPollMs)),
        owner_(owner),
        connectionId_(call.connectionId),
        subscriberId_(subscriberId),
        subscriber_(std::move(subscriber)),
        channels_(std::move(channels)),
        generation_(generation) {}

 private:
  // Starts the first round's Reads and parks.
  void Start() override {
    reads_ = owner_.StartReads(*subscriber_, channels_);
    Park(subscriber_->wakeup, [this] { return Woken(); });
  }

  void Look() override {
    const bool stopping = Stopping();
    if (!stopped_) {
      if (!stopping && !Woken() && Clock::now() < Deadline()) return;
      stopped_ = true;
      for (ChannelRead& one : reads_) {
        if (one.pull->Done()) continue;
        one.stopped = true;
        one.pull->Cancel();
      }
      // A canceled Read completes promptly, keeping what it delivered before.
      if (!AllDone() && !stopping) {
        stopBy_ = Clock::now() + owner_.settings_.stopBound;
        At(stopBy_);
        return;
      }
    } else if (!AllDone() && !stopping && Clock::now() < stopBy_) {
      return;
    }
    owner_.Settle(connectionId_, *subscriber_, reads_);
    reads_.clear();
    stopped_ = false;
    if (Ready(*subscriber_, channels_)) return End();
    if (++round_ >= kMaxReadRounds || stopping || Cancel().stop_requested() ||
        subscriber_->closed.load() || Clock::now() >= Deadline()) {
      return End();
    }
    if (!owner_.LookAt(*subscriber_, channels_, generation_)) return End();
    // Told at once; the changes follow with the next pull.
    if (Ready(*subscriber_, channels_)) return End();
    reads_ = owner_.StartReads(*subscriber_, channels_);
    // Back to the long poll's end from the stop bound; a Read that completes wakes it.
    At(Deadline());
  }

  // The subscriber takes its next pull.
  void Release() override { subscriber_->busy.store(false); }

  void End() { Finish(owner_.Reply(connectionId_, subscriberId_, *subscriber_, channels_)); }

  // Whether the round's wait is over before the long poll's end.
  bool Woken() const {
    return Cancel().stop_requested() || subscriber_->closed.load() ||
           subscriber_->generation.load() != generation_ ||
           std::any_of(reads_.begin(), reads_.end(),
                       [](const ChannelRead& one) { return one.pull->Done(); });
  }
  bool AllDone() const {
    return std::all_of(reads_.begin(), reads_.end(),
                       [](const ChannelRead& one) { return one.pull->Done(); });
  }

  Subscribers& owner_;
  const uint32_t connectionId_;
  const uint32_t subscriberId_;
  const std::shared_ptr<Subscriber> subscriber_;
  // Set by the calling thread before Start, then the looks' own.
  Channels channels_;
  uint64_t generation_;
  std::vector<ChannelRead> reads_;
  int round_ = 0;
  bool stopped_ = false;  // the round's wait is over: its Reads are ending
  Clock::time_point stopBy_;
};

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
  // Events and changes held from the last pull go first; only when there are none are the
  // channels read again.
  Channels channels;
  uint64_t generation = 0;
  if (!LookAt(*subscriber, channels, generation) || Ready(*subscriber, channels)) {
    Parvel::Server::CallResult reply =
        Reply(call.connectionId, subscriberId, *subscriber, channels);
    subscriber->busy.store(false);
    return reply;
  }
  return ParkedPulls::ParkedCall::Run(
      call, std::make_shared<ParkedRead>(*this, call, subscriberId, subscriber, std::move(channels),
                                         generation));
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
