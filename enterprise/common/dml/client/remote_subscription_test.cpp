// The update cache: delivery at hand, parking and waking, stored failures, cancel, the bound,
// and the race of a push against a cancel.
#include "enterprise/common/dml/client/remote_subscription.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "enterprise/common/async/error.h"
#include "enterprise/common/dml/test_readers.h"

namespace Dml::Client {
namespace {

using ViewManagement::ViewUpdate;

ViewUpdate Created(const std::u16string& text) {
  ViewUpdate update;
  update.Type = ViewUpdate::kCreated;
  update.Key = Testing::Text(text);
  return update;
}

Common::Error Failure(unsigned code = 0x4321) {
  return Common::Error(code, u"source failed", Common::LineTag{});
}

// Records completions; may throw from Completed.
class Handler : public Async::ActionHandler {
 public:
  void Completed(const Common::Error& result) override {
    results.push_back(result);
    count.fetch_add(1);
    if (throwing) throw Failure(0x99);
  }
  std::vector<Common::Error> results;
  std::atomic<int> count{0};
  bool throwing = false;
};

class CountingReader : public SubscriptionReader {
 public:
  void OnCreated(const Por::View::Unit&) override { ++created; }
  void OnUpdated(const Por::View::Unit&, const Por::View::Unit&) override {}
  void OnDeleted(const Por::View::Unit&) override {}
  size_t created = 0;
};

struct Fixture {
  std::shared_ptr<InMemoryUpdateCache> cache = std::make_shared<InMemoryUpdateCache>();
  Testing::RecordingSubscriptionReader reader;
  Handler handler;

  void Push(std::vector<std::u16string> texts) {
    std::vector<ViewUpdate> updates;
    for (const std::u16string& text : texts) updates.push_back(Created(text));
    cache->Consume(updates);
  }
};

TEST(InMemoryUpdateCacheTest, CachedUpdatesAreDeliveredAtOnceThenTheNextReadParks) {
  Fixture f;
  f.Push({u"a", u"b"});
  f.Push({u"c"});
  EXPECT_EQ(f.cache->CheckOut(f.reader, f.handler), nullptr);
  EXPECT_EQ(f.reader.calls, (std::vector<std::string>{"created a", "created b", "created c"}));
  ASSERT_EQ(f.handler.count.load(), 1);
  EXPECT_TRUE(Async::IsSuccess(f.handler.results[0]));
  Handler second;
  const std::shared_ptr<Async::Job> parked = f.cache->CheckOut(f.reader, second);
  EXPECT_NE(parked, nullptr);
  EXPECT_EQ(second.count.load(), 0);
  parked->Cancel();
}

TEST(InMemoryUpdateCacheTest, AParkedReadIsWokenByThePushAndASecondReadIsRefused) {
  Fixture f;
  const std::shared_ptr<Async::Job> parked = f.cache->CheckOut(f.reader, f.handler);
  ASSERT_NE(parked, nullptr);
  Handler second;
  EXPECT_EQ(f.cache->CheckOut(f.reader, second), nullptr);
  ASSERT_EQ(second.count.load(), 1);
  EXPECT_EQ(second.results[0].GetCode(), ERROR_ALREADY_RUNNING);
  EXPECT_EQ(second.results[0].GetRecord()->Message(), u"DML: The operation is already running.");
  EXPECT_EQ(second.results[0].GetRecord()->line, 280u);
  EXPECT_EQ(f.handler.count.load(), 0);

  f.Push({u"x", u"y"});
  EXPECT_EQ(f.reader.calls, (std::vector<std::string>{"created x", "created y"}));
  ASSERT_EQ(f.handler.count.load(), 1);
  EXPECT_TRUE(Async::IsSuccess(f.handler.results[0]));
  parked->Cancel();  // after the wake: nothing more
  EXPECT_EQ(f.handler.count.load(), 1);

  // Empty and not parked: an empty push wakes the next Read without a reader call.
  Handler third;
  const std::shared_ptr<Async::Job> again = f.cache->CheckOut(f.reader, third);
  ASSERT_NE(again, nullptr);
  f.Push({});
  ASSERT_EQ(third.count.load(), 1);
  EXPECT_TRUE(Async::IsSuccess(third.results[0]));
  EXPECT_EQ(f.reader.calls.size(), 2u);
}

TEST(InMemoryUpdateCacheTest, AStoredFailureAnswersEveryReadUntilUpdatesCome) {
  Fixture f;
  const std::shared_ptr<Async::Job> parked = f.cache->CheckOut(f.reader, f.handler);
  f.cache->Fail(Failure());
  ASSERT_EQ(f.handler.count.load(), 1);
  EXPECT_EQ(f.handler.results[0].GetCode(), 0x4321u);
  // An empty hand-over of success does not hide the failure.
  f.Push({});
  for (int i = 0; i < 2; ++i) {
    Handler later;
    EXPECT_EQ(f.cache->CheckOut(f.reader, later), nullptr);
    ASSERT_EQ(later.count.load(), 1);
    EXPECT_EQ(later.results[0].GetCode(), 0x4321u);
  }
  f.Push({u"u"});
  Handler after;
  EXPECT_EQ(f.cache->CheckOut(f.reader, after), nullptr);
  EXPECT_EQ(f.reader.calls, (std::vector<std::string>{"created u"}));
  ASSERT_EQ(after.count.load(), 1);
  EXPECT_TRUE(Async::IsSuccess(after.results[0]));
}

// A canceled Read keeps its parked place until the next push: a Read meanwhile is refused, and
// the push only drops the canceled Read and keeps its updates for the next one.
TEST(InMemoryUpdateCacheTest, ACanceledReadKeepsItsPlaceUntilTheNextPush) {
  Fixture f;
  const std::shared_ptr<Async::Job> parked = f.cache->CheckOut(f.reader, f.handler);
  parked->Cancel();
  parked->Cancel();
  ASSERT_EQ(f.handler.count.load(), 1);
  EXPECT_TRUE(Async::IsCanceled(f.handler.results[0]));
  Handler refused;
  EXPECT_EQ(f.cache->CheckOut(f.reader, refused), nullptr);
  ASSERT_EQ(refused.count.load(), 1);
  EXPECT_EQ(refused.results[0].GetCode(), ERROR_ALREADY_RUNNING);
  f.Push({u"p"});
  EXPECT_TRUE(f.reader.calls.empty());
  EXPECT_EQ(f.handler.count.load(), 1);
  Handler next;
  EXPECT_EQ(f.cache->CheckOut(f.reader, next), nullptr);
  ASSERT_EQ(next.count.load(), 1);
  EXPECT_TRUE(Async::IsSuccess(next.results[0]));
  EXPECT_EQ(f.reader.calls, (std::vector<std::string>{"created p"}));
  // After the push the place is free again: a Read parks and the next push wakes it.
  Handler third;
  const std::shared_ptr<Async::Job> again = f.cache->CheckOut(f.reader, third);
  ASSERT_NE(again, nullptr);
  f.Push({u"q"});
  ASSERT_EQ(third.count.load(), 1);
  EXPECT_EQ(f.reader.calls.back(), "created q");
}

TEST(InMemoryUpdateCacheTest, AHandlerThatThrowsWhenWokenDoesNotEscapeThePush) {
  Fixture f;
  f.handler.throwing = true;
  const std::shared_ptr<Async::Job> parked = f.cache->CheckOut(f.reader, f.handler);
  EXPECT_NO_THROW(f.Push({u"a"}));
  EXPECT_EQ(f.handler.count.load(), 1);
}

// A reader that never keeps up: the cache holds at most its bound, and the subscription ends
// with the overflow error once the kept updates have been read; later pushes change nothing.
TEST(InMemoryUpdateCacheTest, OverflowFailsTheSubscriptionForGood) {
  auto cache = std::make_shared<InMemoryUpdateCache>();
  const ViewUpdate update = Created(u"o");
  std::vector<ViewUpdate> batch(InMemoryUpdateCache::kMaxUpdates / 2 + 3, update);
  cache->Consume(batch);
  cache->Consume(batch);
  cache->Consume(batch);
  CountingReader reader;
  Handler handler;
  EXPECT_EQ(cache->CheckOut(reader, handler), nullptr);
  EXPECT_EQ(reader.created, InMemoryUpdateCache::kMaxUpdates);
  ASSERT_EQ(handler.count.load(), 1);
  EXPECT_TRUE(Async::IsSuccess(handler.results[0]));
  std::vector<ViewUpdate> one(1, update);
  cache->Consume(one);
  for (int i = 0; i < 2; ++i) {
    Handler later;
    EXPECT_EQ(cache->CheckOut(reader, later), nullptr);
    ASSERT_EQ(later.count.load(), 1);
    EXPECT_EQ(later.results[0].GetCode(), ERROR_UPDATE_CACHE_OVERFLOW);
    EXPECT_NE(later.results[0].GetRecord()->Message().find(u"100000"), std::u16string::npos);
  }
  EXPECT_EQ(reader.created, InMemoryUpdateCache::kMaxUpdates);
}

// A push and a cancel race for a parked Read: its handler is completed exactly once.
TEST(InMemoryUpdateCacheTest, PushAndCancelRaceForAParkedRead) {
  for (int round = 0; round < 300; ++round) {
    auto cache = std::make_shared<InMemoryUpdateCache>();
    CountingReader reader;
    Handler handler;
    const std::shared_ptr<Async::Job> parked = cache->CheckOut(reader, handler);
    ASSERT_NE(parked, nullptr);
    std::thread pusher([&] {
      std::vector<ViewUpdate> updates(1, Created(u"r"));
      cache->Consume(updates);
    });
    parked->Cancel();
    pusher.join();
    ASSERT_EQ(handler.count.load(), 1);
    // Either the push delivered, or the update waits for the next Read.
    Handler next;
    cache->CheckOut(reader, next);
    EXPECT_EQ(reader.created, 1u);
  }
}

}  // namespace
}  // namespace Dml::Client
