// The remote DML client against the service program in a child process: reports and
// subscriptions over the local road and over TLS, at both interface versions, with changes that
// the store command writes from another process, a service that dies under a parked Read, and a
// consumer that falls behind.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/common/error_text.h"
#include "core/common/utf.h"
#include "enterprise/common/dml/client/remote_subscription.h"
#include "enterprise/common/dml/client/remoting.h"
#include "enterprise/common/dml/entry_point.h"
#include "enterprise/common/dml/get_object_key.h"
#include "enterprise/common/dml/post_office.h"
#include "enterprise/common/dml/test_handler.h"
#include "platform/parvel/ipc_error.h"
#include "platform/parvel/settings.h"
#include "platform/storrow/change_log.h"
#include "platform/storrow/store_errors.h"
#include "platform/storrow/store_test_support.h"
#include "platform/storrow/store_writer.h"
#include "platform/viewhost/testing/service_process.h"
#include "platform/viewhost/view_service.h"
#include "platform/wardel/security_api.h"
#include "tests/run_tool.h"

namespace {

using namespace std::chrono_literals;
using Storrow::Testing::NameOf;
using Storrow::Testing::TypePattern;
using ViewhostTesting::ServiceProcess;
using AccessPoint = std::shared_ptr<Binding::AccessPoint>;

std::string Text(const Common::Error& error) {
  return Common::Utf16ToUtf8(Common::GetErrorText(error));
}

using Done = Dml::Testing::ResultRecorder;
using Storrow::Testing::Listing;

// Reads a subscription again and again on a thread of its own until stopped, a Read fails or
// the bound runs out; the job of a Read still parked at the stop is canceled.
class ReadLoop {
 public:
  ReadLoop(Dml::Subscription& subscription, Dml::SubscriptionReader& reader)
      : thread_([this, &subscription, &reader] { Run(subscription, reader); }) {}
  ~ReadLoop() { Stop(); }

  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // The first failed Read's text; empty while every Read succeeded.
  std::string Failure() {
    std::lock_guard<std::mutex> lock(mutex_);
    return failure_;
  }

 private:
  void Run(Dml::Subscription& subscription, Dml::SubscriptionReader& reader) {
    const auto deadline = std::chrono::steady_clock::now() + 240s;  // sanitizer builds are slow
    while (!stop_ && std::chrono::steady_clock::now() < deadline) {
      Done read;
      std::shared_ptr<Async::Job> job = subscription.Read(reader, read);
      std::optional<Common::Error> result;
      while (!(result = read.Wait(50ms)) && !stop_) {
      }
      if (!result) {
        if (job) job->Cancel();
        read.Wait(20s);
        return;
      }
      if (result->GetCode() != 0) {
        std::lock_guard<std::mutex> lock(mutex_);
        failure_ = Text(*result);
        return;
      }
    }
  }

  std::atomic<bool> stop_{false};
  std::mutex mutex_;  // guards failure_
  std::string failure_;
  std::thread thread_;
};

class RemoteRoadTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { world_ = new ViewhostTesting::ServiceWorld("remote_road_test"); }
  static void TearDownTestSuite() {
    delete world_;
    world_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(world_->Made());
    ::mkdir(sockets_.c_str(), 0700);
    setenv(Parvel::kSocketDirVariable, sockets_.c_str(), 1);
    store_ = world_->Scratch().Path(Name() + ".db");
    const EndToEnd::RunResult made =
        EndToEnd::RunProgram(EndToEnd::BinaryPath("storrow-store"), {"create", store_});
    ASSERT_EQ(made.status, 0) << made.errors;
  }
  void TearDown() override {
    unsetenv(Parvel::kSocketDirVariable);
    unsetenv(Wardel::kCaFileVariable);
  }

  static std::string Name() {
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    for (char& c : name) {
      if (c == '/') c = '-';
    }
    return name;
  }

  // The service over this test's store at interface `version`, with `extra` flags.
  std::unique_ptr<ServiceProcess> Start(int version, std::vector<std::string> extra = {}) {
    extra.insert(extra.begin(), {"--interface-version", std::to_string(version)});
    auto service =
        std::make_unique<ServiceProcess>(world_->Arguments(sockets_, control_, extra, store_));
    EXPECT_TRUE(service->Ready());
    return service;
  }

  static AccessPoint Local() {
    std::unique_ptr<Binding::AccessPoint> point;
    const Common::Error connected = ParvelTesting::ConnectLocal(ViewhostTesting::kService, point);
    EXPECT_EQ(connected.GetCode(), 0u) << Text(connected);
    return AccessPoint(std::move(point));
  }
  static AccessPoint Tls(const ServiceProcess& service) {
    std::unique_ptr<Binding::AccessPoint> point;
    const Common::Error connected =
        world_->ConnectTls(service.Port(), ViewhostTesting::kPassword, point);
    EXPECT_EQ(connected.GetCode(), 0u) << Text(connected);
    return AccessPoint(std::move(point));
  }

  // The post office that the service's interface version selects.
  static std::unique_ptr<Dml::PostOffice> Office(const AccessPoint& point) {
    if (!point) return nullptr;
    return Dml::Client::CreateRemoteViewProvider(point);
  }

  // Every object of `type` now, delivered to `reader`; the report's result (a time-out gives
  // the canceled job's).
  static Common::Error Report(Dml::PostOffice& office, const char16_t* type,
                              const std::shared_ptr<Dml::ReportReader>& reader) {
    const Core::EntryPoint entry(Common::MakeLineTag("remote_road_test", "Report", __LINE__));
    Done done;
    std::shared_ptr<Async::Job> job =
        office.Report(entry, Dml::ViewSpec{TypePattern(type), nullptr}, reader, done);
    std::optional<Common::Error> result = done.Wait(60s);
    if (!result && job) {
      job->Cancel();
      result = done.Wait(20s);
    }
    EXPECT_EQ(done.Calls(), 1u);
    return result.value_or(Common::Error(1, u"no completion", {}));
  }

  // A subscription to every object of `type`, its snapshot delivered to `snapshot`; null when
  // it failed (with a test failure).
  static std::unique_ptr<Dml::Subscription> Subscribe(Dml::PostOffice& office, const char16_t* type,
                                                      const std::shared_ptr<Listing>& snapshot) {
    const Core::EntryPoint entry(Common::MakeLineTag("remote_road_test", "Subscribe", __LINE__));
    std::unique_ptr<Dml::Subscription> subscription;
    Done done;
    std::shared_ptr<Async::Job> job = office.Subscribe(
        entry, Dml::ViewSpec{TypePattern(type), nullptr}, snapshot, subscription, done);
    std::optional<Common::Error> result = done.Wait(60s);
    if (!result && job) {
      job->Cancel();
      result = done.Wait(20s);
    }
    EXPECT_TRUE(result.has_value());
    if (!result) return nullptr;
    EXPECT_EQ(result->GetCode(), 0u) << Text(*result);
    EXPECT_EQ(done.Calls(), 1u);
    if (result->GetCode() != 0) return nullptr;
    EXPECT_NE(subscription, nullptr);
    return subscription;
  }

  // The object file of object `id`: a `type` named `name`.
  std::string ObjectFile(int id, const std::string& type, const std::string& name) {
    return world_->Scratch().Write(Name() + "-" + name + ".txt",
                                   Storrow::Testing::ObjectText(id, type, name));
  }

  // The store command in a process of its own.
  void Store(const std::string& command, const std::vector<std::string>& files) {
    std::vector<std::string> args{command, store_};
    args.insert(args.end(), files.begin(), files.end());
    const EndToEnd::RunResult r =
        EndToEnd::RunProgram(EndToEnd::BinaryPath("storrow-store"), args, {}, {}, 60s);
    ASSERT_EQ(r.status, 0) << command << ": " << r.errors;
  }

  // A thousand tasks created, half of them renamed and a quarter deleted, with a note between
  // that a task subscription does not see; returns the lines a listing of them must show.
  std::vector<std::string> Burst() {
    std::vector<std::string> expected;
    std::vector<std::string> created;
    for (int i = 0; i < 1000; ++i) {
      const std::string name = "t" + std::to_string(10000 + i);
      created.push_back(ObjectFile(100 + i, "Task", name));
      expected.push_back("created " + name);
    }
    Store("put", created);
    Store("put", {ObjectFile(90, "Note", "note")});
    std::vector<std::string> renamed;
    for (int i = 0; i < 500; ++i) {
      const std::string name = "r" + std::to_string(10000 + i);
      renamed.push_back(ObjectFile(100 + i, "Task", name));
      expected.push_back("updated t" + std::to_string(10000 + i) + " to " + name);
    }
    Store("replace", renamed);
    Store("delete", std::vector<std::string>(created.begin() + 750, created.end()));
    for (int i = 750; i < 1000; ++i) expected.push_back("deleted t" + std::to_string(10000 + i));
    return expected;
  }

  // Waits (bounded) until `listing` holds `count` lines or `loop` has failed.
  static void AwaitLines(Listing& listing, ReadLoop& loop, size_t count) {
    for (int i = 0; i < 24000 && listing.Count() < count && loop.Failure().empty(); ++i) {
      std::this_thread::sleep_for(10ms);
    }
  }

  static void ExpectLines(Listing& listing, const std::vector<std::string>& expected) {
    const std::vector<std::string> lines = listing.Lines();
    ASSERT_EQ(lines.size(), expected.size());
    for (size_t i = 0; i < lines.size(); ++i) ASSERT_EQ(lines[i], expected[i]) << "event " << i;
  }

  // Waits (bounded) until the service has counted `what` ("m3=1" and the like).
  bool AwaitCount(const std::string& what) {
    for (int i = 0; i < 500; ++i) {
      if (ViewhostTesting::Control(control_, "counts").find(what) != std::string::npos) {
        return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // The count of method `method` that the service shows, -1 when it cannot be read.
  long CountOf(int method) {
    const std::string counts = ViewhostTesting::Control(control_, "counts");
    const std::string key = "m" + std::to_string(method) + "=";
    const size_t at = counts.find(key);
    return at == std::string::npos ? -1 : std::stol(counts.substr(at + key.size()));
  }

  // Waits (bounded: 240 s) until the service has seen at least `least` pulls (ReadSubscription)
  // and then none for `quiet`.
  bool AwaitPulls(long least, std::chrono::milliseconds quiet) {
    const auto deadline = std::chrono::steady_clock::now() + 240s;
    long last = -1;
    auto since = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < deadline) {
      const long now = CountOf(7);
      if (now != last) {
        last = now;
        since = std::chrono::steady_clock::now();
      } else if (now >= least && std::chrono::steady_clock::now() - since >= quiet) {
        return true;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  static ViewhostTesting::ServiceWorld* world_;
  const std::string sockets_ = world_->Scratch().Path("sockets-" + std::to_string(::getpid()));
  const std::string control_ = world_->Scratch().Path("control");
  std::string store_;
};

ViewhostTesting::ServiceWorld* RemoteRoadTest::world_ = nullptr;

// One interface version over one road.
struct Road {
  int version;
  bool tls;
};

std::string RoadName(const ::testing::TestParamInfo<Road>& info) {
  return "V" + std::to_string(info.param.version) + (info.param.tls ? "Tls" : "Local");
}

class RemoteRoadByVersion : public RemoteRoadTest, public ::testing::WithParamInterface<Road> {
 protected:
  AccessPoint Connect(const ServiceProcess& service) {
    return GetParam().tls ? Tls(service) : Local();
  }
};

TEST_P(RemoteRoadByVersion, ReportThroughTheStaticViewOfThePostOffice) {
  Store("put", {ObjectFile(1, "Task", "alpha"), ObjectFile(2, "Task", "beta"),
                ObjectFile(3, "Note", "gamma"), ObjectFile(4, "Task", "delta")});
  auto service = Start(GetParam().version);
  ASSERT_TRUE(service->Ready());
  std::unique_ptr<Dml::PostOffice> office = Office(Connect(*service));
  ASSERT_NE(office, nullptr);
  EXPECT_EQ(dynamic_cast<Dml::Client::ChanneledRemotePostOffice*>(office.get()) != nullptr,
            GetParam().version != 1);

  auto tasks = std::make_shared<Listing>();
  const Common::Error reported = Report(*office, u"Task", tasks);
  EXPECT_EQ(reported.GetCode(), 0u) << Text(reported);
  std::vector<std::string> lines = tasks->Lines();
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"created alpha", "created beta", "created delta"}));

  auto none = std::make_shared<Listing>();
  EXPECT_EQ(Report(*office, u"Nothing", none).GetCode(), 0u);
  EXPECT_EQ(none->Count(), 0u);
  EXPECT_NE(ViewhostTesting::Control(control_, "counts").find(" m2=2 "), std::string::npos)
      << ViewhostTesting::Control(control_, "counts");
}

class RemoteSubscriptionByVersion : public RemoteRoadByVersion {};

TEST_P(RemoteSubscriptionByVersion, SeesEveryChangeOfAnotherProcessInOrder) {
  Store("put", {ObjectFile(1, "Task", "before")});
  auto service = Start(GetParam().version);
  ASSERT_TRUE(service->Ready());
  std::unique_ptr<Dml::PostOffice> office = Office(Connect(*service));
  ASSERT_NE(office, nullptr);
  auto snapshot = std::make_shared<Listing>();
  std::unique_ptr<Dml::Subscription> subscription = Subscribe(*office, u"Task", snapshot);
  ASSERT_NE(subscription, nullptr);
  EXPECT_EQ(snapshot->Lines(), std::vector<std::string>{"created before"});

  Listing listing;
  ReadLoop loop(*subscription, listing);
  const std::vector<std::string> expected = Burst();
  AwaitLines(listing, loop, expected.size());
  loop.Stop();
  EXPECT_EQ(loop.Failure(), "");
  ExpectLines(listing, expected);
}

// The service dies while a Read waits for changes: the Read fails at once with the lost
// connection, and the clean-up calls on the dead connection do not hang either.
TEST_P(RemoteSubscriptionByVersion, ServiceKilledUnderAParkedReadFailsItPromptly) {
  auto service = Start(GetParam().version);
  ASSERT_TRUE(service->Ready());
  std::unique_ptr<Dml::PostOffice> office = Office(Connect(*service));
  ASSERT_NE(office, nullptr);
  auto snapshot = std::make_shared<Listing>();
  std::unique_ptr<Dml::Subscription> subscription = Subscribe(*office, u"Task", snapshot);
  ASSERT_NE(subscription, nullptr);

  Listing listing;
  Done read;
  std::shared_ptr<Async::Job> job = subscription->Read(listing, read);
  // Parked: in the service's long poll of the view (method 3), or in the client's cache while
  // the production cycle waits in the service's ReadSubscription (method 7).
  ASSERT_TRUE(AwaitCount(GetParam().version == 1 ? "m3=1" : "m7=1"));
  EXPECT_FALSE(read.Wait(100ms).has_value());
  const auto killed = std::chrono::steady_clock::now();
  service->Kill();
  const std::optional<Common::Error> result = read.Wait(5s);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->GetCode(), Parvel::kErrorConnectionLost) << Text(*result);
  EXPECT_LT(std::chrono::steady_clock::now() - killed, 3s);
  EXPECT_EQ(read.Calls(), 1u);
  EXPECT_EQ(listing.Count(), 0u);

  // A Read on the dead connection fails at once, and so do the closes of the destructors.
  Done again;
  std::shared_ptr<Async::Job> second = subscription->Read(listing, again);
  const std::optional<Common::Error> failed = again.Wait(5s);
  ASSERT_TRUE(failed.has_value());
  EXPECT_NE(failed->GetCode(), 0u);
  const auto closing = std::chrono::steady_clock::now();
  job.reset();
  second.reset();
  subscription.reset();
  office.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - closing, 3s);
}

INSTANTIATE_TEST_SUITE_P(Roads, RemoteRoadByVersion,
                         ::testing::Values(Road{1, true}, Road{1, false}, Road{2, false},
                                           Road{2, true}),
                         RoadName);
INSTANTIATE_TEST_SUITE_P(Roads, RemoteSubscriptionByVersion,
                         ::testing::Values(Road{1, true}, Road{1, false}, Road{2, false},
                                           Road{2, true}),
                         RoadName);

// A report whose reply would exceed what the service sends at once fails with the service's
// text; the reader sees nothing.
TEST_F(RemoteRoadTest, ReportBeyondTheServicesReplyCapFailsClearly) {
  Store("put", {ObjectFile(1, "Task", "alpha"), ObjectFile(2, "Task", "beta"),
                ObjectFile(3, "Task", "gamma")});
  auto service = Start(2, {"--max-bytes", "600"});
  ASSERT_TRUE(service->Ready());
  std::unique_ptr<Dml::PostOffice> office = Office(Local());
  ASSERT_NE(office, nullptr);
  auto reader = std::make_shared<Listing>();
  const Common::Error tooLarge = Report(*office, u"Task", reader);
  EXPECT_EQ(tooLarge.GetCode(), Viewhost::kErrorSnapshotTooLarge) << Text(tooLarge);
  EXPECT_NE(Text(tooLarge).find("600 bytes"), std::string::npos) << Text(tooLarge);
  EXPECT_EQ(reader->Count(), 0u);
}

// Version 2: two subscriptions of one post office share the connection's server-side
// subscription, and each sees only the changes of its own query.
TEST_F(RemoteRoadTest, TwoChannelsShareOneSubscriptionOfTheConnection) {
  Store("put", {ObjectFile(1, "Task", "task"), ObjectFile(2, "Note", "note")});
  auto service = Start(2);
  ASSERT_TRUE(service->Ready());
  std::unique_ptr<Dml::PostOffice> office = Office(Local());
  ASSERT_NE(office, nullptr);
  auto taskSnapshot = std::make_shared<Listing>();
  auto noteSnapshot = std::make_shared<Listing>();
  std::unique_ptr<Dml::Subscription> tasks = Subscribe(*office, u"Task", taskSnapshot);
  std::unique_ptr<Dml::Subscription> notes = Subscribe(*office, u"Note", noteSnapshot);
  ASSERT_NE(tasks, nullptr);
  ASSERT_NE(notes, nullptr);
  EXPECT_EQ(taskSnapshot->Lines(), std::vector<std::string>{"created task"});
  EXPECT_EQ(noteSnapshot->Lines(), std::vector<std::string>{"created note"});
  const std::string counts = ViewhostTesting::Control(control_, "counts");
  EXPECT_NE(counts.find("m5=1 m6=2 "), std::string::npos) << counts;

  // The snapshot's listings read on: they know the names of the objects updated and deleted.
  Listing& taskLines = *taskSnapshot;
  Listing& noteLines = *noteSnapshot;
  ReadLoop taskLoop(*tasks, taskLines);
  ReadLoop noteLoop(*notes, noteLines);
  Store("put", {ObjectFile(3, "Task", "t1"), ObjectFile(4, "Note", "n1")});
  Store("replace", {ObjectFile(2, "Note", "n2")});
  Store("delete", {ObjectFile(1, "Task", "task")});
  AwaitLines(taskLines, taskLoop, 3);
  AwaitLines(noteLines, noteLoop, 3);
  std::this_thread::sleep_for(200ms);  // nothing more may come
  taskLoop.Stop();
  noteLoop.Stop();
  EXPECT_EQ(taskLoop.Failure(), "");
  EXPECT_EQ(noteLoop.Failure(), "");
  ExpectLines(taskLines, {"created task", "created t1", "deleted task"});
  ExpectLines(noteLines, {"created note", "created n1", "updated note to n2"});

  // The canceled Read ended the channel's interest: a later Read fails, it does not wait for
  // changes that no longer come. Until the service's word of the removal has come, the canceled
  // Read still holds its place and a Read is refused; then the channel's end is the answer.
  std::optional<Common::Error> ended;
  const auto patience = std::chrono::steady_clock::now() + 10s;
  for (int attempt = 0; attempt < 1000 && std::chrono::steady_clock::now() < patience; ++attempt) {
    Done late;
    std::shared_ptr<Async::Job> lateJob = tasks->Read(taskLines, late);
    ended = late.Wait(5s);
    ASSERT_TRUE(ended.has_value());
    if (ended->GetCode() != Dml::ERROR_ALREADY_RUNNING) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(ended->GetCode(), Dml::ERROR_VIEW_CLOSING) << Text(*ended);

  // Every canceled or failed Read of a channel and its destruction end its interest (the task
  // channel three times, the note channel twice); the post office ends the subscription, once.
  tasks.reset();
  notes.reset();
  office.reset();
  EXPECT_NE(ViewhostTesting::Control(control_, "counts").find("m8=5 m9=1"), std::string::npos)
      << ViewhostTesting::Control(control_, "counts");
}

// A version 1 subscription that is not read while changes pour in: the service bounds how far
// it may fall behind, and its next Read fails with a text that says so instead of memory
// growing; the failed Read closed the view.
TEST_F(RemoteRoadTest, UnreadStandaloneSubscriptionFailsClearlyOnceTooFarBehind) {
  setenv(Storrow::kMaxLagSetting, "100", 1);
  auto service = Start(1);
  unsetenv(Storrow::kMaxLagSetting);
  ASSERT_TRUE(service->Ready());
  std::unique_ptr<Dml::PostOffice> office = Office(Local());
  ASSERT_NE(office, nullptr);
  auto snapshot = std::make_shared<Listing>();
  std::unique_ptr<Dml::Subscription> subscription = Subscribe(*office, u"Task", snapshot);
  ASSERT_NE(subscription, nullptr);

  Burst();
  Listing listing;
  Done read;
  std::shared_ptr<Async::Job> job = subscription->Read(listing, read);
  const std::optional<Common::Error> result = read.Wait(20s);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->GetCode(), Storrow::ERROR_SUBSCRIBER_BEHIND) << Text(*result);
  EXPECT_NE(Text(*result).find("100 changes behind"), std::string::npos) << Text(*result);
  EXPECT_EQ(listing.Count(), 0u);
  Done again;
  std::shared_ptr<Async::Job> second = subscription->Read(listing, again);
  const std::optional<Common::Error> refused = again.Wait(5s);
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->GetCode(), Viewhost::kErrorUnknownView) << Text(*refused);
}

// Version 2: a channel that is not read while the connection's production cycle keeps pulling.
// Its cache keeps at most its bound: the Read after the overflow still gets what was kept, the
// next one fails with a text that names the bound, and the process does not grow beyond it.
TEST_F(RemoteRoadTest, UnreadChannelStopsAtTheBoundOfItsCache) {
  constexpr uint32_t kChanges = Dml::Client::InMemoryUpdateCache::kMaxUpdates + 1;
  // The service's store subscription may fall behind by all of them.
  setenv(Storrow::kMaxLagSetting, std::to_string(2 * kChanges).c_str(), 1);
  auto service = Start(2);
  ASSERT_TRUE(service->Ready());
  std::unique_ptr<Dml::PostOffice> office = Office(Local());
  ASSERT_NE(office, nullptr);
  auto snapshot = std::make_shared<Listing>();
  std::unique_ptr<Dml::Subscription> subscription = Subscribe(*office, u"Task", snapshot);
  ASSERT_NE(subscription, nullptr);

  // In transactions of a thousand: a long one would keep the service's subscription from
  // telling the store that it is alive, and slow builds would then lose it as gone.
  for (uint32_t first = 0; first < kChanges; first += 1000) {
    Storrow::StoreWriter::Write(store_, [&](Storrow::StoreWriter& writer) {
      for (uint32_t i = first; i < kChanges && i < first + 1000; ++i) {
        writer.Put(*Storrow::Testing::MakeObject(1000 + i, u"Task", u"t"));
      }
    });
  }
  unsetenv(Storrow::kMaxLagSetting);
  // The service hands out at most a thousand changes a pull. Once a pull has waited for more
  // than half its long poll, every change has reached the cache (the pulls of changes take
  // milliseconds and run back to back).
  ASSERT_TRUE(AwaitPulls(kChanges / 1000, 1500ms)) << ViewhostTesting::Control(control_, "counts");

  struct Counter : Dml::SubscriptionReader {
    void OnCreated(const Por::View::Unit&) override { ++created; }
    void OnUpdated(const Por::View::Unit&, const Por::View::Unit&) override {}
    void OnDeleted(const Por::View::Unit&) override {}
    size_t created = 0;
  } counter;
  Done kept;
  std::shared_ptr<Async::Job> first = subscription->Read(counter, kept);
  const std::optional<Common::Error> delivered = kept.Wait(60s);
  ASSERT_TRUE(delivered.has_value());
  EXPECT_EQ(delivered->GetCode(), 0u) << Text(*delivered);
  EXPECT_EQ(counter.created, Dml::Client::InMemoryUpdateCache::kMaxUpdates);
  Done overflowed;
  std::shared_ptr<Async::Job> second = subscription->Read(counter, overflowed);
  const std::optional<Common::Error> failed = overflowed.Wait(5s);
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->GetCode(), Dml::ERROR_UPDATE_CACHE_OVERFLOW) << Text(*failed);
  EXPECT_NE(Text(*failed).find(std::to_string(Dml::Client::InMemoryUpdateCache::kMaxUpdates)),
            std::string::npos)
      << Text(*failed);
}

// Version 2: more changes at once than the service sends for a channel in one pull come over
// several pulls, all of them and in order; the other channel of the connection goes on.
TEST_F(RemoteRoadTest, ChannelBeyondTheServicesUpdateBoundGetsItsChangesOverSeveralPulls) {
  auto service = Start(2, {"--max-updates", "100"});
  ASSERT_TRUE(service->Ready());
  std::unique_ptr<Dml::PostOffice> office = Office(Local());
  ASSERT_NE(office, nullptr);
  auto taskSnapshot = std::make_shared<Listing>();
  auto noteSnapshot = std::make_shared<Listing>();
  std::unique_ptr<Dml::Subscription> tasks = Subscribe(*office, u"Task", taskSnapshot);
  std::unique_ptr<Dml::Subscription> notes = Subscribe(*office, u"Note", noteSnapshot);
  ASSERT_NE(tasks, nullptr);
  ASSERT_NE(notes, nullptr);

  const std::vector<std::string> expected = Burst();  // a thousand tasks at once, and one note
  Listing taskLines;
  ReadLoop taskLoop(*tasks, taskLines);
  AwaitLines(taskLines, taskLoop, expected.size());
  taskLoop.Stop();
  EXPECT_EQ(taskLoop.Failure(), "");
  ExpectLines(taskLines, expected);

  Listing& noteLines = *noteSnapshot;
  ReadLoop noteLoop(*notes, noteLines);
  AwaitLines(noteLines, noteLoop, 1);
  noteLoop.Stop();
  EXPECT_EQ(noteLoop.Failure(), "");
  ExpectLines(noteLines, {"created note"});
}

// Version 2: a connection whose server-side subscription cannot be made fails its Subscribe at
// once with the service's error and leaves the holder empty; the next Subscribe asks again, and
// succeeds once the service does.
TEST_F(RemoteRoadTest, RefusedConnectionSubscriptionFailsAndIsAskedForAgain) {
  Store("put", {ObjectFile(1, "Task", "alpha")});
  auto service = Start(2, {"--fail", "5=0x7E0042"});
  ASSERT_TRUE(service->Ready());
  std::unique_ptr<Dml::PostOffice> office = Office(Local());
  ASSERT_NE(office, nullptr);
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    const Core::EntryPoint entry(Common::MakeLineTag("remote_road_test", "Subscribe", __LINE__));
    auto snapshot = std::make_shared<Listing>();
    std::unique_ptr<Dml::Subscription> subscription;
    Done done;
    std::shared_ptr<Async::Job> job = office->Subscribe(
        entry, Dml::ViewSpec{TypePattern(u"Task"), nullptr}, snapshot, subscription, done);
    const std::optional<Common::Error> result = done.Wait(5s);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->GetCode(), 0x7E0042u) << Text(*result);
    EXPECT_EQ(subscription, nullptr);
    EXPECT_EQ(snapshot->Count(), 0u);
  }
  std::string counts = ViewhostTesting::Control(control_, "counts");
  EXPECT_NE(counts.find("m5=2 m6=0 m7=0"), std::string::npos) << counts;

  ASSERT_EQ(ViewhostTesting::Control(control_, "fail 5 0"), "ok");
  auto snapshot = std::make_shared<Listing>();
  std::unique_ptr<Dml::Subscription> subscription = Subscribe(*office, u"Task", snapshot);
  ASSERT_NE(subscription, nullptr);
  EXPECT_EQ(snapshot->Lines(), std::vector<std::string>{"created alpha"});
  counts = ViewhostTesting::Control(control_, "counts");
  EXPECT_NE(counts.find("m5=3 m6=1"), std::string::npos) << counts;
}

}  // namespace
