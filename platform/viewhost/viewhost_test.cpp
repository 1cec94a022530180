// The service program end to end: started as a child process over a store made by the store
// command, called with the system's own requests over the local road and over TLS.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/common/error_text.h"
#include "core/common/testing/scratch_dir.h"
#include "core/common/utf.h"
#include "enterprise/common/dml/type_query.h"
#include "enterprise/common/dml/view_management.h"
#include "enterprise/common/dml/view_management_serialization.h"
#include "enterprise/common/ipc/component_registry.h"
#include "enterprise/common/ipc/request_impl.h"
#include "enterprise/common/por/in_memory_unit_factory.h"
#include "platform/parvel/ipc_client_api.h"
#include "platform/parvel/ipc_error.h"
#include "platform/parvel/request_codec.h"
#include "platform/parvel/server/user_file.h"
#include "platform/parvel/settings.h"
#include "platform/parvel/testing/transport_test_support.h"
#include "platform/storrow/store_errors.h"
#include "platform/viewhost/testing/service_process.h"
#include "platform/viewhost/view_service.h"
#include "platform/wardel/security_api.h"
#include "tests/demo_store.h"
#include "tests/run_tool.h"


namespace {

using ViewhostTesting::Control;
using ViewhostTesting::kPassword;
using ViewhostTesting::kService;
using ViewhostTesting::kUser;
using ViewhostTesting::ServiceProcess;
using UnitPointer = std::shared_ptr<const Por::View::Unit>;
using Snapshot = std::vector<UnitPointer>;
using Updates = std::vector<Dml::ViewManagement::ViewUpdate>;

class ViewhostTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    world_ = new ViewhostTesting::ServiceWorld("viewhost_test");
    scratch_ = &world_->Scratch();
    certificates_ = world_->Certificates();
    made_ = world_->Made();
    users_ = world_->Users();
    store_ = world_->Store();
    tasks_ = world_->Tasks();
  }
  static void TearDownTestSuite() {
    delete world_;
    world_ = nullptr;
    scratch_ = nullptr;
  }

  void SetUp() override {
    ::mkdir(sockets_.c_str(), 0700);
    setenv(Parvel::kSocketDirVariable, sockets_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv(Parvel::kSocketDirVariable);
    unsetenv(Wardel::kCaFileVariable);
  }

  // The service over the test store, on the private socket directory and a TLS port of the
  // kernel's choice, with `extra` flags.
  std::unique_ptr<ServiceProcess> Start(std::vector<std::string> extra = {},
                                        const std::string& store = {}) {
    return std::make_unique<ServiceProcess>(world_->Arguments(sockets_, control_, extra, store));
  }

  static Common::Error ConnectTls(int port, const std::string& password,
                                  std::unique_ptr<Binding::AccessPoint>& point) {
    return world_->ConnectTls(port, password, point);
  }

  // OpenStaticView of every object of `type`, built as the client builds it.
  static Common::Error OpenStaticView(Binding::AccessPoint& point, const std::u16string& type,
                                      Snapshot& snapshot) {
    const Binding::CallDescriptor descriptor(Viewhost::kComponent, 2, "ViewManager",
                                             "OpenStaticView", 2, 1);
    const Dml::ViewSpec query = Dml::MakeTypeQuery(type, Factory());
    std::unique_ptr<Binding::Request> request =
        std::make_unique<Binding::Detail::RequestImpl<void(const Dml::ViewSpec&, Snapshot&)>>(
            descriptor, std::array<std::string, 2>{"specification", "snapshot"}, query, snapshot);
    return Binding::ExecuteRequest(point, request);
  }

  static Common::Error OpenDynamicView(Binding::AccessPoint& point, const std::u16string& type,
                                       uint32_t& viewId, Snapshot& snapshot) {
    const Binding::CallDescriptor descriptor(Viewhost::kComponent, 1, "ViewManager",
                                             "OpenDynamicView", 2, 1);
    const Dml::ViewSpec query = Dml::MakeTypeQuery(type, Factory());
    std::unique_ptr<Binding::Request> request = std::make_unique<
        Binding::Detail::RequestImpl<void(const Dml::ViewSpec&, uint32_t&, Snapshot&)>>(
        descriptor, std::array<std::string, 3>{"specification", "viewID", "snapshot"}, query,
        viewId, snapshot);
    return Binding::ExecuteRequest(point, request);
  }

  static Common::Error AcquireUpdates(Binding::AccessPoint& point, uint32_t viewId,
                                      Updates& updates) {
    const Binding::CallDescriptor descriptor(Viewhost::kComponent, 3, "ViewManager",
                                             "AcquireUpdates", 2, 1);
    std::unique_ptr<Binding::Request> request =
        std::make_unique<Binding::Detail::RequestImpl<void(uint32_t, Updates&)>>(
            descriptor, std::array<std::string, 2>{"viewID", "updates"}, viewId, updates);
    return Binding::ExecuteRequest(point, request);
  }

  // Pulls until `count` updates have come, at most 10 pulls.
  static Updates PullUpdates(Binding::AccessPoint& point, uint32_t viewId, size_t count) {
    Updates all;
    for (int i = 0; i < 10 && all.size() < count; ++i) {
      Updates some;
      const Common::Error pulled = AcquireUpdates(point, viewId, some);
      EXPECT_EQ(pulled.GetCode(), 0u) << Text(pulled);
      if (pulled.GetCode() != 0) break;
      all.insert(all.end(), some.begin(), some.end());
    }
    return all;
  }

  static void StoreCommand(const std::vector<std::string>& words) {
    const EndToEnd::RunResult r =
        EndToEnd::RunProgram(EndToEnd::BinaryPath("storrow-store"), words);
    ASSERT_EQ(r.status, 0) << r.errors;
  }

  static Common::Error CloseView(Binding::AccessPoint& point, uint32_t viewId) {
    const Binding::CallDescriptor descriptor(Viewhost::kComponent, 4, "ViewManager", "CloseView", 2,
                                             1);
    std::unique_ptr<Binding::Request> request =
        std::make_unique<Binding::Detail::RequestImpl<void(uint32_t)>>(
            descriptor, std::array<std::string, 1>{"viewID"}, viewId);
    return Binding::ExecuteRequest(point, request);
  }

  static Common::Error Subscribe(Binding::AccessPoint& point) {
    const Binding::CallDescriptor descriptor(Viewhost::kComponent, 5, "ViewManager", "Subscribe", 2,
                                             2);
    Dml::ViewManagement::Subscription subscription;
    std::unique_ptr<Binding::Request> request = std::make_unique<Binding::Detail::RequestImpl<void(
        const Dml::ViewManagement::SubscriptionSpec&, Dml::ViewManagement::Subscription&)>>(
        descriptor, std::array<std::string, 2>{"spec", "subscription"},
        Dml::ViewManagement::SubscriptionSpec{}, subscription);
    return Binding::ExecuteRequest(point, request);
  }

  static const Por::Construction::UnitFactory& Factory() {
    static const auto* factory = Por::Construction::CreateInMemoryUnitFactory().release();
    return *factory;
  }

  // Every unit of the snapshot is a task, and there are as many as the store holds.
  static void ExpectTasks(const Snapshot& snapshot) {
    ASSERT_EQ(snapshot.size(), tasks_);
    for (const UnitPointer& unit : snapshot) {
      ASSERT_NE(unit, nullptr);
      bool several = false;
      EXPECT_EQ(Dml::ObjectTypeName(*unit, several), std::u16string(u"Task"));
    }
  }

  static std::string Text(const Common::Error& error) {
    return Common::Utf16ToUtf8(Common::GetErrorText(error));
  }

  static ViewhostTesting::ServiceWorld* world_;
  static Testing::ScratchDir* scratch_;
  static ParvelTesting::TestCertificates certificates_;
  static bool made_;
  static std::string users_;
  static std::string store_;
  static size_t tasks_;
  const std::string sockets_ = scratch_->Path("sockets-" + std::to_string(::getpid()));
  const std::string control_ = scratch_->Path("control");
};

ViewhostTesting::ServiceWorld* ViewhostTest::world_ = nullptr;
Testing::ScratchDir* ViewhostTest::scratch_ = nullptr;
ParvelTesting::TestCertificates ViewhostTest::certificates_;
bool ViewhostTest::made_ = false;
std::string ViewhostTest::users_;
std::string ViewhostTest::store_;
size_t ViewhostTest::tasks_ = 0;

TEST_F(ViewhostTest, OpenStaticViewOnTheLocalRoadAndOverTls) {
  ASSERT_TRUE(made_);
  ASSERT_GT(tasks_, 1u);
  auto service = Start();
  ASSERT_TRUE(service->Ready());
  ASSERT_GT(service->Port(), 0);

  std::unique_ptr<Binding::AccessPoint> local;
  ASSERT_EQ(ParvelTesting::ConnectLocal(kService, local).GetCode(), 0u);
  Snapshot snapshot{nullptr};  // replaced by the reply
  const Common::Error viaLocal = OpenStaticView(*local, u"Task", snapshot);
  ASSERT_EQ(viaLocal.GetCode(), 0u) << Text(viaLocal);
  ExpectTasks(snapshot);

  std::unique_ptr<Binding::AccessPoint> remote;
  const Common::Error connected = ConnectTls(service->Port(), kPassword, remote);
  ASSERT_EQ(connected.GetCode(), 0u) << Text(connected);
  Snapshot overTls;
  const Common::Error viaTls = OpenStaticView(*remote, u"Task", overTls);
  ASSERT_EQ(viaTls.GetCode(), 0u) << Text(viaTls);
  ExpectTasks(overTls);

  // A type that nothing has gives an empty snapshot, not a failure.
  Snapshot none{nullptr};
  EXPECT_EQ(OpenStaticView(*local, u"Nothing", none).GetCode(), 0u);
  EXPECT_TRUE(none.empty());

  uint32_t version = 0, second = 0;
  EXPECT_EQ(remote->GetComponentVersion(Viewhost::kComponent, &version, &second).GetCode(), 0u);
  EXPECT_EQ(version, 2u);
  EXPECT_EQ(Control(control_, "counts"), "m1=0 m2=3 m3=0 m4=0 m5=0 m6=0 m7=0 m8=0 m9=0");
}

TEST_F(ViewhostTest, BadFlagsAndAMissingStoreEndWithAnError) {
  ASSERT_TRUE(made_);
  struct Case {
    std::vector<std::string> flags;
    int status;
  };
  const Case cases[] = {
      {{"--interface-version", "3"}, 2},
      {{"--fail", "12=1"}, 2},
      {{"--listen", "127.0.0.1"}, 2},
      {{"--service", "0"}, 2},
      {{"--max-objects", "many"}, 2},
      {{"--unknown"}, 2},
      {{"--store", scratch_->Path("no-such.db")}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags[0]);
    auto service = Start(c.flags);
    EXPECT_FALSE(service->Ready());
    EXPECT_EQ(service->ExitStatus(), c.status);
  }
}

TEST_F(ViewhostTest, WrongPasswordIsRefused) {
  ASSERT_TRUE(made_);
  auto service = Start();
  ASSERT_TRUE(service->Ready());
  std::unique_ptr<Binding::AccessPoint> remote;
  const Common::Error refused = ConnectTls(service->Port(), "not-the-password", remote);
  EXPECT_EQ(refused.GetCode(), Parvel::kErrorLoginRefused);
  EXPECT_EQ(Text(refused).find("not-the-password"), std::string::npos);
  EXPECT_EQ(Control(control_, "counts"), "m1=0 m2=0 m3=0 m4=0 m5=0 m6=0 m7=0 m8=0 m9=0");
}

TEST_F(ViewhostTest, InterfaceVersionDecidesWhichMethodsAreOffered) {
  ASSERT_TRUE(made_);
  struct Case {
    const char* version;
    unsigned subscribe;  // what method 5 gets
  };
  for (const Case& c :
       {Case{"1", Viewhost::kErrorRefusedByVersion}, Case{"2", Viewhost::kErrorNotSupportedYet}}) {
    SCOPED_TRACE(c.version);
    auto service = Start({"--interface-version", c.version});
    ASSERT_TRUE(service->Ready());
    std::unique_ptr<Binding::AccessPoint> local;
    ASSERT_EQ(ParvelTesting::ConnectLocal(kService, local).GetCode(), 0u);
    uint32_t version = 0, second = 0;
    EXPECT_EQ(local->GetComponentVersion(Viewhost::kComponent, &version, &second).GetCode(), 0u);
    EXPECT_EQ(std::to_string(version), c.version);
    const Common::Error subscribed = Subscribe(*local);
    EXPECT_EQ(subscribed.GetCode(), c.subscribe) << Text(subscribed);
    EXPECT_NE(Text(subscribed).find("Subscribe"), std::string::npos) << Text(subscribed);
    Snapshot snapshot;
    EXPECT_EQ(OpenStaticView(*local, u"Task", snapshot).GetCode(), 0u);
    EXPECT_EQ(snapshot.size(), tasks_);
    // Closing is idempotent at both versions.
    EXPECT_EQ(CloseView(*local, 7).GetCode(), 0u);
    EXPECT_EQ(CloseView(*local, 7).GetCode(), 0u);
  }
}

TEST_F(ViewhostTest, ControlInjectsFailuresAndTheSnapshotIsBounded) {
  ASSERT_TRUE(made_);
  auto service = Start({"--max-objects", std::to_string(tasks_ - 1)});
  ASSERT_TRUE(service->Ready());
  std::unique_ptr<Binding::AccessPoint> local;
  ASSERT_EQ(ParvelTesting::ConnectLocal(kService, local).GetCode(), 0u);

  Snapshot kept{nullptr};
  const Common::Error tooLarge = OpenStaticView(*local, u"Task", kept);
  EXPECT_EQ(tooLarge.GetCode(), Viewhost::kErrorSnapshotTooLarge) << Text(tooLarge);
  EXPECT_EQ(kept.size(), 1u);  // a failed call leaves the caller's vector alone
  Snapshot fits;
  EXPECT_EQ(OpenStaticView(*local, u"Note", fits).GetCode(), 0u);

  ASSERT_EQ(Control(control_, "fail 2 0x7E0042"), "ok");
  EXPECT_EQ(OpenStaticView(*local, u"Note", fits).GetCode(), 0x7E0042u);
  ASSERT_EQ(Control(control_, "fail 2 0"), "ok");
  EXPECT_EQ(OpenStaticView(*local, u"Note", fits).GetCode(), 0u);
  EXPECT_EQ(Control(control_, "fail 12 1"), "error");
  EXPECT_EQ(Control(control_, "counts"), "m1=0 m2=4 m3=0 m4=0 m5=0 m6=0 m7=0 m8=0 m9=0");
}

TEST_F(ViewhostTest, RequestsThatCannotBeServedFailClearly) {
  ASSERT_TRUE(made_);
  auto service = Start();
  ASSERT_TRUE(service->Ready());
  std::unique_ptr<Binding::AccessPoint> local;
  ASSERT_EQ(ParvelTesting::ConnectLocal(kService, local).GetCode(), 0u);
  struct Case {
    const char* name;
    uint32_t method;
    std::string packet;
    unsigned expected;
  };
  const Case cases[] = {
      {"not XML", 2, "garbage", Viewhost::kErrorBadRequest},
      {"another method's element", 2,
       "\xEF\xBB\xBF<XML_SERIALIZER><request_ViewManager_CloseView></request_ViewManager_CloseView>"
       "</XML_SERIALIZER>",
       Viewhost::kErrorBadRequest},
      {"no method 10", 10, "", Viewhost::kErrorUnknownMethod},
      {"an empty request", 1, "", Viewhost::kErrorBadRequest},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto body = ParvelTesting::MakeCall(c.method, c.packet);
    Binding::PendingCall* call = nullptr;
    ASSERT_EQ(Parvel::ExecuteCall(*local, body, &call).GetCode(), 0u);
    std::unique_ptr<Binding::PendingCall> owned(call);
    EXPECT_EQ(owned->Wait(0).GetCode(), c.expected);
  }
  // A query without a pattern is the store's own error.
  const Binding::CallDescriptor descriptor(Viewhost::kComponent, 2, "ViewManager", "OpenStaticView",
                                           2, 1);
  Snapshot snapshot;
  std::unique_ptr<Binding::Request> request =
      std::make_unique<Binding::Detail::RequestImpl<void(const Dml::ViewSpec&, Snapshot&)>>(
          descriptor, std::array<std::string, 2>{"specification", "snapshot"}, Dml::ViewSpec{},
          snapshot);
  EXPECT_EQ(Binding::ExecuteRequest(*local, request).GetCode(), Storrow::ERROR_NO_PATTERN);
}

TEST_F(ViewhostTest, ReplyLargerThanTheByteCapFails) {
  ASSERT_TRUE(made_);
  auto service = Start({"--max-bytes", "600"});
  ASSERT_TRUE(service->Ready());
  std::unique_ptr<Binding::AccessPoint> local;
  ASSERT_EQ(ParvelTesting::ConnectLocal(kService, local).GetCode(), 0u);
  Snapshot snapshot;
  const Common::Error tooLarge = OpenStaticView(*local, u"Task", snapshot);
  EXPECT_EQ(tooLarge.GetCode(), Viewhost::kErrorSnapshotTooLarge);
  EXPECT_NE(Text(tooLarge).find("600 bytes"), std::string::npos) << Text(tooLarge);
  EXPECT_TRUE(snapshot.empty());
  // The connection stays usable.
  EXPECT_EQ(OpenStaticView(*local, u"Nothing", snapshot).GetCode(), 0u);
}

TEST_F(ViewhostTest, SigtermStopsTheServiceAndRemovesItsSockets) {
  ASSERT_TRUE(made_);
  auto service = Start();
  ASSERT_TRUE(service->Ready());
  const std::string socket = sockets_ + "/service-" + std::to_string(kService);
  struct stat status {};
  ASSERT_EQ(::stat(socket.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(control_.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  service->Terminate();
  EXPECT_EQ(service->ExitStatus(), 0);
  EXPECT_NE(::stat(socket.c_str(), &status), 0);
  EXPECT_NE(::stat(control_.c_str(), &status), 0);
}

TEST_F(ViewhostTest, ServiceKilledMidCallFailsTheCall) {
  ASSERT_TRUE(made_);
  auto service = Start({"--delay-ms", "20000"});
  ASSERT_TRUE(service->Ready());
  std::unique_ptr<Binding::AccessPoint> local;
  ASSERT_EQ(ParvelTesting::ConnectLocal(kService, local).GetCode(), 0u);
  auto call = std::async(std::launch::async, [&] {
    Snapshot snapshot;
    return OpenStaticView(*local, u"Task", snapshot);
  });
  // Killed once the call has reached the service (bounded wait for the count).
  for (int i = 0; i < 200 && Control(control_, "counts").find("m2=1") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const auto start = std::chrono::steady_clock::now();
  service->Kill();
  ASSERT_EQ(call.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(call.get().GetCode(), Parvel::kErrorConnectionLost);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

}  // namespace

// A note that the tests add, change and remove.
constexpr char kNewNote[] =
    ".Composite()\n"
    "  .Property('ID').Guid(0A1B2C3D-4E5F-4061-8172-8394A5B6C7D8).Trait('PrimaryKey').Nil().End()"
    ".End()\n"
    "  .Property('Text').String('%s').End()\n"
    "  .Trait('Is').String('Note').End()\n"
    ".End()\n";

TEST_F(ViewhostTest, DynamicViewSeesChangesOfAnotherProcessInOrder) {
  ASSERT_TRUE(made_);
  const std::string store = scratch_->Path("dynamic.db");
  EndToEnd::MakeStore(store, {EndToEnd::DemoObject("note-meeting.txt")});
  auto service = Start({}, store);
  ASSERT_TRUE(service->Ready());
  std::unique_ptr<Binding::AccessPoint> local;
  ASSERT_EQ(ParvelTesting::ConnectLocal(kService, local).GetCode(), 0u);

  uint32_t first = 0, second = 0;
  Snapshot snapshot;
  const Common::Error opened = OpenDynamicView(*local, u"Note", first, snapshot);
  ASSERT_EQ(opened.GetCode(), 0u) << Text(opened);
  EXPECT_NE(first, 0u);
  EXPECT_EQ(snapshot.size(), 1u);
  Snapshot tasks;
  ASSERT_EQ(OpenDynamicView(*local, u"Task", second, tasks).GetCode(), 0u);
  EXPECT_NE(second, first);
  EXPECT_TRUE(tasks.empty());

  // Nothing changed: the long poll ends with nothing.
  Updates none{Dml::ViewManagement::ViewUpdate{}};
  const auto before = std::chrono::steady_clock::now();
  ASSERT_EQ(AcquireUpdates(*local, first, none).GetCode(), 0u);
  EXPECT_TRUE(none.empty());
  EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(1500));

  char text[512];
  std::snprintf(text, sizeof text, kNewNote, "first");
  const std::string file = scratch_->Write("new-note.txt", text);
  StoreCommand({"put", store, file});
  std::snprintf(text, sizeof text, kNewNote, "second");
  scratch_->Write("new-note.txt", text);
  StoreCommand({"replace", store, file});
  StoreCommand({"delete", store, file});

  const Updates updates = PullUpdates(*local, first, 3);
  ASSERT_EQ(updates.size(), 3u);
  const uint32_t expected[] = {0, 1, 2};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(updates[i].Type, expected[i]) << i;
    EXPECT_NE(updates[i].Key, nullptr) << i;
  }
  EXPECT_NE(updates[1].PackedUpdate, nullptr);

  // The other view saw none of it; closing is idempotent; a closed id is unknown and not reused.
  Updates other;
  ASSERT_EQ(AcquireUpdates(*local, second, other).GetCode(), 0u);
  EXPECT_TRUE(other.empty());
  EXPECT_EQ(CloseView(*local, first).GetCode(), 0u);
  EXPECT_EQ(CloseView(*local, first).GetCode(), 0u);
  const Common::Error unknown = AcquireUpdates(*local, first, other);
  EXPECT_EQ(unknown.GetCode(), Viewhost::kErrorUnknownView) << Text(unknown);
  EXPECT_NE(Text(unknown).find(std::to_string(first)), std::string::npos) << Text(unknown);
  uint32_t third = 0;
  ASSERT_EQ(OpenDynamicView(*local, u"Note", third, snapshot).GetCode(), 0u);
  EXPECT_NE(third, first);
  EXPECT_NE(third, second);

  // Views belong to their connection.
  std::unique_ptr<Binding::AccessPoint> another;
  ASSERT_EQ(ParvelTesting::ConnectLocal(kService, another).GetCode(), 0u);
  EXPECT_EQ(AcquireUpdates(*another, second, other).GetCode(), Viewhost::kErrorUnknownView);
}

TEST_F(ViewhostTest, CloseViewEndsALongPoll) {
  ASSERT_TRUE(made_);
  const std::string store = scratch_->Path("closing.db");
  EndToEnd::MakeStore(store, {EndToEnd::DemoObject("note-meeting.txt")});
  auto service = Start({}, store);
  ASSERT_TRUE(service->Ready());
  std::unique_ptr<Binding::AccessPoint> local;
  ASSERT_EQ(ParvelTesting::ConnectLocal(kService, local).GetCode(), 0u);
  uint32_t view = 0;
  Snapshot snapshot;
  ASSERT_EQ(OpenDynamicView(*local, u"Note", view, snapshot).GetCode(), 0u);

  const auto before = std::chrono::steady_clock::now();
  auto parked = std::async(std::launch::async, [&] {
    Updates updates;
    return AcquireUpdates(*local, view, updates).GetCode();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(CloseView(*local, view).GetCode(), 0u);
  ASSERT_EQ(parked.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(parked.get(), Viewhost::kErrorUnknownView);
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(1500));
}

TEST_F(ViewhostTest, UpdatesBeyondTheBoundFailTheView) {
  ASSERT_TRUE(made_);
  const std::string store = scratch_->Path("bounded.db");
  EndToEnd::MakeStore(store, {EndToEnd::DemoObject("note-meeting.txt")});
  auto service = Start({"--max-bytes", "600"}, store);
  ASSERT_TRUE(service->Ready());
  std::unique_ptr<Binding::AccessPoint> local;
  ASSERT_EQ(ParvelTesting::ConnectLocal(kService, local).GetCode(), 0u);
  uint32_t view = 0;
  Snapshot snapshot;
  const Common::Error opened = OpenDynamicView(*local, u"Task", view, snapshot);
  ASSERT_EQ(opened.GetCode(), 0u) << Text(opened);
  StoreCommand({"put", store, EndToEnd::DemoObject("task-backup-check.txt"),
                EndToEnd::DemoObject("task-quarterly-report.txt"),
                EndToEnd::DemoObject("task-renew-certificates.txt")});
  Updates updates;
  const Common::Error overflow = AcquireUpdates(*local, view, updates);
  EXPECT_EQ(overflow.GetCode(), Viewhost::kErrorViewOverflow) << Text(overflow);
  EXPECT_TRUE(updates.empty());
  EXPECT_EQ(AcquireUpdates(*local, view, updates).GetCode(), Viewhost::kErrorUnknownView);

  // A connection that drops with a view open leaves the service serving.
  ASSERT_EQ(OpenDynamicView(*local, u"Note", view, snapshot).GetCode(), 0u);
  local.reset();
  std::unique_ptr<Binding::AccessPoint> again;
  ASSERT_EQ(ParvelTesting::ConnectLocal(kService, again).GetCode(), 0u);
  EXPECT_EQ(AcquireUpdates(*again, view, updates).GetCode(), Viewhost::kErrorUnknownView);
  EXPECT_EQ(OpenDynamicView(*again, u"Note", view, snapshot).GetCode(), 0u);
}
