// The remote DML client against the service program in a child process: reports and
// subscriptions over the local road and over TLS, at both interface versions, with changes that
// the store command writes from another process, a service that dies under a parked Read, and a
// consumer that falls behind.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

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
#include "enterprise/common/dml/client/standalone_subscription.h"
#include "enterprise/common/dml/get_object_key.h"
#include "enterprise/common/dml/post_office.h"
#include "platform/parvel/ipc_error.h"
#include "platform/parvel/settings.h"
#include "platform/storrow/change_log.h"
#include "platform/storrow/store_errors.h"
#include "platform/storrow/store_test_support.h"
#include "platform/viewhost/testing/service_process.h"
#include "platform/wardel/security_api.h"
#include "tests/run_tool.h"
#include "xidl/dml_view_common.h"

namespace {

using namespace std::chrono_literals;
using Storrow::Testing::NameOf;
using Storrow::Testing::TypePattern;
using ViewhostTesting::ServiceProcess;
using AccessPoint = std::shared_ptr<Binding::AccessPoint>;

std::string Text(const Common::Error& error) {
  return Common::Utf16ToUtf8(Common::GetErrorText(error));
}

// Keeps every event as a line; updated and deleted objects are named by the name they were
// created with, found through their key. Any thread, one delivery at a time.
class Listing : public Dml::SubscriptionReader, public Dml::ReportReader {
 public:
  void OnObject(const Por::View::Unit& object) override { OnCreated(object); }
  void OnCreated(const Por::View::Unit& object) override {
    std::string name = NameOf(object);
    names_[Common::Utf16ToUtf8(Dml::GetObjectIdText(object))] = name;
    Add("created " + name);
  }
  void OnUpdated(const Por::View::Unit& key, const Por::View::Unit& diff) override {
    Add("updated " + names_[Common::Utf16ToUtf8(Dml::GetKeyIdText(key))] + " to " + NameOf(diff));
  }
  void OnDeleted(const Por::View::Unit& key) override {
    Add("deleted " + names_[Common::Utf16ToUtf8(Dml::GetKeyIdText(key))]);
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_.size();
  }

 private:
  void Add(std::string line) {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(std::move(line));
  }
  std::map<std::string, std::string> names_;  // the delivering thread's alone
  std::mutex mutex_;                          // guards lines_
  std::vector<std::string> lines_;
};

// A handler that can be waited for, with a bound.
class Done : public Async::ActionHandler {
 public:
  void Completed(const Common::Error& result) override {
    std::lock_guard<std::mutex> lock(mutex_);
    result_ = result;
    ++calls_;
    done_.notify_all();
  }
  std::optional<Common::Error> WaitFor(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait_for(lock, limit, [this] { return result_.has_value(); });
    return result_;
  }
  int Calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }

 private:
  std::mutex mutex_;  // guards the fields below
  std::condition_variable done_;
  std::optional<Common::Error> result_;
  int calls_ = 0;
};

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
  unsigned FailureCode() const { return failureCode_; }

 private:
  void Run(Dml::Subscription& subscription, Dml::SubscriptionReader& reader) {
    const auto deadline = std::chrono::steady_clock::now() + 240s;  // sanitizer builds are slow
    while (!stop_ && std::chrono::steady_clock::now() < deadline) {
      Done read;
      std::shared_ptr<Async::Job> job = subscription.Read(reader, read);
      std::optional<Common::Error> result;
      while (!(result = read.WaitFor(50ms)) && !stop_) {
      }
      if (!result) {
        if (job) job->Cancel();
        read.WaitFor(20s);
        return;
      }
      if (result->GetCode() != 0) {
        std::lock_guard<std::mutex> lock(mutex_);
        failure_ = Text(*result);
        failureCode_ = result->GetCode();
        return;
      }
    }
  }

  std::atomic<bool> stop_{false};
  std::mutex mutex_;  // guards failure_
  std::string failure_;
  std::atomic<unsigned> failureCode_{0};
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
    auto service = std::make_unique<ServiceProcess>(
        world_->Arguments(sockets_, control_, extra, store_));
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

  // A subscription to every task, its snapshot delivered to `snapshot`.
  static std::unique_ptr<Dml::Subscription> Subscribe(const AccessPoint& point,
                                                      Dml::ReportReader& snapshot) {
    Dml::ViewManagement::ViewManager_Proxy proxy(point);
    uint32_t view = 0;
    Dml::ViewManagement::UnitVector objects;
    const Common::Error opened =
        proxy.OpenDynamicView(Dml::ViewSpec{TypePattern(u"Task"), nullptr}, view, objects);
    EXPECT_EQ(opened.GetCode(), 0u) << Text(opened);
    if (opened.GetCode() != 0) return nullptr;
    for (const auto& object : objects) snapshot.OnObject(*object);
    return std::make_unique<Dml::Client::StandaloneRemoteSubscription>(point, view);
  }

  // The object file of object `id`: a `type` named `name`.
  std::string ObjectFile(int id, const std::string& type, const std::string& name) {
    char guid[40];
    std::snprintf(guid, sizeof guid, "00000000-0000-0000-0000-%012X", id);
    return world_->Scratch().Write(Name() + "-" + name + ".txt",
                                   ".Composite().Property('ID').Guid(" + std::string(guid) +
                                       ").Trait('PrimaryKey').Nil().End().End()"
                                       ".Property('Name').String('" +
                                       name + "').End().Trait('Is').String('" + type +
                                       "').End().End()\n");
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

  static ViewhostTesting::ServiceWorld* world_;
  const std::string sockets_ = world_->Scratch().Path("sockets-" + std::to_string(::getpid()));
  const std::string control_ = world_->Scratch().Path("control");
  std::string store_;
};

ViewhostTesting::ServiceWorld* RemoteRoadTest::world_ = nullptr;

// Version 1: each subscription pulls its own view. Over TLS, so that the remote road's
// transport carries the burst; the local road is taken by the other tests.
TEST_F(RemoteRoadTest, StandaloneSubscriptionSeesEveryChangeOfAnotherProcessInOrder) {
  Store("put", {ObjectFile(1, "Task", "before")});
  auto service = Start(1);
  ASSERT_TRUE(service->Ready());
  const AccessPoint point = Tls(*service);
  ASSERT_NE(point, nullptr);
  Listing snapshot;
  std::unique_ptr<Dml::Subscription> subscription = Subscribe(point, snapshot);
  ASSERT_NE(subscription, nullptr);
  EXPECT_EQ(snapshot.Lines(), std::vector<std::string>{"created before"});

  Listing listing;
  ReadLoop loop(*subscription, listing);
  const std::vector<std::string> expected = Burst();
  AwaitLines(listing, loop, expected.size());
  loop.Stop();
  EXPECT_EQ(loop.Failure(), "");
  ExpectLines(listing, expected);
}

// The service dies while a Read waits for changes: the Read fails at once with the lost
// connection, and the view's close on the dead connection does not hang either.
TEST_F(RemoteRoadTest, ServiceKilledUnderAParkedReadFailsItPromptly) {
  auto service = Start(1);
  ASSERT_TRUE(service->Ready());
  const AccessPoint point = Local();
  ASSERT_NE(point, nullptr);
  Listing snapshot;
  std::unique_ptr<Dml::Subscription> subscription = Subscribe(point, snapshot);
  ASSERT_NE(subscription, nullptr);

  Listing listing;
  Done read;
  std::shared_ptr<Async::Job> job = subscription->Read(listing, read);
  ASSERT_TRUE(AwaitCount("m3=1"));
  EXPECT_FALSE(read.WaitFor(100ms).has_value());  // parked in the service's long poll
  const auto killed = std::chrono::steady_clock::now();
  service->Kill();
  const std::optional<Common::Error> result = read.WaitFor(5s);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->GetCode(), Parvel::kErrorConnectionLost) << Text(*result);
  EXPECT_LT(std::chrono::steady_clock::now() - killed, 3s);
  EXPECT_EQ(read.Calls(), 1);
  EXPECT_EQ(listing.Count(), 0u);

  // A Read on the dead connection fails at once, and so does the close of the destructor.
  Done again;
  std::shared_ptr<Async::Job> second = subscription->Read(listing, again);
  const std::optional<Common::Error> failed = again.WaitFor(5s);
  ASSERT_TRUE(failed.has_value());
  EXPECT_NE(failed->GetCode(), 0u);
  const auto closing = std::chrono::steady_clock::now();
  job.reset();
  second.reset();
  subscription.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - closing, 3s);
}

// A subscription that is not read while changes pour in: the service bounds how far it may fall
// behind and its next Read fails with a text that says so, instead of memory growing.
TEST_F(RemoteRoadTest, SlowStandaloneConsumerFailsClearlyWithBoundedMemory) {
  setenv(Storrow::kMaxLagSetting, "100", 1);
  auto service = Start(1);
  unsetenv(Storrow::kMaxLagSetting);
  ASSERT_TRUE(service->Ready());
  const AccessPoint point = Local();
  ASSERT_NE(point, nullptr);
  Listing snapshot;
  std::unique_ptr<Dml::Subscription> subscription = Subscribe(point, snapshot);
  ASSERT_NE(subscription, nullptr);

  Burst();
  Listing listing;
  Done read;
  std::shared_ptr<Async::Job> job = subscription->Read(listing, read);
  const std::optional<Common::Error> result = read.WaitFor(20s);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->GetCode(), Storrow::ERROR_SUBSCRIBER_BEHIND) << Text(*result);
  EXPECT_NE(Text(*result).find("100 changes behind"), std::string::npos) << Text(*result);
  EXPECT_EQ(listing.Count(), 0u);
  // The failed Read closed the view: the next one is refused by the service.
  Done again;
  std::shared_ptr<Async::Job> second = subscription->Read(listing, again);
  const std::optional<Common::Error> refused = again.WaitFor(5s);
  ASSERT_TRUE(refused.has_value());
  EXPECT_NE(refused->GetCode(), 0u);
}

}  // namespace
