// Tests of store subscriptions: snapshot and changes in order, the classification against the
// pattern, parked Reads with their refusal, cancel and destruction, the bound on a subscriber
// that falls behind, and the pruning of the change log; the store's watch that wakes parked
// Reads (and its fallback), the shared threads, a store file replaced under its subscriptions,
// and a writer that holds the store longer than a registration may stay silent.
#include "platform/storrow/store_subscription.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "core/common/utf.h"
#include "enterprise/common/async/error.h"
#include "enterprise/common/dml/get_object_key.h"
#include "enterprise/common/dml/trace_capture.h"
#include "enterprise/common/por/in_memory_unit_factory.h"
#include "enterprise/common/por/utils.h"
#include "platform/storrow/change_log.h"
#include "platform/storrow/store_errors.h"
#include "platform/storrow/store_post_office.h"
#include "platform/storrow/store_test_support.h"
#include "platform/storrow/store_writer.h"

namespace Storrow {
namespace {

using namespace Storrow::Testing;
using namespace std::chrono_literals;

// What a reader was told: "created a", "updated <id> {Name}", "deleted <id>".
class EventReader : public Dml::SubscriptionReader {
 public:
  void OnCreated(const Por::View::Unit& object) override {
    if (onEvent) onEvent();
    Add("created " + NameOf(object));
  }
  void OnUpdated(const Por::View::Unit& key, const Por::View::Unit& diff) override {
    std::string fields;
    for (const char* name : {"ID", "Name", "Extra"}) {
      if (Por::Util::FindConstProperty(diff, Por::NameKey(Common::Utf8ToUtf16(name).c_str())) !=
          nullptr)
        fields += std::string(" ") + name;
    }
    Add("updated " + Common::Utf16ToUtf8(Dml::GetKeyIdText(key)).substr(0, 8) + fields);
  }
  void OnDeleted(const Por::View::Unit& key) override {
    Add("deleted " + Common::Utf16ToUtf8(Dml::GetKeyIdText(key)).substr(0, 8));
  }
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  size_t Count() { return Events().size(); }

  std::function<void()> onEvent;  // runs first; may block

 private:
  void Add(std::string event) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(std::move(event));
  }
  std::mutex mutex_;  // guards events_
  std::vector<std::string> events_;
};

// A handler that can be waited for with a bound, and counts its completions.
class Completion : public Async::ActionHandler {
 public:
  void Completed(const Common::Error& result) override {
    std::lock_guard<std::mutex> lock(mutex_);
    results_.push_back(result);
    done_.notify_all();
    if (then) then(result);
  }
  std::optional<Common::Error> WaitFor(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!done_.wait_for(lock, limit, [this] { return !results_.empty(); })) return std::nullopt;
    return results_.front();
  }
  int Calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(results_.size());
  }
  std::function<void(const Common::Error&)> then;

 private:
  std::mutex mutex_;  // guards results_
  std::condition_variable done_;
  std::vector<Common::Error> results_;
};

// The first 8 hex digits of MakeObject(id)'s key id text.
std::string IdOf(uint32_t id) {
  return Common::Utf16ToUtf8(Dml::GetObjectIdText(*MakeObject(id, nullptr, u""))).substr(0, 8);
}

int64_t CountRows(const std::string& path, const char* table) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, (std::string("SELECT count(*) FROM ") + table).c_str(), -1, &stmt,
                     nullptr);
  int64_t count = sqlite3_step(stmt) == SQLITE_ROW ? sqlite3_column_int64(stmt, 0) : -1;
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return count;
}

// The threads of this process.
size_t ThreadCount() {
  size_t count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)task;
    ++count;
  }
  return count;
}

// Options of a watcher whose fallback looks so seldom that only a wake-up delivers in a test.
StoreWatcher::Options WakeUpsOnly() {
  StoreWatcher::Options options;
  options.fallback = std::chrono::hours(1);
  return options;
}

// Options of a watcher that cannot watch anything (as with a watch limit of zero) and looks every
// `fallback`.
StoreWatcher::Options NoWatches(std::chrono::milliseconds fallback) {
  StoreWatcher::Options options;
  options.fallback = fallback;
  options.addWatch = [](int, const std::string&, uint32_t) {
    errno = ENOSPC;
    return -1;
  };
  return options;
}

// Keeps the number that begins each created object's name ("17:..." gives 17), and -1 for any
// other event. `onCreated`, when set, runs first and may block.
class NumberReader : public Dml::SubscriptionReader {
 public:
  void OnCreated(const Por::View::Unit& object) override {
    if (onCreated) onCreated();
    const std::string name = NameOf(object);
    Add(std::stoi(name.substr(0, name.find(':'))));
  }
  void OnUpdated(const Por::View::Unit&, const Por::View::Unit&) override { Add(-1); }
  void OnDeleted(const Por::View::Unit&) override { Add(-1); }
  std::vector<int> Numbers() {
    std::lock_guard<std::mutex> lock(mutex_);
    return numbers_;
  }
  size_t Count() { return Numbers().size(); }

  std::function<void()> onCreated;

 private:
  void Add(int number) {
    std::lock_guard<std::mutex> lock(mutex_);
    numbers_.push_back(number);
  }
  std::mutex mutex_;  // guards numbers_
  std::vector<int> numbers_;
};

// The in-memory factory with a hook on each composite it makes: a stored object decodes into
// one, so the hook sees a subscription decode the changes it reads.
class HookedFactory : public Por::Construction::InMemoryUnitFactory {
 public:
  std::unique_ptr<Por::Construction::Unit> CreateComposite() const override {
    if (onComposite) onComposite();
    return InMemoryUnitFactory::CreateComposite();
  }
  std::function<void()> onComposite;  // set before the factory is used
};

// A hook that holds its `at`-th call until released and delays each later one by `slow`, so
// that what goes on after a cancel or a destruction shows, and counts its calls.
class Pause {
 public:
  Pause(int at, std::chrono::milliseconds slow) : at_(at), slow_(slow) {}
  void operator()() {
    const int call = ++calls_;
    if (call == at_) {
      reached_.set_value();
      released_.wait();
    } else if (call > at_) {
      std::this_thread::sleep_for(slow_);
    }
  }
  bool Reached() { return reachedFuture_.wait_for(20s) == std::future_status::ready; }
  void Release() { release_.set_value(); }
  int Calls() const { return calls_.load(); }

 private:
  const int at_;
  const std::chrono::milliseconds slow_;
  std::atomic<int> calls_{0};
  std::promise<void> reached_;
  std::future<void> reachedFuture_ = reached_.get_future();
  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
};

// Tasks in one commit of the large batches: numbered names of 20 kB, 4 MB in all.
constexpr int kBatchTasks = 200;
// The task at which a large batch is held.
constexpr int kHeldTask = 20;

class StoreSubscriptionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.Path("store.db");
    StoreWriter::Write(*StoreDatabase::Create(path_), [](StoreWriter& writer) {
      writer.Put(*MakeObject(1, u"Task", u"a"));
      writer.Put(*MakeObject(2, u"Note", u"b"));
      writer.Put(*MakeObject(3, u"Task", u"c"));
    });
    office_ = std::make_unique<StorePostOffice>(StoreDatabase::Open(path_, OpenMode::ReadOnly),
                                                Factory());
  }

  // Opens a subscription to the type; the snapshot's names go to `snapshot`.
  std::unique_ptr<Dml::Subscription> Subscribe(const char16_t* type,
                                               std::vector<std::string>* snapshot = nullptr,
                                               Common::Error* failure = nullptr) {
    Core::EntryPoint entry(Common::MakeLineTag("store_subscription_test", "Subscribe", __LINE__));
    Dml::ViewSpec query{TypePattern(type), nullptr};
    auto reader = std::make_shared<RecordingReader>();
    std::unique_ptr<Dml::Subscription> subscription;
    Completion done;
    office_->Subscribe(entry, query, reader, subscription, done);
    std::optional<Common::Error> result = done.WaitFor(10s);
    EXPECT_TRUE(result.has_value());
    if (failure != nullptr)
      *failure = result.value_or(Common::NoError);
    else
      EXPECT_EQ(result.value_or(Common::NoError).GetCode(), 0u) << Text(*result);
    if (snapshot != nullptr) *snapshot = reader->Names();
    return subscription;
  }

  // Reads until `count` events have arrived or 20 s have passed; false on a failed Read.
  template <class Reader>
  bool ReadUntil(Dml::Subscription& subscription, Reader& reader, size_t count) {
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (reader.Count() < count && std::chrono::steady_clock::now() < deadline) {
      Completion done;
      subscription.Read(reader, done);
      std::optional<Common::Error> result = done.WaitFor(20s);
      if (!result) {
        ADD_FAILURE() << "Read never completed";
        return false;
      }
      if (result->GetCode() != 0) {
        ADD_FAILURE() << Text(*result);
        return false;
      }
    }
    return reader.Count() >= count;
  }

  void Write(const std::function<void(StoreWriter&)>& changes) {
    StoreWriter::Write(path_, changes);
  }

  // A subscription to the type served by `watcher`, started at the log's end.
  std::unique_ptr<StoreSubscription> Direct(StoreWatcher& watcher, const char16_t* type = u"Task") {
    auto subscription = std::make_unique<StoreSubscription>(
        path_, Dml::ViewSpec{TypePattern(type), nullptr}, Factory(), watcher);
    subscription->Start(0);
    return subscription;
  }

  // Whether `count` subscription rows are there within a few seconds.
  bool Registrations(int64_t count) {
    for (int i = 0; i < 500 && CountRows(path_, "subscribers") != count; ++i) {
      std::this_thread::sleep_for(10ms);
    }
    return CountRows(path_, "subscribers") == count;
  }

  // kBatchTasks tasks "0:...", "1:...", ... with ids from `firstId`, in one commit.
  void WriteBatch(uint32_t firstId) {
    Write([firstId](StoreWriter& w) {
      for (int n = 0; n < kBatchTasks; ++n) {
        std::u16string name = Common::Utf8ToUtf16(std::to_string(n) + ":");
        name.resize(20000, u'x');
        w.Put(*MakeObject(firstId + static_cast<uint32_t>(n), u"Task", name));
      }
    });
  }

  const ScratchDir dir_{"storrow_subscription_test"};
  std::string path_;
  std::unique_ptr<StorePostOffice> office_;
};

using Events = std::vector<std::string>;

TEST_F(StoreSubscriptionTest, TheSnapshotComesFirstAndEachChangeIsClassifiedAgainstThePattern) {
  std::vector<std::string> snapshot;
  std::unique_ptr<Dml::Subscription> tasks = Subscribe(u"Task", &snapshot);
  ASSERT_NE(tasks, nullptr);
  EXPECT_EQ(snapshot, (std::vector<std::string>{"a", "c"}));
  Write([](StoreWriter& w) {
    w.Put(*MakeObject(4, u"Task", u"d"));       // created
    w.Replace(*MakeObject(1, u"Task", u"a2"));  // updated: the name only
    w.Replace(*MakeObject(2, u"Note", u"b2"));  // nothing: never a task
    w.Replace(*MakeObject(3, u"Task", u"c"));   // nothing: the same bytes
  });
  Write([](StoreWriter& w) {
    w.Replace(*MakeObject(3, u"Note", u"c"));   // deleted: left the pattern
    w.Replace(*MakeObject(2, u"Task", u"b3"));  // created: entered it
    w.Delete(*MakeObject(4, nullptr, u""));     // deleted
    w.Replace(*WithProperty(MakeObject(1, u"Task", u"a2"), "Extra", Factory().CreateNil()));
  });
  EventReader reader;
  ASSERT_TRUE(ReadUntil(*tasks, reader, 6));
  EXPECT_EQ(reader.Events(),
            (Events{"created d", "updated " + IdOf(1) + " Name", "deleted " + IdOf(3), "created b3",
                    "deleted " + IdOf(4), "updated " + IdOf(1) + " Extra"}));
}

TEST_F(StoreSubscriptionTest, AReadParksUntilAChangeAndASecondReadIsRefusedMeanwhile) {
  std::unique_ptr<Dml::Subscription> tasks = Subscribe(u"Task");
  EventReader reader;
  Completion first;
  std::shared_ptr<Async::Job> job = tasks->Read(reader, first);
  EXPECT_NE(job, nullptr);
  EXPECT_FALSE(first.WaitFor(200ms).has_value()) << "completed with nothing to deliver";
  // A note changes nothing a task subscription sees: still parked.
  Write([](StoreWriter& w) { w.Put(*MakeObject(5, u"Note", u"n")); });
  EXPECT_FALSE(first.WaitFor(200ms).has_value());

  EventReader other;
  Completion second;
  EXPECT_EQ(tasks->Read(other, second), nullptr);
  ASSERT_EQ(second.Calls(), 1);
  EXPECT_EQ(second.WaitFor(0ms)->GetCode(), ERROR_READ_IN_PROGRESS);

  Write([](StoreWriter& w) { w.Put(*MakeObject(6, u"Task", u"t")); });
  std::optional<Common::Error> result = first.WaitFor(10s);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->GetCode(), 0u);
  EXPECT_EQ(reader.Events(), Events{"created t"});
  EXPECT_EQ(other.Events(), Events{});
  job->Cancel();  // too late: nothing more
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(first.Calls(), 1);
}

TEST_F(StoreSubscriptionTest, CancelCompletesAParkedReadOnceAndTheChangesWaitForTheNext) {
  std::unique_ptr<Dml::Subscription> tasks = Subscribe(u"Task");
  EventReader reader;
  Completion parked;
  std::shared_ptr<Async::Job> job = tasks->Read(reader, parked);
  std::vector<std::thread> cancelers;
  for (int i = 0; i < 4; ++i) cancelers.emplace_back([&] { job->Cancel(); });
  for (std::thread& t : cancelers) t.join();
  std::optional<Common::Error> result = parked.WaitFor(5s);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->GetCode(), Async::ERROR_CANCELED);
  EXPECT_EQ(parked.Calls(), 1);

  Write([](StoreWriter& w) { w.Put(*MakeObject(7, u"Task", u"x")); });
  ASSERT_TRUE(ReadUntil(*tasks, reader, 1));
  EXPECT_EQ(reader.Events(), Events{"created x"});
  EXPECT_EQ(parked.Calls(), 1);
}

TEST_F(StoreSubscriptionTest, DestroyingCompletesAParkedReadAsCanceledAndEndsTheRegistration) {
  std::unique_ptr<Dml::Subscription> tasks = Subscribe(u"Task");
  EXPECT_EQ(CountRows(path_, "subscribers"), 1);
  EventReader reader;
  Completion parked;
  std::shared_ptr<Async::Job> job = tasks->Read(reader, parked);
  tasks.reset();
  ASSERT_EQ(parked.Calls(), 1);
  EXPECT_EQ(parked.WaitFor(0ms)->GetCode(), Async::ERROR_CANCELED);
  job->Cancel();  // the job outlives its subscription harmlessly
  EXPECT_EQ(parked.Calls(), 1);
  EXPECT_EQ(CountRows(path_, "subscribers"), 0);
  // Without a subscription the next writer leaves no log behind.
  Write([](StoreWriter& w) { w.Put(*MakeObject(8, u"Task", u"y")); });
  EXPECT_EQ(CountRows(path_, "changes"), 0);
}

TEST_F(StoreSubscriptionTest, DestroyingWaitsForADeliveryInProgress) {
  std::unique_ptr<Dml::Subscription> tasks = Subscribe(u"Task");
  EventReader reader;
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> delivered{false};
  reader.onEvent = [&] {
    entered.set_value();
    released.wait();
    delivered = true;
  };
  Completion done;
  tasks->Read(reader, done);
  Write([](StoreWriter& w) { w.Put(*MakeObject(9, u"Task", u"z")); });
  ASSERT_EQ(entered.get_future().wait_for(10s), std::future_status::ready);
  std::atomic<bool> destroyed{false};
  std::thread destroyer([&] {
    tasks.reset();
    destroyed = true;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(destroyed.load());
  release.set_value();
  destroyer.join();
  EXPECT_TRUE(delivered.load());
  ASSERT_EQ(done.Calls(), 1);
  EXPECT_EQ(done.WaitFor(0ms)->GetCode(), 0u);
}

// Where a large batch is held: in the subscription's reading and decoding of the log, or in its
// reader's hands.
enum class HeldIn { kDecoding, kDelivery };
const struct {
  const char* name;
  HeldIn held;
} kHeldCases[] = {{"while decoding", HeldIn::kDecoding}, {"while delivering", HeldIn::kDelivery}};

// A task subscription of its own watcher whose reading of a batch is held at task kHeldTask, in
// decoding or in delivery, each step after the held one taking `step`.
struct HeldBatch {
  HeldBatch(const std::string& path, HeldIn held, std::chrono::milliseconds step)
      : watcher(WakeUpsOnly()), pause(kHeldTask, step) {
    if (held == HeldIn::kDecoding) {
      factory.onComposite = std::ref(pause);
    } else {
      reader.onCreated = std::ref(pause);
    }
    tasks = std::make_unique<StoreSubscription>(path, Dml::ViewSpec{TypePattern(u"Task"), nullptr},
                                                factory, watcher);
    tasks->Start(0);
  }

  StoreWatcher watcher;
  Pause pause;
  HookedFactory factory;
  NumberReader reader;
  std::unique_ptr<StoreSubscription> tasks;
};

TEST_F(StoreSubscriptionTest, AReadCanceledAmidALargeBatchEndsAtOnceAndTheRestFollowsExactlyOnce) {
  using Clock = std::chrono::steady_clock;
  uint32_t firstId = 2000;
  for (const auto& c : kHeldCases) {
    SCOPED_TRACE(c.name);
    HeldBatch batch(path_, c.held, 0ms);
    Pause& pause = batch.pause;
    NumberReader& reader = batch.reader;
    std::unique_ptr<StoreSubscription>& tasks = batch.tasks;
    Completion first;
    std::shared_ptr<Async::Job> job = tasks->Read(reader, first);
    WriteBatch(firstId);
    firstId += kBatchTasks;
    ASSERT_TRUE(pause.Reached());
    job->Cancel();  // never waits for the step in hand
    const Clock::time_point canceled = Clock::now();
    pause.Release();
    std::optional<Common::Error> result = first.WaitFor(20s);
    ASSERT_TRUE(result.has_value());
    EXPECT_LT(Clock::now() - canceled, 5s);
    if (c.held == HeldIn::kDecoding) {
      // Still parked: completed by the cancel, with nothing.
      EXPECT_EQ(result->GetCode(), Async::ERROR_CANCELED);
      EXPECT_EQ(reader.Count(), 0u);
    } else {
      // What it delivered is the Read's: it succeeds with the changes up to the one in hand.
      EXPECT_EQ(result->GetCode(), 0u) << Text(*result);
      EXPECT_EQ(reader.Count(), static_cast<size_t>(kHeldTask));
    }
    // The next Read starts right after the last change delivered, and with no more of the batch
    // than the canceled one had reached.
    Completion second;
    tasks->Read(reader, second);
    std::optional<Common::Error> next = second.WaitFor(20s);
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->GetCode(), 0u) << Text(*next);
    if (c.held == HeldIn::kDecoding) {
      EXPECT_LE(reader.Count(), static_cast<size_t>(kHeldTask));
      EXPECT_LE(pause.Calls(), kHeldTask + 1) << "decoded on after the cancel";
    }
    ASSERT_TRUE(ReadUntil(*tasks, reader, kBatchTasks));
    std::vector<int> expected(kBatchTasks);
    for (int n = 0; n < kBatchTasks; ++n) expected[static_cast<size_t>(n)] = n;
    EXPECT_EQ(reader.Numbers(), expected);
    // Nothing comes twice later.
    Completion parked;
    std::shared_ptr<Async::Job> last = tasks->Read(reader, parked);
    EXPECT_FALSE(parked.WaitFor(300ms).has_value());
    last->Cancel();
    EXPECT_EQ(parked.WaitFor(5s).value_or(Common::NoError).GetCode(), Async::ERROR_CANCELED);
    EXPECT_EQ(reader.Count(), static_cast<size_t>(kBatchTasks));
  }
}

TEST_F(StoreSubscriptionTest, ASubscriptionDestroyedAmidALargeBatchEndsPromptly) {
  using Clock = std::chrono::steady_clock;
  uint32_t firstId = 3000;
  for (const auto& c : kHeldCases) {
    SCOPED_TRACE(c.name);
    // Each step after the held one takes 50 ms: the whole batch would take 9 s more.
    HeldBatch batch(path_, c.held, 50ms);
    Pause& pause = batch.pause;
    NumberReader& reader = batch.reader;
    std::unique_ptr<StoreSubscription>& tasks = batch.tasks;
    Completion done;
    tasks->Read(reader, done);
    WriteBatch(firstId);
    firstId += kBatchTasks;
    ASSERT_TRUE(pause.Reached());
    const Clock::time_point started = Clock::now();
    std::thread destroyer([&] { tasks.reset(); });
    pause.Release();
    destroyer.join();
    const auto took = Clock::now() - started;
    // A destructor that waited for the whole batch would take all of it.
    EXPECT_LT(pause.Calls(), kHeldTask + (kBatchTasks - kHeldTask) / 2);
    EXPECT_LT(took, 5s);
    ASSERT_EQ(done.Calls(), 1);
    if (c.held == HeldIn::kDecoding) {
      EXPECT_EQ(done.WaitFor(0ms)->GetCode(), Async::ERROR_CANCELED);
      EXPECT_EQ(reader.Count(), 0u);
    } else {
      EXPECT_EQ(done.WaitFor(0ms)->GetCode(), 0u);
      EXPECT_LT(reader.Count(), static_cast<size_t>(kBatchTasks));
    }
    EXPECT_TRUE(Registrations(0));
  }
}

TEST_F(StoreSubscriptionTest, TheHandlerMayReadAgainOrDestroyTheSubscription) {
  std::unique_ptr<Dml::Subscription> tasks = Subscribe(u"Task");
  EventReader reader;
  Completion second;
  Completion first;
  first.then = [&](const Common::Error&) { tasks->Read(reader, second); };
  second.then = [&](const Common::Error&) { tasks.reset(); };
  tasks->Read(reader, first);
  Write([](StoreWriter& w) { w.Put(*MakeObject(10, u"Task", u"p")); });
  ASSERT_TRUE(first.WaitFor(10s).has_value());
  Write([](StoreWriter& w) { w.Put(*MakeObject(11, u"Task", u"q")); });
  ASSERT_TRUE(second.WaitFor(10s).has_value());
  EXPECT_EQ(reader.Events(), (Events{"created p", "created q"}));
  // The worker ends by itself and takes its registration along.
  for (int i = 0; i < 200 && CountRows(path_, "subscribers") != 0; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(CountRows(path_, "subscribers"), 0);
}

TEST_F(StoreSubscriptionTest, ASubscriberTooFarBehindFailsClearlyAndLetsTheLogGo) {
  setenv(kMaxLagSetting, "20", 1);
  std::unique_ptr<Dml::Subscription> tasks = Subscribe(u"Task");
  unsetenv(kMaxLagSetting);
  Write([](StoreWriter& w) {
    for (uint32_t id = 100; id < 150; ++id) w.Put(*MakeObject(id, u"Task", u"many"));
  });
  EventReader reader;
  for (int i = 0; i < 2; ++i) {
    Completion done;
    tasks->Read(reader, done);
    std::optional<Common::Error> result = done.WaitFor(10s);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->GetCode(), ERROR_SUBSCRIBER_BEHIND);
    EXPECT_EQ(Text(*result), "STORE: The subscription to the store '" + path_ +
                                 "' fell more than 20 changes behind and has ended; subscribe "
                                 "again.");
  }
  EXPECT_EQ(reader.Events(), Events{});
  EXPECT_EQ(CountRows(path_, "subscribers"), 0);
  Write([](StoreWriter& w) { w.Delete(*MakeObject(100, nullptr, u"")); });
  EXPECT_EQ(CountRows(path_, "changes"), 0);
}

TEST_F(StoreSubscriptionTest, ChangesPrunedBeforeTheyWereReadEndTheSubscriptionClearly) {
  std::unique_ptr<Dml::Subscription> tasks = Subscribe(u"Task");
  Write([](StoreWriter& w) { w.Put(*MakeObject(300, u"Task", u"gone")); });
  // As if the subscription had been taken for gone and a writer had pruned for it.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(db, "DELETE FROM changes", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  EventReader reader;
  Completion done;
  tasks->Read(reader, done);
  std::optional<Common::Error> result = done.WaitFor(10s);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->GetCode(), ERROR_CHANGES_LOST);
  EXPECT_EQ(Text(*result), "STORE: Changes of the store '" + path_ +
                               "' that the subscription had not read yet are gone (it was not "
                               "heard from for 60 seconds); subscribe again.");
  EXPECT_EQ(reader.Events(), Events{});
}

TEST_F(StoreSubscriptionTest, TheLogKeepsOnlyWhatALiveSubscriptionHasStillToRead) {
  std::unique_ptr<Dml::Subscription> tasks = Subscribe(u"Task");
  std::unique_ptr<Dml::Subscription> notes = Subscribe(u"Note");
  Write([](StoreWriter& w) {
    for (uint32_t id = 200; id < 210; ++id) w.Put(*MakeObject(id, u"Task", u"t"));
  });
  EXPECT_EQ(CountRows(path_, "changes"), 10);
  EventReader taskEvents;
  ASSERT_TRUE(ReadUntil(*tasks, taskEvents, 10));
  // The note subscription has read nothing yet, so everything stays.
  std::this_thread::sleep_for(1200ms);
  Write([](StoreWriter& w) { w.Put(*MakeObject(210, u"Note", u"n")); });
  EXPECT_EQ(CountRows(path_, "changes"), 11);
  EventReader noteEvents;
  ASSERT_TRUE(ReadUntil(*notes, noteEvents, 1));
  EXPECT_EQ(noteEvents.Events(), Events{"created n"});
  // The task subscription reads past the note only while a Read of it is parked; then both have
  // read everything and their next refreshes prune the log.
  Completion parked;
  std::shared_ptr<Async::Job> job = tasks->Read(taskEvents, parked);
  for (int i = 0; i < 300 && CountRows(path_, "changes") != 0; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(CountRows(path_, "changes"), 0);
  job->Cancel();
  EXPECT_EQ(parked.WaitFor(5s).value_or(Common::NoError).GetCode(), Async::ERROR_CANCELED);
  EXPECT_EQ(taskEvents.Events().size(), 10u);
}

TEST_F(StoreSubscriptionTest, ChangesArriveWithinMomentsWhileAWriterCommitsWithoutPause) {
  // The subscription writes its position into the store now and then; a writer that takes the
  // store again the moment it lets go must not hold the delivery up meanwhile.
  std::unique_ptr<Dml::Subscription> tasks = Subscribe(u"Task");
  using Clock = std::chrono::steady_clock;
  constexpr uint32_t kMost = 20000;
  std::vector<Clock::time_point> committed(kMost);
  std::atomic<uint32_t> written{0};
  std::atomic<bool> finished{false};
  std::thread writer([&] {
    std::unique_ptr<StoreDatabase> db = StoreDatabase::Open(path_, OpenMode::ReadWrite);
    const auto end = Clock::now() + 3s;
    for (uint32_t n = 0; n < kMost && Clock::now() < end; ++n) {
      StoreWriter::Write(*db, [n](StoreWriter& w) {
        w.Put(*MakeObject(1000 + n, u"Task", Common::Utf8ToUtf16(std::to_string(n))));
      });
      committed[n] = Clock::now();
      written = n + 1;
    }
    finished = true;
  });
  std::mutex mutex;                        // guards arrived
  std::vector<Clock::time_point> arrived;  // written by the worker's deliveries
  auto allArrived = [&] {
    std::lock_guard<std::mutex> lock(mutex);
    return finished && arrived.size() >= written;
  };
  EventReader reader;
  reader.onEvent = [&] {
    std::lock_guard<std::mutex> lock(mutex);
    arrived.push_back(Clock::now());
  };
  const auto deadline = Clock::now() + 20s;
  bool failed = false;
  while (!failed && Clock::now() < deadline && !allArrived()) {
    Completion done;
    std::shared_ptr<Async::Job> job = tasks->Read(reader, done);
    std::optional<Common::Error> result;
    for (int i = 0; i < 400 && !result; ++i) {
      result = done.WaitFor(50ms);
      if (!result && allArrived()) job->Cancel();
    }
    failed = !result || (result->GetCode() != 0 && result->GetCode() != Async::ERROR_CANCELED);
  }
  writer.join();
  ASSERT_FALSE(failed);
  ASSERT_EQ(arrived.size(), written.load());
  ASSERT_GT(written.load(), 100u);  // long enough for several position writes
  double worst = 0;
  for (uint32_t n = 0; n < written; ++n) {
    worst = std::max(worst,
                     std::chrono::duration<double, std::milli>(arrived[n] - committed[n]).count());
  }
  // Each block of the writer is a full commit; a stall waits for the store's lock for seconds.
  EXPECT_LT(worst, 400.0) << written.load() << " changes";
  // Its refreshes still prune what it has read.
  for (int i = 0; i < 300 && CountRows(path_, "changes") != 0; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(CountRows(path_, "changes"), 0);
}

TEST_F(StoreSubscriptionTest, AVersionOneStoreGainsItsLogWhenSubscribedTo) {
  office_.reset();
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db,
                         "DROP TRIGGER objects_created; DROP TRIGGER objects_updated;"
                         "DROP TRIGGER objects_deleted; DROP TABLE changes; DROP TABLE subscribers;"
                         "UPDATE store_meta SET value = 1 WHERE name = 'schema_version'",
                         nullptr, nullptr, nullptr),
            SQLITE_OK)
      << sqlite3_errmsg(db);
  sqlite3_close(db);
  office_ =
      std::make_unique<StorePostOffice>(StoreDatabase::Open(path_, OpenMode::ReadOnly), Factory());
  std::vector<std::string> snapshot;
  std::unique_ptr<Dml::Subscription> tasks = Subscribe(u"Task", &snapshot);
  ASSERT_NE(tasks, nullptr);
  EXPECT_EQ(snapshot, (std::vector<std::string>{"a", "c"}));
  Write([](StoreWriter& w) { w.Put(*MakeObject(400, u"Task", u"new")); });
  EventReader reader;
  ASSERT_TRUE(ReadUntil(*tasks, reader, 1));
  EXPECT_EQ(reader.Events(), Events{"created new"});
}

TEST_F(StoreSubscriptionTest, AStoreThatCannotBeWrittenHereRefusesASubscription) {
  std::string uri = "file:" + path_ + "?mode=ro";
  office_ =
      std::make_unique<StorePostOffice>(StoreDatabase::Open(uri, OpenMode::ReadOnly), Factory());
  Common::Error failure = Common::NoError;
  std::unique_ptr<Dml::Subscription> tasks = Subscribe(u"Task", nullptr, &failure);
  EXPECT_EQ(tasks, nullptr);
  EXPECT_EQ(failure.GetCode(), ERROR_SUBSCRIPTION_NEEDS_WRITING);
  EXPECT_EQ(CauseCode(failure), ERROR_STORE_READ_ONLY);
  EXPECT_EQ(Text(failure), "STORE: A subscription to the store '" + uri +
                               "' keeps its reading position in the store, which cannot be "
                               "written here.");
}

TEST_F(StoreSubscriptionTest, ABadLagSettingIsRefusedWithTheSetting) {
  setenv(kMaxLagSetting, "0", 1);
  Common::Error failure = Common::NoError;
  EXPECT_EQ(Subscribe(u"Task", nullptr, &failure), nullptr);
  unsetenv(kMaxLagSetting);
  EXPECT_EQ(failure.GetCode(), ERROR_BAD_SETTING);
  EXPECT_EQ(Text(failure), std::string("STORE: The setting ") + kMaxLagSetting +
                               " must be a whole number from 1 to 100000000, not '0'.");
  EXPECT_EQ(CountRows(path_, "subscribers"), 0);
}

TEST_F(StoreSubscriptionTest, ACommitWakesAParkedReadAndAStoreThatCannotBeWatchedStillDelivers) {
  using Clock = std::chrono::steady_clock;
  const struct {
    const char* name;
    StoreWatcher::Options options;
    bool watched;
  } cases[] = {
      // The fallback would take an hour: only the wake-up can deliver.
      {"watched", WakeUpsOnly(), true},
      {"no watch can be set", NoWatches(200ms), false},
  };
  uint32_t next = 500;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Dml::Testing::TraceCapture capture;
    StoreWatcher watcher(c.options);
    std::unique_ptr<StoreSubscription> tasks = Direct(watcher);
    std::unique_ptr<StoreSubscription> more = Direct(watcher);  // the same store: one watch
    std::vector<double> delays;
    for (int round = 0; round < 8; ++round) {
      EventReader reader;
      Completion done;
      tasks->Read(reader, done);
      // Parked (and looked at once) before the commit.
      std::this_thread::sleep_for(50ms);
      const uint32_t id = next++;
      Write([id](StoreWriter& w) { w.Put(*MakeObject(id, u"Task", u"woken")); });
      const Clock::time_point committed = Clock::now();
      std::optional<Common::Error> result = done.WaitFor(10s);
      ASSERT_TRUE(result.has_value()) << "round " << round;
      EXPECT_EQ(result->GetCode(), 0u) << Text(*result);
      EXPECT_EQ(reader.Events(), Events{"created woken"});
      delays.push_back(std::chrono::duration<double, std::milli>(Clock::now() - committed).count());
    }
    std::sort(delays.begin(), delays.end());
    if (c.watched) {
      EXPECT_LT(delays[delays.size() / 2], 100.0) << "median of the wake-ups";
    }
    size_t notWatched = 0;
    for (const auto& [level, error] : capture.traces) {
      if (error.GetCode() != ERROR_STORE_NOT_WATCHED) continue;
      ++notWatched;
      EXPECT_EQ(level, Common::TraceWarning);
      EXPECT_EQ(Text(error), "STORE: Commits to the store '" + path_ +
                                 "' cannot be watched here; its subscriptions look for changes "
                                 "every 200 ms instead.");
    }
    EXPECT_EQ(notWatched, c.watched ? 0u : 1u);
    // The other subscription read nothing and still holds every change.
    EventReader rest;
    ASSERT_TRUE(ReadUntil(*more, rest, 8));
    EXPECT_EQ(rest.Events().size(), 8u);
  }
}

TEST_F(StoreSubscriptionTest, AHundredParkedSubscriptionsAddNoThreadAndAllAreWoken) {
  StoreWatcher watcher(WakeUpsOnly());
  std::vector<std::unique_ptr<StoreSubscription>> subscriptions;
  subscriptions.push_back(Direct(watcher));
  std::vector<std::unique_ptr<EventReader>> readers;
  std::vector<std::unique_ptr<Completion>> reads;
  auto park = [&](StoreSubscription& subscription) {
    readers.push_back(std::make_unique<EventReader>());
    reads.push_back(std::make_unique<Completion>());
    subscription.Read(*readers.back(), *reads.back());
  };
  park(*subscriptions.back());
  const size_t threads = ThreadCount();
  for (int i = 0; i < 100; ++i) {
    subscriptions.push_back(Direct(watcher));
    park(*subscriptions.back());
  }
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(ThreadCount(), threads);
  Write([](StoreWriter& w) { w.Put(*MakeObject(600, u"Task", u"all")); });
  for (size_t i = 0; i < reads.size(); ++i) {
    std::optional<Common::Error> result = reads[i]->WaitFor(20s);
    ASSERT_TRUE(result.has_value()) << "subscription " << i;
    EXPECT_EQ(result->GetCode(), 0u) << Text(*result);
    EXPECT_EQ(readers[i]->Events(), Events{"created all"});
  }
  EXPECT_EQ(ThreadCount(), threads);
}

TEST_F(StoreSubscriptionTest, AStoreFileReplacedOrRemovedEndsItsSubscriptionsClearly) {
  const std::string ended = "STORE: The store file '" + path_ +
                            "' was replaced or removed while subscribed to, so this subscription "
                            "has ended; subscribe again to follow the store now at that path.";
  const std::string other = dir_.Path("other.db");
  auto removeStore = [&] {
    for (const char* suffix : {"", "-wal", "-shm"}) ::unlink((path_ + suffix).c_str());
  };
  const struct {
    const char* name;
    std::function<void()> change;
  } changes[] = {
      {"removed", removeStore},
      {"removed and made anew",
       [&] {
         removeStore();
         StoreWriter::Write(*StoreDatabase::Create(path_), [](StoreWriter& w) {
           w.Put(*MakeObject(700, u"Task", u"in the new store"));
         });
       }},
      {"another moved in its place",
       [&] {
         StoreWriter::Write(*StoreDatabase::Create(other), [](StoreWriter& w) {
           w.Put(*MakeObject(701, u"Task", u"in the other store"));
         });
         ASSERT_EQ(::rename(other.c_str(), path_.c_str()), 0);
       }},
  };
  const struct {
    const char* name;
    StoreWatcher::Options options;
  } watchers[] = {
      {"seen by the watch", WakeUpsOnly()},
      {"seen by the fallback", NoWatches(1000ms)},
  };
  for (const auto& w : watchers) {
    for (const auto& c : changes) {
      SCOPED_TRACE(std::string(w.name) + ", " + c.name);
      office_.reset();
      removeStore();
      StoreWriter::Write(*StoreDatabase::Create(path_),
                         [](StoreWriter& writer) { writer.Put(*MakeObject(1, u"Task", u"a")); });
      StoreWatcher watcher(w.options);
      std::unique_ptr<StoreSubscription> parked = Direct(watcher);
      std::unique_ptr<StoreSubscription> idle = Direct(watcher);
      EventReader reader;
      Completion done;
      parked->Read(reader, done);
      std::this_thread::sleep_for(50ms);
      c.change();
      const auto changed = std::chrono::steady_clock::now();
      std::optional<Common::Error> result = done.WaitFor(20s);
      ASSERT_TRUE(result.has_value());
      EXPECT_LT(std::chrono::steady_clock::now() - changed, 10s);
      EXPECT_EQ(result->GetCode(), ERROR_STORE_REPLACED);
      EXPECT_EQ(Text(*result), ended);
      // The one that was not reading learns it with its next Read.
      Completion later;
      idle->Read(reader, later);
      EXPECT_EQ(later.WaitFor(10s).value_or(Common::NoError).GetCode(), ERROR_STORE_REPLACED);
      EXPECT_EQ(reader.Events(), Events{});
      // A new subscription follows the file now at the path.
      if (std::string(c.name) != "removed") {
        std::unique_ptr<StoreSubscription> fresh = Direct(watcher);
        Write([](StoreWriter& writer) { writer.Put(*MakeObject(702, u"Task", u"followed")); });
        EventReader followed;
        ASSERT_TRUE(ReadUntil(*fresh, followed, 1));
        EXPECT_EQ(followed.Events(), Events{"created followed"});
      }
    }
  }
}

TEST_F(StoreSubscriptionTest, AStoreFileMovedAwayAndBackServesNewSubscriptions) {
  StoreWatcher watcher(WakeUpsOnly());
  std::unique_ptr<StoreSubscription> before = Direct(watcher);
  EventReader reader;
  Completion done;
  before->Read(reader, done);
  const std::string aside = dir_.Path("aside.db");
  for (const char* suffix : {"", "-wal", "-shm"}) {
    ASSERT_EQ(::rename((path_ + suffix).c_str(), (aside + suffix).c_str()), 0);
  }
  EXPECT_EQ(done.WaitFor(10s).value_or(Common::NoError).GetCode(), ERROR_STORE_REPLACED);
  for (const char* suffix : {"", "-wal", "-shm"}) {
    ASSERT_EQ(::rename((aside + suffix).c_str(), (path_ + suffix).c_str()), 0);
  }
  // The same file again: the failed watch is not handed to the new subscription.
  std::unique_ptr<StoreSubscription> after = Direct(watcher);
  Write([](StoreWriter& w) { w.Put(*MakeObject(750, u"Task", u"back")); });
  EventReader events;
  ASSERT_TRUE(ReadUntil(*after, events, 1));
  EXPECT_EQ(events.Events(), Events{"created back"});
}

TEST_F(StoreSubscriptionTest, AWriterHoldingTheStoreLongerThanTheStalenessLimitLosesNoChange) {
  // Registrations count as gone after 3 s here, and are refreshed every 500 ms.
  constexpr int64_t kGoneAfter = 3000;
  StoreWatcher::Options options;
  options.goneAfterMs = kGoneAfter;
  StoreWatcher watcher(options);
  std::unique_ptr<StoreSubscription> reading = Direct(watcher);
  std::unique_ptr<StoreSubscription> resting = Direct(watcher);
  EventReader readingEvents;
  Completion parked;
  reading->Read(readingEvents, parked);
  std::this_thread::sleep_for(1s);  // both are refreshed by now
  std::thread writer([&] {
    StoreWriter::Write(
        path_,
        [](StoreWriter& w) {
          for (uint32_t id = 800; id < 805; ++id) w.Put(*MakeObject(id, u"Task", u"held"));
          // Nobody can refresh a registration meanwhile.
          std::this_thread::sleep_for(5s);
          for (uint32_t id = 805; id < 810; ++id) w.Put(*MakeObject(id, u"Task", u"held"));
        },
        kGoneAfter);
    // The next writer follows at once, before any registration could be refreshed.
    StoreWriter::Write(
        path_, [](StoreWriter& w) { w.Put(*MakeObject(810, u"Task", u"after")); }, kGoneAfter);
  });
  writer.join();
  EXPECT_EQ(CountRows(path_, "subscribers"), 2);
  std::optional<Common::Error> first = parked.WaitFor(20s);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->GetCode(), 0u) << Text(*first);
  ASSERT_TRUE(ReadUntil(*reading, readingEvents, 11));
  EventReader restingEvents;
  ASSERT_TRUE(ReadUntil(*resting, restingEvents, 11));
  EXPECT_EQ(readingEvents.Events().size(), 11u);
  EXPECT_EQ(restingEvents.Events(), readingEvents.Events());
  EXPECT_EQ(restingEvents.Events().back(), "created after");
}

TEST_F(StoreSubscriptionTest, EverySubscriptionThreadIsJoinedEvenWhenEndedInItsOwnDelivery) {
  const size_t before = ThreadCount();
  {
    StoreWatcher watcher(WakeUpsOnly());
    std::unique_ptr<StoreSubscription> tasks = Direct(watcher);
    EventReader reader;
    Completion done;
    done.then = [&](const Common::Error&) { tasks.reset(); };
    tasks->Read(reader, done);
    EXPECT_GT(ThreadCount(), before);
    Write([](StoreWriter& w) { w.Put(*MakeObject(900, u"Task", u"last")); });
    ASSERT_TRUE(done.WaitFor(10s).has_value());
    EXPECT_EQ(reader.Events(), Events{"created last"});
    // Its registration ends after the delivery.
    EXPECT_TRUE(Registrations(0));
  }
  // The watcher is gone, and with it every thread it started: none is left to end by itself.
  EXPECT_EQ(ThreadCount(), before);
}

}  // namespace
}  // namespace Storrow
