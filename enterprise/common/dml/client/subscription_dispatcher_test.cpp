// The subscription dispatcher and its production cycle against a fake service that answers
// Subscribe, ReadSubscription, RemoveInterest and Unsubscribe from a script: routing of the
// update stream into channel caches, the channel events, pull failures, the start of the cycle
// and its destruction while a pull is outstanding.
#include "enterprise/common/dml/client/subscription_dispatcher.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/common/plain_mutex.h"
#include "enterprise/common/async/error.h"
#include "enterprise/common/dml/client/channel.h"
#include "enterprise/common/dml/client/testing/fake_view_service.h"
#include "enterprise/common/dml/test_handler.h"
#include "enterprise/common/dml/test_readers.h"
#include "enterprise/common/ipc/request.h"
#include "enterprise/common/por/test_units.h"
#include "enterprise/common/por/utils.h"
#include "enterprise/serialize/xml_serializer.h"
#include "xidl/view_management_serialization.h"

namespace Dml::Client {
namespace {

using namespace std::chrono_literals;
using Dml::Testing::ReadReply;
using Dml::Testing::ReplyPacket;
using Por::Testing::Named;
using ViewManagement::ViewUpdate;

constexpr auto kPatience = 20s;  // a bound for every wait in these tests

Common::Error Failure(unsigned code) {
  return Common::Error(code, u"service failed", Common::LineTag{});
}

// A created update of `text` on channel `channel`, with extra traits.
template <class... Traits>
ViewUpdate On(uint32_t channel, const char16_t* text, Traits... traits) {
  ViewUpdate update;
  update.Type = ViewUpdate::kCreated;
  update.Key = Por::Testing::WithTraits(Por::Testing::Str(text),
                                        Named{"ChannelID", Por::Testing::DWord(channel)},
                                        std::move(traits)...);
  return update;
}

// An event update of `channel` whose key is `key` (an Error unit, say).
ViewUpdate Event(uint32_t channel, const char* trait, Por::Testing::UnitPtr key) {
  ViewUpdate update;
  update.Type = ViewUpdate::kCreated;
  Por::NameKey name(Common::Utf8ToUtf16(trait).c_str());
  update.Key =
      Por::Testing::WithTraits(std::move(key), Named{"ChannelID", Por::Testing::DWord(channel)},
                               Named{name, Por::Testing::Bool(true)});
  return update;
}

// One scripted answer to a ReadSubscription.
struct Pull {
  Common::Error result;
  std::vector<ViewUpdate> updates;
};

// The service side. Synchronous calls are answered in Wait; an attached ReadSubscription is
// answered on a thread of its own from the script, and waits (parked, as on a real service)
// while the script is empty, until it is canceled or the service closes.
class FakeService : public Testing::FakeViewService {
 public:
  ~FakeService() override { Close(); }

  void Script(Pull pull) {
    {
      Common::PlainLock lock(mutex_);
      pulls_.push_back(std::move(pull));
    }
    changed_.NotifyAll();
  }

  Common::Error subscribeResult;
  uint32_t subscribeId = 21;
  Common::Error refusal;  // a failure refuses every ReadSubscription at Execute

  // Holds every Subscribe in its Wait until ReleaseSubscribe (or the service closes).
  void HoldSubscribe() {
    Common::PlainLock lock(mutex_);
    holdSubscribe_ = true;
  }
  void ReleaseSubscribe() {
    {
      Common::PlainLock lock(mutex_);
      holdSubscribe_ = false;
    }
    changed_.NotifyAll();
  }

  Common::Error Execute(std::unique_ptr<Binding::Request>& request,
                        Binding::PendingCall** call) override;
  uint32_t GetConnectionId() override { return 1; }
  Common::Error GetComponentVersion(uint32_t, uint32_t*, uint32_t*) override {
    return Common::Error();
  }

 private:
  friend class FakeCall;
  struct CallState {
    std::unique_ptr<Binding::Request> request;
    std::string method;
    bool canceled = false;
  };
  class FakeCall;

  std::deque<Pull> pulls_;      // guarded by mutex_
  bool holdSubscribe_ = false;  // guarded by mutex_
};

class FakeService::FakeCall : public Binding::PendingCall {
 public:
  FakeCall(FakeService& service, std::shared_ptr<CallState> state)
      : service_(service), state_(std::move(state)) {}

  Common::Error Wait(uint32_t) override {
    std::string reply;
    if (state_->method == "Subscribe") {
      {
        Common::PlainLock lock(service_.mutex_);
        service_.changed_.WaitFor(lock, kPatience, [&]() REQUIRES(service_.mutex_) {
          return !service_.holdSubscribe_ || service_.closing_;
        });
      }
      if (!Async::IsSuccess(service_.subscribeResult)) return service_.subscribeResult;
      const uint32_t id = service_.subscribeId;
      reply = ReplyPacket("Subscribe", Common::Error(), [id](Serialization::Serializer& out) {
        out.BeginTag(Serialization::Tag("subscription"));
        out.Write(Serialization::Tag("ID"), id);
        out.EndTag(Serialization::Tag("subscription"));
      });
    } else {
      reply = ReplyPacket(state_->method, Common::Error(), nullptr);
    }
    return ReadReply(*state_->request, reply);
  }

  Common::Error Attach(JobManagement::JobHandler* handler) override {
    service_.Spawn([&service = service_, state = state_, handler] {
      Pull pull;
      {
        Common::PlainLock lock(service.mutex_);
        const bool answered =
            service.changed_.WaitFor(lock, kPatience, [&]() REQUIRES(service.mutex_) {
              return state->canceled || service.closing_ || !service.pulls_.empty();
            });
        if (!answered || state->canceled || service.closing_) {
          pull.result = Async::MakeCanceledError(Common::LineTag{});
        } else {
          pull = std::move(service.pulls_.front());
          service.pulls_.pop_front();
        }
      }
      Common::Error result = pull.result;
      if (Async::IsSuccess(result)) {
        ViewManagement::SubscriptionContent content{pull.updates};
        result = ReadReply(
            *state->request,
            ReplyPacket("ReadSubscription", Common::Error(), [&](Serialization::Serializer& out) {
              out.BeginTag(Serialization::Tag("updates"));
              Serialization::WriteValue(out, content);
              out.EndTag(Serialization::Tag("updates"));
            }));
      }
      if (Async::IsSuccess(result)) {
        handler->OnSuccess();
      } else {
        handler->OnFailure(result);
      }
      handler->OnFinished();  // nothing of the call is touched after this
    });
    return Common::Error();
  }

  Common::Error Cancel() override {
    {
      Common::PlainLock lock(service_.mutex_);
      state_->canceled = true;
    }
    service_.changed_.NotifyAll();
    return Common::Error();
  }

 private:
  FakeService& service_;
  std::shared_ptr<CallState> state_;
};

Common::Error FakeService::Execute(std::unique_ptr<Binding::Request>& request,
                                   Binding::PendingCall** call) {
  if (!request) return Failure(0x5e);
  auto state = std::make_shared<CallState>();
  state->method = Record(*request);
  if (state->method == "ReadSubscription" && !Async::IsSuccess(refusal)) return refusal;
  state->request = std::move(request);
  *call = new FakeCall(*this, state);
  return Common::Error();
}

// Records completions; waits with this suite's bound.
class Handler : public Dml::Testing::ResultRecorder {
 public:
  bool Await(size_t count) { return ResultRecorder::Await(count, kPatience); }
};

// Reads one channel's cache: what is waiting now, or nothing.
struct Reading {
  Testing::RecordingSubscriptionReader reader;
  Handler handler;
  std::shared_ptr<Async::Job> job;

  void Start(InMemoryUpdateCache& cache) { job = cache.CheckOut(reader, handler); }
};

// Consume of a test dispatcher, whose caches are taken as channels would take them.
struct Routing {
  std::shared_ptr<FakeService> service = std::make_shared<FakeService>();
  RemoteSubscriptionDispatcher dispatcher{service};

  std::vector<std::string> Read(const std::shared_ptr<InMemoryUpdateCache>& cache) {
    Reading reading;
    reading.Start(*cache);
    if (reading.job) reading.job->Cancel();
    return reading.reader.calls;
  }
};

TEST(ChannelRoutingTest, RunsOfOneChannelArriveTogetherAndEventsSplitThem) {
  Routing r;
  std::shared_ptr<InMemoryUpdateCache> one = r.dispatcher.TakeChannelCache(1);
  std::shared_ptr<InMemoryUpdateCache> two = r.dispatcher.TakeChannelCache(2);
  // Channel 2 parks a Read: the creation event's empty hand-over wakes it with success.
  Reading parked;
  parked.Start(*two);
  ASSERT_NE(parked.job, nullptr);
  std::vector<ViewUpdate> stream = {On(1, u"p"), On(1, u"q"),
                                    Event(2, "ChannelCreation", Por::Testing::Nil()), On(1, u"t")};
  r.dispatcher.Consume(stream);
  ASSERT_TRUE(parked.handler.Await(1));
  EXPECT_EQ(parked.handler.Code(0), 0u);
  EXPECT_TRUE(parked.reader.calls.empty());
  EXPECT_EQ(r.Read(one), (std::vector<std::string>{"created p", "created q", "created t"}));

  // Updates before an error of the same channel in one run are dropped; the error stays.
  std::vector<ViewUpdate> failing = {
      On(1, u"x"), Event(1, "ChannelError", Por::Testing::Err(Failure(0x77))), On(2, u"s")};
  r.dispatcher.Consume(failing);
  Reading afterError;
  afterError.Start(*one);
  EXPECT_EQ(afterError.job, nullptr);
  EXPECT_EQ(afterError.handler.Code(0), 0x77u);
  EXPECT_TRUE(afterError.reader.calls.empty());
  EXPECT_EQ(r.Read(two), (std::vector<std::string>{"created s"}));
}

TEST(ChannelRoutingTest, DeliveredKeysHideOnlyTheChannelTrait) {
  Routing r;
  std::shared_ptr<InMemoryUpdateCache> cache = r.dispatcher.TakeChannelCache(4);
  std::vector<ViewUpdate> stream = {On(4, u"k", Named{"Other", Por::Testing::DWord(9)})};
  ViewUpdate sieved = SieveUpdate(stream.front());
  EXPECT_EQ(GetChannelId(stream.front()), 4u);
  EXPECT_EQ(GetChannelId(sieved), 0u);
  EXPECT_FALSE(Por::Util::HasTrait(*sieved.Key, Por::NameKey("ChannelID")));
  EXPECT_TRUE(Por::Util::HasTrait(*sieved.Key, Por::NameKey("Other")));
  stream.clear();
  // The sieved key keeps the received one alive on its own.
  EXPECT_EQ(Testing::TextOf(*sieved.Key), "k");
}

TEST(ChannelRoutingTest, UnusableChannelIdsGoToChannelZero) {
  const struct {
    const char* what;
    ViewUpdate update;
  } cases[] = {
      {"a QWord",
       [] {
         ViewUpdate u;
         u.Type = ViewUpdate::kCreated;
         u.Key = Por::Testing::WithTraits(Por::Testing::Str(u"a"),
                                          Named{"ChannelID", Por::Testing::QWord(3)});
         return u;
       }()},
      {"two ids",
       [] {
         ViewUpdate u;
         u.Key = Por::Testing::WithTraits(Por::Testing::Str(u"b"),
                                          Named{"ChannelID", Por::Testing::DWord(3)},
                                          Named{"ChannelID", Por::Testing::DWord(4)});
         return u;
       }()},
      {"none",
       [] {
         ViewUpdate u;
         u.Key = Por::Testing::Str(u"c");
         return u;
       }()},
      {"no key", ViewUpdate{}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GetChannelId(c.update), 0u) << c.what;
  }
  Routing r;
  std::shared_ptr<InMemoryUpdateCache> zero = r.dispatcher.TakeChannelCache(0);
  std::vector<ViewUpdate> stream = {cases[0].update, cases[3].update};
  r.dispatcher.Consume(stream);
  EXPECT_EQ(r.Read(zero), (std::vector<std::string>{"created a"}));
}

TEST(ChannelRoutingTest, UpdatesBeforeTheChannelExistsWaitInItsEntry) {
  Routing r;
  std::vector<ViewUpdate> stream = {On(5, u"early")};
  r.dispatcher.Consume(stream);
  std::shared_ptr<InMemoryUpdateCache> five = r.dispatcher.TakeChannelCache(5);
  ASSERT_NE(five, nullptr);
  EXPECT_EQ(r.Read(five), (std::vector<std::string>{"created early"}));
  // A second taker of a live channel's number gets no cache.
  EXPECT_EQ(r.dispatcher.TakeChannelCache(5), nullptr);
}

// A removal wakes and fails the removed channel's parked Read; a later update of the number
// starts a fresh entry.
TEST(ChannelRoutingTest, ARemovalFailsTheParkedReadOfTheRemovedChannel) {
  Routing r;
  std::shared_ptr<InMemoryUpdateCache> three = r.dispatcher.TakeChannelCache(3);
  Reading parked;
  parked.Start(*three);
  ASSERT_NE(parked.job, nullptr);
  std::vector<ViewUpdate> stream = {On(3, u"lost"),
                                    Event(3, "ChannelRemoval", Por::Testing::Err(Failure(0x66)))};
  r.dispatcher.Consume(stream);
  ASSERT_TRUE(parked.handler.Await(1));
  EXPECT_EQ(parked.handler.Code(0), 0x66u);
  EXPECT_TRUE(parked.reader.calls.empty());
  std::vector<ViewUpdate> later = {On(3, u"new")};
  r.dispatcher.Consume(later);
  EXPECT_EQ(r.Read(r.dispatcher.TakeChannelCache(3)), (std::vector<std::string>{"created new"}));
}

// Neither an empty hand-over nor an error event without an error clears a channel's failure;
// a removal without an error still fails the removed channel.
TEST(ChannelRoutingTest, StoredFailuresStayAndRemovalsAlwaysFail) {
  Routing r;
  std::shared_ptr<InMemoryUpdateCache> one = r.dispatcher.TakeChannelCache(1);
  std::shared_ptr<InMemoryUpdateCache> two = r.dispatcher.TakeChannelCache(2);
  Reading parked;
  parked.Start(*two);
  std::vector<ViewUpdate> stream = {Event(1, "ChannelError", Por::Testing::Err(Failure(0x71))),
                                    Event(1, "ChannelCreation", Por::Testing::Nil()),
                                    Event(1, "ChannelError", Por::Testing::Str(u"no error")),
                                    Event(2, "ChannelRemoval", Por::Testing::Nil())};
  r.dispatcher.Consume(stream);
  Reading reading;
  reading.Start(*one);
  EXPECT_EQ(reading.handler.Code(0), 0x71u);
  ASSERT_TRUE(parked.handler.Await(1));
  EXPECT_EQ(parked.handler.Code(0), ERROR_VIEW_CLOSING);
}

TEST(ChannelRoutingTest, AFailureReachesEveryChannelAndStays) {
  Routing r;
  std::shared_ptr<InMemoryUpdateCache> one = r.dispatcher.TakeChannelCache(1);
  Reading parked;
  parked.Start(*one);
  std::shared_ptr<InMemoryUpdateCache> two = r.dispatcher.TakeChannelCache(2);
  r.dispatcher.Fail(Failure(0x55));
  ASSERT_TRUE(parked.handler.Await(1));
  EXPECT_EQ(parked.handler.Code(0), 0x55u);
  Reading later;
  later.Start(*two);
  EXPECT_EQ(later.handler.Code(0), 0x55u);
  EXPECT_EQ(StartProductionCycle(r.dispatcher).GetCode(), 0x55u);
  EXPECT_TRUE(r.service->Sent("Subscribe").empty());
}

// More channel numbers than are kept fail the subscription instead of growing the map.
TEST(ChannelRoutingTest, TooManyChannelsFailTheSubscription) {
  Routing r;
  std::shared_ptr<InMemoryUpdateCache> first = r.dispatcher.TakeChannelCache(1);
  std::vector<ViewUpdate> stream;
  for (uint32_t n = 2; n <= RemoteSubscriptionDispatcher::kMaxChannels + 1; ++n) {
    stream.push_back(On(n, u"x"));
  }
  r.dispatcher.Consume(stream);
  Reading reading;
  reading.Start(*first);
  EXPECT_EQ(reading.handler.Code(0), ERROR_TOO_MANY_CHANNELS);
  EXPECT_EQ(StartProductionCycle(r.dispatcher).GetCode(), ERROR_TOO_MANY_CHANNELS);
}

TEST(ProductionCycleTest, SubscribesOnceAndRetriesAfterAFailedSubscribe) {
  auto service = std::make_shared<FakeService>();
  {
    RemoteSubscriptionDispatcher dispatcher(service);
    service->subscribeResult = Failure(0x31);
    EXPECT_EQ(StartProductionCycle(dispatcher).GetCode(), 0x31u);
    EXPECT_EQ(dispatcher.GetSubscriberId(), 0u);
    service->subscribeResult = Common::Error();
    service->subscribeId = 0;  // an answer without an id is a failure, not a subscription
    EXPECT_EQ(StartProductionCycle(dispatcher).GetCode(), ERROR_MISSING_REPLY_ID);
    EXPECT_EQ(dispatcher.GetSubscriberId(), 0u);
    service->subscribeId = 21;
    EXPECT_EQ(StartProductionCycle(dispatcher).GetCode(), 0u);
    EXPECT_EQ(StartProductionCycle(dispatcher).GetCode(), 0u);
    EXPECT_EQ(dispatcher.GetSubscriberId(), 21u);
    EXPECT_EQ(service->Sent("Subscribe").size(), 3u);
    ASSERT_TRUE(service->AwaitSent("ReadSubscription", 1));
  }
  // The outstanding pull was canceled and waited for, then the subscriber unsubscribed.
  EXPECT_EQ(service->Sent("ReadSubscription").size(), 1u);
  ASSERT_EQ(service->Sent("Unsubscribe").size(), 1u);
  EXPECT_NE(service->Sent("Unsubscribe")[0].find("21"), std::string::npos);
  EXPECT_TRUE(service->Sent("RemoveInterest").empty());
}

// The pulled stream reaches the channels and each success sends the next pull at once.
TEST(ProductionCycleTest, PulledUpdatesReachTheirChannelsAndTheNextPullFollows) {
  auto service = std::make_shared<FakeService>();
  auto dispatcher = std::make_shared<RemoteSubscriptionDispatcher>(service);
  std::shared_ptr<InMemoryUpdateCache> one = dispatcher->TakeChannelCache(1);
  Reading parked;
  parked.Start(*one);
  ASSERT_NE(parked.job, nullptr);
  service->Script({Common::Error(), {On(1, u"a"), On(1, u"b"), On(1, u"c")}});
  ASSERT_EQ(StartProductionCycle(*dispatcher).GetCode(), 0u);
  ASSERT_TRUE(parked.handler.Await(1));
  EXPECT_EQ(parked.handler.Code(0), 0u);
  EXPECT_EQ(parked.reader.calls, (std::vector<std::string>{"created a", "created b", "created c"}));
  EXPECT_TRUE(service->AwaitSent("ReadSubscription", 2));
  dispatcher.reset();
  EXPECT_EQ(service->Sent("Unsubscribe").size(), 1u);
}

// A failed pull fails every channel, sends no further pull and stays with the dispatcher.
TEST(ProductionCycleTest, AFailedPullEndsTheCycleAndStays) {
  auto service = std::make_shared<FakeService>();
  auto dispatcher = std::make_shared<RemoteSubscriptionDispatcher>(service);
  std::shared_ptr<InMemoryUpdateCache> one = dispatcher->TakeChannelCache(1);
  Reading parked;
  parked.Start(*one);
  ASSERT_EQ(StartProductionCycle(*dispatcher).GetCode(), 0u);
  service->Script({Failure(0x44), {}});
  ASSERT_TRUE(parked.handler.Await(1));
  EXPECT_EQ(parked.handler.Code(0), 0x44u);
  EXPECT_EQ(StartProductionCycle(*dispatcher).GetCode(), 0x44u);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(service->Sent("ReadSubscription").size(), 1u);
  EXPECT_EQ(service->Sent("Subscribe").size(), 1u);
}

// A first pull that fails at once is the start's result, not success.
TEST(ProductionCycleTest, AFirstPullThatFailsAtOnceIsReturned) {
  auto service = std::make_shared<FakeService>();
  service->refusal = Failure(0x45);
  RemoteSubscriptionDispatcher dispatcher(service);
  std::shared_ptr<InMemoryUpdateCache> one = dispatcher.TakeChannelCache(1);
  EXPECT_EQ(StartProductionCycle(dispatcher).GetCode(), 0x45u);
  Reading reading;
  reading.Start(*one);
  EXPECT_EQ(reading.handler.Code(0), 0x45u);
}

// Releasing a subscribed dispatcher while a Read is parked fails the Read with the canceled
// error (or the closing one) and unsubscribes once; the race runs on the service's thread.
TEST(ProductionCycleTest, DestructionWhileAPullIsOutstandingFailsTheParkedRead) {
  for (int round = 0; round < 20; ++round) {
    auto service = std::make_shared<FakeService>();
    auto dispatcher = std::make_shared<RemoteSubscriptionDispatcher>(service);
    std::shared_ptr<InMemoryUpdateCache> one = dispatcher->TakeChannelCache(1);
    Reading parked;
    parked.Start(*one);
    ASSERT_EQ(StartProductionCycle(*dispatcher).GetCode(), 0u);
    if (round % 2) service->Script({Common::Error(), {On(2, u"elsewhere")}});
    dispatcher.reset();
    ASSERT_TRUE(parked.handler.Await(1));
    const unsigned code = parked.handler.Code(0);
    EXPECT_TRUE(code == Async::ERROR_CANCELED || code == ERROR_VIEW_CLOSING) << code;
    EXPECT_EQ(service->Sent("Unsubscribe").size(), 1u);
  }
}

// The Subscribe of the connection goes out with no lock of the dispatcher held: the dispatcher
// serves the pull's thread and the channels meanwhile, and a second start waits for the first
// one's outcome instead of subscribing again.
TEST(ProductionCycleTest, TheSubscribeHoldsNoLockThatOthersNeed) {
  auto service = std::make_shared<FakeService>();
  service->HoldSubscribe();
  auto dispatcher = std::make_shared<RemoteSubscriptionDispatcher>(service);
  auto first = std::async(std::launch::async, [&] { return StartProductionCycle(*dispatcher); });
  ASSERT_TRUE(service->AwaitSent("Subscribe", 1));
  auto second = std::async(std::launch::async, [&] { return StartProductionCycle(*dispatcher); });
  auto others = std::async(std::launch::async, [&] {
    std::vector<ViewUpdate> stream = {On(5, u"meanwhile")};
    dispatcher->Consume(stream);
    return dispatcher->GetSubscriberId();
  });
  const bool served = others.wait_for(5s) == std::future_status::ready;
  const bool waited = second.wait_for(100ms) == std::future_status::timeout;
  service->ReleaseSubscribe();
  EXPECT_TRUE(served);
  EXPECT_EQ(others.get(), 0u);
  EXPECT_TRUE(waited);
  EXPECT_EQ(first.get().GetCode(), 0u);
  EXPECT_EQ(second.get().GetCode(), 0u);
  EXPECT_EQ(dispatcher->GetSubscriberId(), 21u);
  EXPECT_EQ(service->Sent("Subscribe").size(), 1u);
  Reading reading;
  reading.Start(*dispatcher->TakeChannelCache(5));
  EXPECT_EQ(reading.reader.calls, (std::vector<std::string>{"created meanwhile"}));
}

// A subscribed connection with channel 5 open on it.
struct Channelled {
  std::shared_ptr<FakeService> service = std::make_shared<FakeService>();
  std::shared_ptr<RemoteSubscriptionDispatcher> dispatcher =
      std::make_shared<RemoteSubscriptionDispatcher>(service);

  std::unique_ptr<RemoteChannel> Open(uint32_t n) {
    EXPECT_EQ(StartProductionCycle(*dispatcher).GetCode(), 0u);
    return std::make_unique<RemoteChannel>(*dispatcher, n);
  }
  size_t Removals(uint32_t n) {
    size_t count = 0;
    for (const std::string& packet : service->Sent("RemoveInterest")) {
      count += packet.find("<Subscriber>21</Subscriber><Interest>" + std::to_string(n) +
                           "</Interest>") != std::string::npos;
    }
    return count;
  }
};

TEST(RemoteChannelTest, ReadsEarlyThenPulledUpdatesAndRemovesItsInterestAtTheEnd) {
  Channelled c;
  ASSERT_EQ(StartProductionCycle(*c.dispatcher).GetCode(), 0u);
  // Updates for 5 that come before the channel is made wait for its first Read.
  std::vector<ViewUpdate> early = {On(5, u"early")};
  c.dispatcher->Consume(early);
  auto channel = c.Open(5);
  EXPECT_EQ(channel->GetTopicId().Subscriber, 21u);
  EXPECT_EQ(channel->GetTopicId().Interest, 5u);
  Reading first;
  first.job = channel->Read(first.reader, first.handler);
  EXPECT_EQ(first.job, nullptr);
  EXPECT_EQ(first.reader.calls, (std::vector<std::string>{"created early"}));
  EXPECT_EQ(first.handler.Code(0), 0u);

  Reading parked;
  parked.job = channel->Read(parked.reader, parked.handler);
  ASSERT_NE(parked.job, nullptr);
  c.service->Script({Common::Error(), {On(5, u"pulled"), On(6, u"other")}});
  ASSERT_TRUE(parked.handler.Await(1));
  EXPECT_EQ(parked.handler.Code(0), 0u);
  EXPECT_EQ(parked.reader.calls, (std::vector<std::string>{"created pulled"}));
  EXPECT_EQ(c.Removals(5), 0u);
  channel.reset();
  EXPECT_EQ(c.Removals(5), 1u);
}

// Each failure of a Read removes the interest before the caller hears of it; a refused second
// Read does not, and the live Read goes on.
TEST(RemoteChannelTest, FailedReadsRemoveTheInterestButARefusedSecondReadDoesNot) {
  Channelled c;
  auto channel = c.Open(5);
  Reading parked;
  parked.job = channel->Read(parked.reader, parked.handler);
  ASSERT_NE(parked.job, nullptr);
  Reading second;
  second.job = channel->Read(second.reader, second.handler);
  EXPECT_EQ(second.job, nullptr);
  EXPECT_EQ(second.handler.Code(0), ERROR_ALREADY_RUNNING);
  EXPECT_EQ(c.Removals(5), 0u);

  // The live Read is still parked and canceling it removes the interest.
  parked.job->Cancel();
  ASSERT_TRUE(parked.handler.Await(1));
  EXPECT_EQ(parked.handler.Code(0), Async::ERROR_CANCELED);
  EXPECT_EQ(c.Removals(5), 1u);
  // It keeps its place until the next push: a Read meanwhile is refused, and removes nothing.
  Reading refused;
  refused.job = channel->Read(refused.reader, refused.handler);
  EXPECT_EQ(refused.job, nullptr);
  EXPECT_EQ(refused.handler.Code(0), ERROR_ALREADY_RUNNING);
  EXPECT_EQ(c.Removals(5), 1u);
  // The push drops it and keeps its update for the next Read (the next pull goes out after it).
  c.service->Script({Common::Error(), {On(5, u"kept")}});
  ASSERT_TRUE(c.service->AwaitSent("ReadSubscription", 2));
  Reading kept;
  kept.job = channel->Read(kept.reader, kept.handler);
  EXPECT_EQ(kept.job, nullptr);
  EXPECT_EQ(kept.handler.Code(0), 0u);
  EXPECT_EQ(kept.reader.calls, (std::vector<std::string>{"created kept"}));

  // A failed pull reaches a parked Read as its failure.
  Reading failing;
  failing.job = channel->Read(failing.reader, failing.handler);
  ASSERT_NE(failing.job, nullptr);
  c.service->Script({Failure(0x4a), {}});
  ASSERT_TRUE(failing.handler.Await(1));
  EXPECT_EQ(failing.handler.Code(0), 0x4au);
  EXPECT_EQ(c.Removals(5), 2u);
  // ... and every later Read fails with it at once.
  Reading later;
  later.job = channel->Read(later.reader, later.handler);
  EXPECT_EQ(later.handler.Code(0), 0x4au);
}

// A second channel of a number a live channel reads is refused and leaves the interest alone.
TEST(RemoteChannelTest, ASecondChannelOfALiveNumberIsRefused) {
  Channelled c;
  auto channel = c.Open(5);
  RemoteChannel twin(*c.dispatcher, 5);
  Reading reading;
  reading.job = twin.Read(reading.reader, reading.handler);
  EXPECT_EQ(reading.job, nullptr);
  EXPECT_EQ(reading.handler.Code(0), ERROR_ALREADY_RUNNING);
  EXPECT_EQ(c.Removals(5), 0u);
}

// The caller lets go of a parked Read's job; the push that comes later must still find the
// channel's failure handler alive.
TEST(RemoteChannelTest, AParkedReadWhoseJobWasDroppedIsStillWokenSafely) {
  Channelled c;
  auto channel = c.Open(5);
  Reading parked;
  parked.job = channel->Read(parked.reader, parked.handler);
  ASSERT_NE(parked.job, nullptr);
  parked.job.reset();
  c.service->Script({Common::Error(), {On(5, u"late")}});
  ASSERT_TRUE(parked.handler.Await(1));
  EXPECT_EQ(parked.handler.Code(0), 0u);
  EXPECT_EQ(parked.reader.calls, (std::vector<std::string>{"created late"}));
}

// The last reference to the dispatcher goes while a channel Read is parked: the Read fails,
// its interest is removed, and the subscriber unsubscribes once.
TEST(RemoteChannelTest, ReleasingTheDispatcherFailsAParkedReadAndUnsubscribes) {
  Channelled c;
  auto channel = c.Open(5);
  Reading parked;
  parked.job = channel->Read(parked.reader, parked.handler);
  ASSERT_NE(parked.job, nullptr);
  c.dispatcher.reset();
  ASSERT_TRUE(parked.handler.Await(1));
  const unsigned code = parked.handler.Code(0);
  EXPECT_TRUE(code == Async::ERROR_CANCELED || code == ERROR_VIEW_CLOSING) << code;
  EXPECT_EQ(c.Removals(5), 1u);
  EXPECT_EQ(c.service->Sent("Unsubscribe").size(), 1u);
}

// Reads race pulls and cancels on other threads.
TEST(RemoteChannelTest, ReadsRacePullsAndCancels) {
  Channelled c;
  auto channel = c.Open(5);
  std::thread pusher([&] {
    for (int i = 0; i < 200; ++i) c.service->Script({Common::Error(), {On(5, u"x")}});
  });
  // Every pushed update is read once: none lost to a cancel, none twice. A canceled Read holds
  // its place until the next push, and the Reads refused meanwhile wait a moment.
  size_t delivered = 0;
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  for (int i = 0; i < 100000 && delivered < 200 && std::chrono::steady_clock::now() < deadline;
       ++i) {
    Reading reading;
    reading.job = channel->Read(reading.reader, reading.handler);
    if (reading.job && i % 3 == 0) reading.job->Cancel();
    ASSERT_TRUE(reading.handler.Await(1));
    if (reading.handler.Code(0) == ERROR_ALREADY_RUNNING) std::this_thread::sleep_for(1ms);
    delivered += reading.reader.calls.size();
  }
  pusher.join();
  EXPECT_EQ(delivered, 200u);
}

// The handler of a Read that lets go of the last reference to the dispatcher from its Completed,
// on the pull's own thread.
class ReleasingHandler : public Handler {
 public:
  void Completed(const Common::Error& result) override {
    dispatcher.reset();
    Handler::Completed(result);
  }
  std::shared_ptr<RemoteSubscriptionDispatcher> dispatcher;
};

TEST(RemoteChannelTest, TheLastReleaseOnThePullsThreadDefersTheDestruction) {
  auto service = std::make_shared<FakeService>();
  ReleasingHandler handler;
  handler.dispatcher = RemoteSubscriptionDispatcher::Create(service);
  ASSERT_EQ(StartProductionCycle(*handler.dispatcher).GetCode(), 0u);
  auto channel = std::make_unique<RemoteChannel>(*handler.dispatcher, 5);
  Testing::RecordingSubscriptionReader reader;
  std::shared_ptr<Async::Job> job = channel->Read(reader, handler);
  ASSERT_NE(job, nullptr);
  service->Script({Common::Error(), {On(5, u"last")}});
  ASSERT_TRUE(handler.Await(1));
  EXPECT_EQ(handler.Code(0), 0u);
  // The destruction ran elsewhere, after the pull had returned: one Unsubscribe.
  EXPECT_TRUE(service->AwaitSent("Unsubscribe", 1));
  EXPECT_EQ(reader.calls, (std::vector<std::string>{"created last"}));
}

}  // namespace
}  // namespace Dml::Client
