// Dynamic views and channels called in this process, as the transport calls them, over a store
// or over a post office whose jobs do not end: pulls that send what fits and leave the rest,
// changes too large for any reply, and calls that give up on jobs which do not stop.
#include "platform/viewhost/view_service.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "core/common/plain_mutex.h"
#include "core/common/testing/scratch_dir.h"
#include "enterprise/common/async/base_job.h"
#include "enterprise/common/async/error.h"
#include "enterprise/common/dml/client/subscription_dispatcher.h"
#include "enterprise/common/dml/readers.h"
#include "enterprise/common/dml/type_query.h"
#include "platform/viewhost/testing/in_process_service.h"
#include "platform/viewhost/testing/test_objects.h"
#include "xidl/dml_view_common.h"
#include "xidl/view_management.h"
#include "xidl/view_management_serialization.h"

namespace {

using namespace Dml::ViewManagement;
using Clock = std::chrono::steady_clock;
using UnitPointer = std::shared_ptr<const Por::View::Unit>;
using Snapshot = std::vector<UnitPointer>;
using Updates = std::vector<ViewUpdate>;
using std::chrono::milliseconds;
using ViewhostTesting::QuickSettings;
using ViewhostTesting::StoreService;

// Drives a ViewService in process through two groups of tests. The first runs it over a real
// store: a Listener opens a view or a channel, tasks are written afterwards, and its pulls must
// bring them in order within the reply limits, or report the one that fits no reply. The second
// replaces the store with a HangingOffice, whose jobs end only on release or an honoured cancel,
// and measures how soon a waiting call gives up. There the office must outlive the service, and
// its jobs must be released before the calling thread is joined.
const Por::Construction::UnitFactory& Factory() { return ViewhostTesting::InProcessFactory(); }
std::string Text(const Common::Error& error) { return ViewhostTesting::ErrorText(error); }
// One call of the service on connection 1; see CallInProcess.
Common::Error Call(Parvel::Server::ServiceHandler& service,
                   std::unique_ptr<Binding::Request> request, std::stop_token cancel = {},
                   size_t* bytes = nullptr) {
  return ViewhostTesting::CallInProcess(service, std::move(request), std::move(cancel), bytes);
}

// The scratch folder is made once and shared by the tests of the suite, so each store needs a name
// of its own, such as pages-0.db and too-large-0.db.
class ViewServiceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { scratch_ = new Testing::ScratchDir("view_service_test"); }
  static void TearDownTestSuite() {
    delete scratch_;
    scratch_ = nullptr;
  }

  // A store with one note, `name` in the scratch folder.
  static std::string NoteStore(const std::string& name) {
    const std::string store = scratch_->Path(name);
    ViewhostTesting::PutObjects(store, true, Factory(), 900000, 1, u"Note", 16);
    return store;
  }

  static inline Testing::ScratchDir* scratch_ = nullptr;
};

uint32_t Number(const Por::View::Unit& object) { return ViewhostTesting::ObjectNumber(object); }

// A dynamic view or a channel of the tasks, and its pull.
class Listener {
 public:
  // A view takes one call; a channel takes two, as AddInterest needs the ID that Subscribe gave.
  // Opened() holds the first failure, or the last call's result, and must be checked before
  // pulling, since the IDs stay 0 when opening fails.
  Listener(Viewhost::ViewService& service, bool channel) : service_(service), channel_(channel) {
    const Dml::ViewSpec tasks = Dml::MakeTypeQuery(u"Task", Factory());
    if (!channel_) {
      Snapshot snapshot;
      opened_ = Call(service_, MakeOpenDynamicViewRequest(tasks, view_, snapshot));
      return;
    }
    Subscription subscription;
    opened_ = Call(service_, MakeSubscribeRequest(SubscriptionSpec{}, subscription));
    if (opened_.GetCode() != 0) return;
    subscriber_ = subscription.ID;
    TopicSpec spec;
    spec.Subscription = subscriber_;
    spec.Interest = tasks;
    Topic topic;
    opened_ = Call(service_, MakeAddInterestRequest(spec, topic));
    channelNumber_ = topic.ID.Interest;
  }
  const Common::Error& Opened() const { return opened_; }
  uint32_t Channel() const { return channelNumber_; }

  // One pull; `bytes` gets its reply's size.
  Common::Error Pull(Updates& updates, size_t& bytes) {
    // A view is pulled by its own ID, a channel through its subscriber, whose reply covers the
    // subscriber's channels; this one has a single channel, so the updates can be compared
    // directly.
    if (!channel_) {
      return Call(service_, MakeAcquireUpdatesRequest(view_, updates), {}, &bytes);
    }
    SubscriptionContent content;
    const Common::Error result =
        Call(service_, MakeReadSubscriptionRequest(subscriber_, content), {}, &bytes);
    // Done whether or not the call failed, so the caller's earlier updates are replaced in either
    // case.
    updates = content.TopicUpdates;
    return result;
  }

 private:
  Viewhost::ViewService& service_;
  const bool channel_;
  Common::Error opened_;
  uint32_t view_ = 0;
  uint32_t subscriber_ = 0;
  uint32_t channelNumber_ = 0;
};

// Each case makes one limit bind and puts the other out of reach. 120 objects of about 2.7 kB are
// some 324 kB: at 64 KiB a reply takes about 24 of them, while 10000 updates are never reached; at
// 7 updates a reply is about 19 kB, far below 8 MiB.
TEST_F(ViewServiceTest, APullSendsWhatFitsInOrderAndLeavesTheRestForTheNext) {
  constexpr uint32_t kObjects = 120;  // of about 2.7 kB each as reply items
  struct Case {
    const char* name;
    bool channel;
    size_t maxBytes;
    size_t maxUpdates;
  };
  const Case cases[] = {
      {"view, by bytes", false, 64 * 1024, 10000},
      {"view, by count", false, 8u << 20, 7},
      {"channel, by bytes", true, 64 * 1024, 10000},
      {"channel, by count", true, 8u << 20, 7},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string store = NoteStore("pages-" + std::to_string(n++) + ".db");
    Viewhost::ServiceSettings settings = QuickSettings();
    settings.maxSnapshotBytes = c.maxBytes;
    settings.maxQueuedUpdates = c.maxUpdates;
    StoreService running(store, settings);
    // Opened before the tasks are written, so that they arrive as changes to pull and not in the
    // opening snapshot.
    Listener listener(running.Service(), c.channel);
    ASSERT_EQ(listener.Opened().GetCode(), 0u) << Text(listener.Opened());
    // All in one commit: the store hands them out in one Read.
    ViewhostTesting::PutObjects(store, false, Factory(), 0, kObjects, u"Task", 2000);

    std::vector<uint32_t> seen;
    int pulls = 0;
    // The bound of 100 pulls ends the test with a failed comparison, not an endless loop, should a
    // change get lost.
    for (; pulls < 100 && seen.size() < kObjects; ++pulls) {
      Updates updates;
      size_t bytes = 0;
      const Common::Error pulled = listener.Pull(updates, bytes);
      ASSERT_EQ(pulled.GetCode(), 0u) << Text(pulled);
      EXPECT_LE(bytes, c.maxBytes);
      EXPECT_LE(updates.size(), c.maxUpdates);
      for (const ViewUpdate& update : updates) {
        ASSERT_NE(update.Key, nullptr);
        EXPECT_EQ(update.Type, ViewUpdate::kCreated);
        if (c.channel) {
          EXPECT_EQ(Dml::Client::GetChannelId(update), listener.Channel());
          // A channel's key also carries the channel's number, so the update is sieved before the
          // object's number is read from it.
          seen.push_back(Number(*Dml::Client::SieveUpdate(update).Key));
        } else {
          seen.push_back(Number(*update.Key));
        }
      }
    }
    std::vector<uint32_t> expected(kObjects);
    for (uint32_t i = 0; i < kObjects; ++i) expected[i] = i;
    // Comparing the whole sequence catches a lost, repeated or reordered change at once, since the
    // objects are numbered from 0 in the order expected.
    EXPECT_EQ(seen, expected);
    // Shows that the limits did split the batch: by count it takes at least 18 pulls (17 of 7 make
    // 119, one is left), by bytes about 5.
    EXPECT_GT(pulls, 3);
  }
}

// An update without a key has no trait, so the null check must come first.
bool HasTrait(const ViewUpdate& update, const Por::NameKey& name) {
  return update.Key && Por::Util::HasTrait(*update.Key, name);
}

// The middle object is 3 * 16384 = 49152 in size against a cap of 16384, with a fitting one on
// each side. The first must arrive, and the last must not, although it would fit, because a
// listener cannot go on past a lost change.
TEST_F(ViewServiceTest, AChangeLargerThanAReplyFailsItsViewAfterTheChangesBeforeIt) {
  constexpr size_t kCap = 16 * 1024;
  int n = 0;
  for (const bool channel : {false, true}) {
    SCOPED_TRACE(channel ? "channel" : "view");
    const std::string store = NoteStore("too-large-" + std::to_string(n++) + ".db");
    Viewhost::ServiceSettings settings = QuickSettings();
    settings.maxSnapshotBytes = kCap;
    StoreService running(store, settings);
    Listener listener(running.Service(), channel);
    ASSERT_EQ(listener.Opened().GetCode(), 0u) << Text(listener.Opened());
    Storrow::StoreWriter::Write(store, [](Storrow::StoreWriter& writer) {
      writer.Put(*ViewhostTesting::MakeObject(Factory(), 0, u"Task", 2000));
      writer.Put(*ViewhostTesting::MakeObject(Factory(), 1, u"Task", 3 * kCap));
      writer.Put(*ViewhostTesting::MakeObject(Factory(), 2, u"Task", 2000));
    });

    // Everything the listener gets, until its failure.
    Updates got;
    Common::Error failed;
    // A view ends the loop by a failed call. A channel's failure comes as an update in a call that
    // succeeds, so the break below ends the loop for it; ten pulls are the limit for both.
    for (int pulls = 0; pulls < 10 && failed.GetCode() == 0; ++pulls) {
      Updates updates;
      size_t bytes = 0;
      failed = listener.Pull(updates, bytes);
      EXPECT_LE(bytes, kCap);
      got.insert(got.end(), updates.begin(), updates.end());
      if (channel && !got.empty() && HasTrait(got.back(), "ChannelError")) break;
    }
    ASSERT_GE(got.size(), 1u);
    EXPECT_EQ(got[0].Type, ViewUpdate::kCreated);
    ASSERT_NE(got[0].Key, nullptr);
    EXPECT_EQ(Number(*Dml::Client::SieveUpdate(got[0]).Key), 0u);
    if (!channel) {
      EXPECT_EQ(got.size(), 1u);
      EXPECT_EQ(failed.GetCode(), Viewhost::kErrorViewOverflow) << Text(failed);
      // The message gives the limit in bytes, 16 * 1024 = 16384, so this text must change together
      // with kCap.
      EXPECT_NE(Text(failed).find("16384 bytes"), std::string::npos) << Text(failed);
      Updates none;
      size_t bytes = 0;
      // The failure is told once: by the next pull the view is closed and its ID unknown.
      EXPECT_EQ(listener.Pull(none, bytes).GetCode(), Viewhost::kErrorUnknownView);
    } else {
      // The channel's failure follows its change and names it; nothing after it is told.
      ASSERT_EQ(got.size(), 2u);
      EXPECT_TRUE(HasTrait(got[1], "ChannelError"));
      EXPECT_EQ(Dml::Client::GetChannelId(got[1]), listener.Channel());
      EXPECT_EQ(failed.GetCode(), 0u) << Text(failed);
    }
  }
}

// A post office whose jobs complete only when they are released, or when canceled if
// `honourCancel`: the jobs of a store that hangs.
class HangingOffice : public Dml::PostOffice {
 public:
  // With `hangOpening` the Subscribe job itself hangs and no subscription is set; without it the
  // opening completes at once and the Reads hang instead.
  explicit HangingOffice(bool hangOpening) : hangOpening_(hangOpening) {}

  class Job : public Async::BaseJob {
   public:
    Job(HangingOffice& office, Async::ActionHandler& handler)
        : office_(office), handler_(handler) {}
    // When honoured, the handler runs inside this call, on the canceling thread; otherwise the
    // cancel has no effect and the job stays until ReleaseAll.
    void Cancel() override {
      if (office_.honourCancel_.load()) Complete();
    }
    void Complete() {
      // A canceled job is still in the office's list, so ReleaseAll reaches it again. The exchange
      // lets only the first caller through, as the handler may be gone once it has completed.
      if (done_.exchange(true)) return;
      handler_.Completed(Async::MakeCanceledError(Common::MakeLineTag("test", "Job", __LINE__)));
    }

   private:
    HangingOffice& office_;
    Async::ActionHandler& handler_;
    std::atomic<bool> done_{false};
  };

  class HangingSubscription : public Dml::Subscription {
   public:
    explicit HangingSubscription(HangingOffice& office) : office_(office) {}
    // The reader is ignored, so a Read here delivers no change, however it ends.
    std::shared_ptr<Async::Job> Read(Dml::SubscriptionReader&,
                                     Async::ActionHandler& handler) override {
      return office_.Hang(handler);
    }

   private:
    HangingOffice& office_;
  };

  std::shared_ptr<Async::Job> Subscribe(const Core::EntryPoint&, const Dml::ViewSpec&,
                                        const std::shared_ptr<Dml::ReportReader>&,
                                        std::unique_ptr<Dml::Subscription>& subscription,
                                        Async::ActionHandler& handler) override {
    if (hangOpening_) return Hang(handler);
    // The subscription has to be set before Completed, which tells the opener that it may use it.
    // The handler has run by the time this returns, so there is no job to hand back.
    subscription = std::make_unique<HangingSubscription>(*this);
    handler.Completed(Common::Error());
    return nullptr;
  }
  std::shared_ptr<Async::Job> Report(const Core::EntryPoint&, const Dml::ViewSpec&,
                                     const std::shared_ptr<Dml::ReportReader>&,
                                     Async::ActionHandler& handler) override {
    return Hang(handler);
  }

  // Completes every job still hanging, as canceled.
  void ReleaseAll() {
    std::vector<std::shared_ptr<Job>> jobs;
    {
      Common::PlainLock lock(mutex_);
      // Taken out under the lock and completed outside it, because a handler may start another
      // job, and Hang takes the same mutex. A job added after the swap waits for the next
      // ReleaseAll.
      jobs.swap(jobs_);
    }
    for (const auto& job : jobs) job->Complete();
  }
  void HonourCancel(bool honour) { honourCancel_.store(honour); }

 private:
  // The list shares ownership, so a job stays alive when the caller drops it. The handler is only
  // referenced and has to live until the job completes.
  std::shared_ptr<Async::Job> Hang(Async::ActionHandler& handler) {
    auto job = std::make_shared<Job>(*this, handler);
    Common::PlainLock lock(mutex_);
    jobs_.push_back(job);
    return job;
  }

  const bool hangOpening_;
  std::atomic<bool> honourCancel_{false};
  Common::PlainMutex mutex_;
  std::vector<std::shared_ptr<Job>> jobs_ GUARDED_BY(mutex_);
};

TEST(ViewServiceStopTest, ACallGivesUpOnAJobThatDoesNotStopWithinTheBound) {
  struct Case {
    const char* name;
    bool hangOpening;
    bool honourCancel;
    bool clientCancels;
    uint32_t method;       // the call that waits: 1 opens a view, 3 pulls it, 7 pulls channels
    unsigned code;         // its result
    milliseconds longest;  // how long it may take, generously
  };
  // The expected waits are far below `longest`. An opening has 200 ms of report timeout and 300 ms
  // of stop bound, about 500 ms; a pull has 200 ms of long poll and the same bound. A canceled
  // pull has 100 ms before the cancel, then up to 300 ms, or almost nothing when the job honours
  // it.
  const Case cases[] = {
      {"opening that hangs", true, false, false, 1, Viewhost::kErrorReportTimeout,
       milliseconds(3000)},
      {"pull whose Read hangs", false, false, false, 3, Viewhost::kErrorReportTimeout,
       milliseconds(3000)},
      {"pull whose Read hangs, canceled", false, false, true, 3, Viewhost::kErrorReportTimeout,
       milliseconds(3000)},
      {"pull whose Read stops when canceled", false, true, true, 3, 0, milliseconds(1000)},
      {"channels whose Read hangs", false, false, false, 7, 0, milliseconds(3000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HangingOffice office(c.hangOpening);
    office.HonourCancel(c.honourCancel);
    Viewhost::ServiceSettings settings = QuickSettings();
    settings.reportTimeout = milliseconds(200);
    settings.stopBound = milliseconds(300);
    // A minute of long poll is beyond every `longest`, so in these cases only the client's cancel
    // can end the pull in time.
    settings.longPollMs = c.clientCancels ? 60000 : 200;
    Viewhost::StoreReports reports("unused.db", Factory(), 1);
    // Held by pointer so that the test can destroy the service before the last release of the
    // office's jobs; the office and the reports, which it borrows, are declared earlier and
    // outlive it.
    auto service = std::make_unique<Viewhost::ViewService>(settings, office, reports, Factory());
    const Dml::ViewSpec tasks = Dml::MakeTypeQuery(u"Task", Factory());
    uint32_t view = 0;
    uint32_t subscriber = 0;
    if (c.method == 3) {
      Snapshot snapshot;
      ASSERT_EQ(Call(*service, MakeOpenDynamicViewRequest(tasks, view, snapshot)).GetCode(), 0u);
    } else if (c.method == 7) {
      Subscription subscription;
      ASSERT_EQ(Call(*service, MakeSubscribeRequest(SubscriptionSpec{}, subscription)).GetCode(),
                0u);
      subscriber = subscription.ID;
      TopicSpec spec{subscriber, tasks};
      Topic topic;
      ASSERT_EQ(Call(*service, MakeAddInterestRequest(spec, topic)).GetCode(), 0u);
    }

    std::stop_source canceled;
    SubscriptionContent content;
    // A join cannot time out, so the thread reports through a promise, whose future can be waited
    // on for a limited time.
    std::promise<unsigned> ended;
    std::thread caller([&] {
      Snapshot snapshot;
      Updates updates;
      Common::Error result;
      if (c.method == 1) {
        result =
            Call(*service, MakeOpenDynamicViewRequest(tasks, view, snapshot), canceled.get_token());
      } else if (c.method == 3) {
        result = Call(*service, MakeAcquireUpdatesRequest(view, updates), canceled.get_token());
      } else {
        result =
            Call(*service, MakeReadSubscriptionRequest(subscriber, content), canceled.get_token());
      }
      ended.set_value(result.GetCode());
    });
    const auto start = Clock::now();
    if (c.clientCancels) {
      // Gives the call time to reach its wait, so that the cancel interrupts a pull under way.
      std::this_thread::sleep_for(milliseconds(100));
      canceled.request_stop();
    }
    std::future<unsigned> result = ended.get_future();
    const bool returned = result.wait_for(c.longest) == std::future_status::ready;
    // EXPECT and not ASSERT: leaving the test here would destroy a thread not yet joined, which
    // terminates the process.
    EXPECT_TRUE(returned);
    // Whatever happened, the jobs end now, so that the caller and the service can go.
    office.ReleaseAll();
    // Also makes `content` readable below, since the calling thread writes it.
    caller.join();
    if (returned) {
      EXPECT_EQ(result.get(), c.code);
      EXPECT_LT(Clock::now() - start, c.longest);
    }
    // The pull whose Read stopped on cancel returned 0 and was not given up on, so it is left out.
    if (c.method == 3 && c.code != 0) {
      // A view whose Read was given up on is closed.
      Updates none;
      EXPECT_EQ(Call(*service, MakeAcquireUpdatesRequest(view, none)).GetCode(),
                Viewhost::kErrorUnknownView);
    }
    // The call itself returned 0: a hanging channel does not fail the pull of its subscriber but
    // shows up among the updates.
    if (c.method == 7) {
      // The channel whose Read was given up on is told to have failed.
      ASSERT_EQ(content.TopicUpdates.size(), 1u);
      EXPECT_TRUE(HasTrait(content.TopicUpdates[0], "ChannelError"));
    }
    // Connection 1 is the one that Call uses, so this closes whatever view or subscriber the case
    // left open.
    service->OnConnectionClosed(1);
    service.reset();
    // Ends jobs begun since the first release. A pending Read keeps itself and its view until its
    // job completes, even after the service is gone, and its subscription refers to this office.
    office.ReleaseAll();
  }
}

}  // namespace
