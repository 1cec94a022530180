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
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/common/error_text.h"
#include "core/common/plain_mutex.h"
#include "core/common/testing/scratch_dir.h"
#include "core/common/utf.h"
#include "enterprise/common/dml/client/channel.h"
#include "enterprise/common/dml/client/subscription_dispatcher.h"
#include "enterprise/common/dml/readers.h"
#include "enterprise/common/dml/type_query.h"
#include "enterprise/common/ipc/component_registry.h"
#include "enterprise/common/ipc/request_impl.h"
#include "enterprise/common/por/in_memory_unit_factory.h"
#include "enterprise/common/por/utils.h"
#include "platform/parvel/ipc_client_api.h"
#include "platform/parvel/ipc_error.h"
#include "platform/parvel/request_codec.h"
#include "platform/parvel/server/user_file.h"
#include "platform/parvel/settings.h"
#include "platform/parvel/testing/transport_test_support.h"
#include "platform/storrow/store_errors.h"
#include "platform/viewhost/testing/service_process.h"
#include "platform/viewhost/testing/service_test.h"
#include "platform/viewhost/testing/test_objects.h"
#include "platform/viewhost/testing/view_requests.h"
#include "platform/viewhost/view_service.h"
#include "platform/wardel/security_api.h"
#include "tests/demo_store.h"
#include "tests/run_tool.h"
#include "xidl/dml_view_common.h"
#include "xidl/view_management.h"
#include "xidl/view_management_serialization.h"

namespace {

using ViewhostTesting::Control;
using ViewhostTesting::Factory;
using ViewhostTesting::kPassword;
using ViewhostTesting::kService;
using ViewhostTesting::kUser;
using ViewhostTesting::ServiceProcess;
using UnitPointer = std::shared_ptr<const Por::View::Unit>;
using Snapshot = std::vector<UnitPointer>;
using Updates = std::vector<Dml::ViewManagement::ViewUpdate>;

// Drives the real service program from outside: a test starts it as a child process over a store
// file, waits until it reports ready, and then calls it over a local socket or TLS with either the
// request helpers or a ViewManager_Proxy. Changes come from other code writing to the store,
// mostly the store command, and reach the client through long polls on a view or a subscriber. The
// suite makes one world of certificates, users and a demo store and copies its pieces into
// statics, so a test checks made_ before it relies on them. A control socket reports how often
// each method was called, injects failures and drops connections, which lets tests wait for a call
// to arrive instead of guessing. The later part adds channel helpers and finally runs the client's
// own dispatcher against the service.
class ViewhostTest : public ViewhostTesting::ServiceTest {
 public:
  // Public because LargeTask, a free function, writes into the same directory. The pointer behind
  // it is set only between suite setup and teardown, so a call outside a running test would
  // dereference null.
  static Testing::ScratchDir& Scratch() { return *scratch_; }

 protected:
  // MakeWorld has to run first, since world_ is read by the lines after it. The values are taken
  // once for the suite, so a test that changes the demo store would change what later tests see;
  // tests that write use stores of their own.
  static void SetUpTestSuite() {
    MakeWorld("viewhost_test");
    scratch_ = &world_->Scratch();
    certificates_ = world_->Certificates();
    made_ = world_->Made();
    users_ = world_->Users();
    store_ = world_->Store();
    tasks_ = world_->Tasks();
  }
  // The directory is reached through the world, so once the base class has torn that down scratch_
  // would dangle; it is cleared for that reason.
  static void TearDownTestSuite() {
    ServiceTest::TearDownTestSuite();
    scratch_ = nullptr;
  }

  // The password is a parameter so that a test can also log in with a wrong one; the result
  // carries the refusal and the access point comes back through `point`.
  static Common::Error ConnectTls(int port, const std::string& password,
                                  std::unique_ptr<Binding::AccessPoint>& point) {
    return world_->ConnectTls(port, password, point);
  }

  // OpenStaticView of every object of `type`, built as the client builds it.
  static Common::Error OpenStaticView(Binding::AccessPoint& point, const std::u16string& type,
                                      Snapshot& snapshot) {
    // The request writes its reply into `snapshot`, so the caller's vector has to outlive the
    // request. Here both the request and its execution end before the function returns.
    std::unique_ptr<Binding::Request> request = ViewhostTesting::StaticViewRequest(type, snapshot);
    return Binding::ExecuteRequest(point, request);
  }

  // On success both outputs are filled: `viewId` is what later pulls and the close must name, and
  // `snapshot` is the state that the later updates build on.
  static Common::Error OpenDynamicView(Binding::AccessPoint& point, const std::u16string& type,
                                       uint32_t& viewId, Snapshot& snapshot) {
    std::unique_ptr<Binding::Request> request =
        ViewhostTesting::DynamicViewRequest(type, viewId, snapshot);
    return Binding::ExecuteRequest(point, request);
  }

  // Blocks while the service parks the pull. A pull that finds no change within the long-poll time
  // succeeds with an empty `updates`, so code 0 alone does not mean that something changed.
  static Common::Error AcquireUpdates(Binding::AccessPoint& point, uint32_t viewId,
                                      Updates& updates) {
    std::unique_ptr<Binding::Request> request =
        ViewhostTesting::AcquireUpdatesRequest(viewId, updates);
    return Binding::ExecuteRequest(point, request);
  }

  // Pulls until `count` updates have come, at most 10 pulls.
  static Updates PullUpdates(Binding::AccessPoint& point, uint32_t viewId, size_t count) {
    Updates all;
    // One pull may bring only part of the changes, so they are gathered over several: with a count
    // of 3, pulls of 1 and then 2 end the loop after the second. The result can be shorter than
    // `count` when the pulls run out, or longer when the last one brings more, so callers assert
    // the size themselves.
    for (int i = 0; i < 10 && all.size() < count; ++i) {
      Updates some;
      const Common::Error pulled = AcquireUpdates(point, viewId, some);
      EXPECT_EQ(pulled.GetCode(), 0u) << Text(pulled);
      // A failed view would fail again on the next pull, so one recorded failure is enough and
      // what came before it is returned.
      if (pulled.GetCode() != 0) break;
      all.insert(all.end(), some.begin(), some.end());
    }
    return all;
  }

  // Runs the store tool as a separate process, so the service has to notice a change made outside
  // itself. The ASSERT leaves only this function: after a failed command the calling test carries
  // on with the failure recorded.
  static void StoreCommand(const std::vector<std::string>& words) {
    const EndToEnd::RunResult r =
        EndToEnd::RunProgram(EndToEnd::BinaryPath("storrow-store"), words);
    ASSERT_EQ(r.status, 0) << r.errors;
  }

  // Succeeds for a view that is already closed too, so a caller need not track whether an earlier
  // close got through.
  static Common::Error CloseView(Binding::AccessPoint& point, uint32_t viewId) {
    std::unique_ptr<Binding::Request> request = ViewhostTesting::CloseViewRequest(viewId);
    return Binding::ExecuteRequest(point, request);
  }

  // Until the service has counted `count` ("m2=1": one OpenStaticView), at most 2 s.
  void WaitForCount(const std::string& count) const {
    // Matches a substring, so "m7=1" would also be found in "m7=12"; callers therefore wait only
    // for the first call of a method. Running out of the 200 rounds is silent, and the checks that
    // follow in the test have to show it.
    for (int i = 0; i < 200 && Control(control_, "counts").find(count) == std::string::npos; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // A local access point the client's shared owners can hold; null when it cannot connect.
  static std::shared_ptr<Binding::AccessPoint> ConnectShared() {
    // The proxies and the dispatcher take a shared pointer while the connect helper gives a unique
    // one, so ownership is moved across. A failure is recorded here and the caller gets an empty
    // pointer.
    std::unique_ptr<Binding::AccessPoint> point;
    const Common::Error connected = ParvelTesting::ConnectLocal(kService, point);
    EXPECT_EQ(connected.GetCode(), 0u) << Text(connected);
    return std::shared_ptr<Binding::AccessPoint>(std::move(point));
  }

  // Every unit of the snapshot is a task, and there are as many as the store holds.
  static void ExpectTasks(const Snapshot& snapshot) {
    // Checked before the units so that a snapshot with a stale or missing entry is caught by its
    // size. As an ASSERT it ends only this function, not the calling test.
    ASSERT_EQ(snapshot.size(), tasks_);
    for (const UnitPointer& unit : snapshot) {
      ASSERT_NE(unit, nullptr);
      bool several = false;
      EXPECT_EQ(Dml::ObjectTypeName(*unit, several), std::u16string(u"Task"));
    }
  }

  // Error texts are UTF-16; converting them lets the checks search them with plain strings and
  // print them on failure.
  static std::string Text(const Common::Error& error) {
    return Common::Utf16ToUtf8(Common::GetErrorText(error));
  }

  // Points into the world's directory and owns nothing.
  static Testing::ScratchDir* scratch_;
  static ParvelTesting::TestCertificates certificates_;
  // Whether the world could be made. Tests assert it first, because the paths and the task count
  // below mean nothing otherwise.
  static bool made_;
  // The file handed to --users, against which TLS logins are checked.
  static std::string users_;
  static std::string store_;
  // How many tasks the demo store holds. It is the expected size of a full task snapshot, and one
  // less than it serves as a bound that such a snapshot just exceeds.
  static size_t tasks_;
};

Testing::ScratchDir* ViewhostTest::scratch_ = nullptr;
ParvelTesting::TestCertificates ViewhostTest::certificates_;
bool ViewhostTest::made_ = false;
std::string ViewhostTest::users_;
std::string ViewhostTest::store_;
size_t ViewhostTest::tasks_ = 0;

TEST_F(ViewhostTest, OpenStaticViewOnTheLocalRoadAndOverTls) {
  ASSERT_TRUE(made_);
  // More than one task is needed, so that a reply carrying a single unit could not pass for the
  // whole snapshot.
  ASSERT_GT(tasks_, 1u);
  auto service = Start();
  ASSERT_TRUE(service->Ready());
  ASSERT_GT(service->Port(), 0);

  std::unique_ptr<Binding::AccessPoint> local;
  ASSERT_EQ(ParvelTesting::ConnectLocal(kService, local).GetCode(), 0u);
  // The null entry shows that the reply replaces the vector rather than adding to it: appended
  // results would give tasks_ + 1 units and fail the size check.
  Snapshot snapshot{nullptr};  // replaced by the reply
  const Common::Error viaLocal = OpenStaticView(*local, u"Task", snapshot);
  ASSERT_EQ(viaLocal.GetCode(), 0u) << Text(viaLocal);
  ExpectTasks(snapshot);

  std::unique_ptr<Binding::AccessPoint> remote;
  const Common::Error connected = ConnectTls(service->Port(), kPassword, remote);
  ASSERT_EQ(connected.GetCode(), 0u) << Text(connected);
  Snapshot overTls;
  // The same request on the other road must give the same tasks, since both connections reach one
  // service over one store.
  const Common::Error viaTls = OpenStaticView(*remote, u"Task", overTls);
  ASSERT_EQ(viaTls.GetCode(), 0u) << Text(viaTls);
  ExpectTasks(overTls);

  // A type that nothing has gives an empty snapshot, not a failure.
  Snapshot none{nullptr};
  EXPECT_EQ(OpenStaticView(*local, u"Nothing", none).GetCode(), 0u);
  // The vector began with one null entry, so being empty proves that the empty reply was written
  // into it.
  EXPECT_TRUE(none.empty());

  uint32_t version = 0, second = 0;
  // Asks for the component's version on the TLS connection. This is not one of the nine counted
  // methods, which is why it leaves no trace in the counts below.
  EXPECT_EQ(remote->GetComponentVersion(Viewhost::kComponent, &version, &second).GetCode(), 0u);
  EXPECT_EQ(version, 2u);
  // The three calls of method 2 are the tasks locally, the tasks over TLS and the type that
  // nothing has; both roads feed the same counters.
  EXPECT_EQ(Control(control_, "counts"), "m1=0 m2=3 m3=0 m4=0 m5=0 m6=0 m7=0 m8=0 m9=0");
}

TEST_F(ViewhostTest, BadFlagsAndAMissingStoreEndWithAnError) {
  ASSERT_TRUE(made_);
  struct Case {
    std::vector<std::string> flags;
    int status;
  };
  // Status 2 means that the command line was refused, and status 1 that the flags were understood
  // but the service could not start, as with a store that does not exist. The refused values lie
  // just outside what is accepted: interface 3 where 1 and 2 exist, method 12 where there are
  // nine, an address without a port, a word for a number, and zero for a bound.
  const Case cases[] = {
      {{"--interface-version", "3"}, 2},
      {{"--fail", "12=1"}, 2},
      {{"--listen", "127.0.0.1"}, 2},
      {{"--service", "0"}, 2},
      {{"--max-objects", "many"}, 2},
      {{"--max-views", "0"}, 2},
      {{"--max-updates", "0"}, 2},
      {{"--long-poll-ms", "0"}, 2},
      {{"--unknown"}, 2},
      {{"--store", scratch_->Path("no-such.db")}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags[0]);
    auto service = Start(c.flags);
    // A service that refused its flags has to end without ever reporting ready; only then does its
    // exit status tell which kind of failure it was.
    EXPECT_FALSE(service->Ready());
    EXPECT_EQ(service->ExitStatus(), c.status);
  }
}

TEST_F(ViewhostTest, FlagsThatCannotWorkSayWhatIsWrong) {
  ASSERT_TRUE(made_);
  // The part of the command line that is right in each case, so that a refusal can only come from
  // the words added to it.
  const std::vector<std::string> base = {"--store", store_,         "--service",
                                         "46",      "--socket-dir", sockets_};
  const std::vector<std::string> cert = {"--cert", certificates_.serverCert};
  const std::vector<std::string> key = {"--key", certificates_.serverKey};
  const std::vector<std::string> users = {"--users", users_};
  // Appends the given groups to a copy, leaving `base` unchanged for the next case. Leaving a
  // group out is how a case builds a missing flag.
  const auto with = [&](std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> words = base;
    for (const auto& part : parts) words.insert(words.end(), part.begin(), part.end());
    return words;
  };
  struct Case {
    const char* name;
    std::vector<std::string> words;
    std::string shown;  // on standard error
  };
  // The expected texts are fragments that name the flag or value at fault. The certificate case
  // omits both files, and its message must list both flags. In '::1:0' the last colon separates
  // the port, so the message speaks of the address '::1'.
  const Case cases[] = {
      {"no port", with({{"--listen", "127.0.0.1"}, cert, key, users}),
       "The value of --listen, '127.0.0.1', is not an address and a port"},
      {"no users", with({{"--listen", "localhost:0"}, cert, key}),
       "With --listen the service also needs --users <file>:"},
      {"no certificate", with({{"--listen", "localhost:0"}, users}),
       "also needs --cert <file>, --key <file>:"},
      {"no IPv4 address", with({{"--listen", "::1:0"}, cert, key, users}),
       "cannot listen on '::1': it is neither an IPv4 address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Run to its end with its output captured rather than started as a service, because what
    // counts here is the text on standard error.
    const EndToEnd::RunResult r = EndToEnd::RunProgram(EndToEnd::BinaryPath("viewhost"), c.words);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.errors.find(c.shown), std::string::npos) << r.errors;
    // A refused command line is followed by the usage, on standard error as well, so that standard
    // output stays free for --help.
    EXPECT_NE(r.errors.find("Usage: viewhost"), std::string::npos) << r.errors;
  }
  const EndToEnd::RunResult help =
      EndToEnd::RunProgram(EndToEnd::BinaryPath("viewhost"), {"--help"});
  EXPECT_EQ(help.status, 0);
  // Searching backwards from position 0 can match only at the start, so this asks whether the help
  // begins with the usage line.
  EXPECT_EQ(help.output.rfind("Usage: viewhost --store", 0), 0u) << help.output;
  // Asking for help is no mistake: status 0, the text on standard output and nothing on standard
  // error.
  EXPECT_EQ(help.errors, "");

  // A name that has an IPv4 address is listened on at that address.
  auto service =
      std::make_unique<ServiceProcess>(with({{"--listen", "localhost:0"}, cert, key, users}));
  ASSERT_TRUE(service->Ready());
  std::unique_ptr<Binding::AccessPoint> remote;
  // Port 0 lets the system pick a free port, so the client has to ask the service which one it
  // got.
  const Common::Error connected = ConnectTls(service->Port(), kPassword, remote);
  EXPECT_EQ(connected.GetCode(), 0u) << Text(connected);
}

// The program that ships has no flag that makes it fail, wait, answer a control socket or end
// with its parent, and its usage names none; its tests' build, which every other test here
// starts, has them all.
TEST_F(ViewhostTest, TheProgramThatShipsHasNoTestFlags) {
  ASSERT_TRUE(made_);
  const std::vector<std::string> base = {"--store", store_,         "--service",
                                         "46",      "--socket-dir", sockets_};
  // The first word of each group is the flag itself; the checks below look for it in the refusal
  // and in the help.
  const std::vector<std::vector<std::string>> flags = {
      {"--control", control_}, {"--fail", "2=1"}, {"--delay-ms", "10"}, {"--exit-with-parent"}};
  for (const std::vector<std::string>& flag : flags) {
    SCOPED_TRACE(flag[0]);
    std::vector<std::string> words = base;
    words.insert(words.end(), flag.begin(), flag.end());
    // This run has ended before the test build starts with the same store and socket directory, so
    // the two do not compete for the service's socket.
    const EndToEnd::RunResult shipped =
        EndToEnd::RunProgram(EndToEnd::BinaryPath("viewhost"), words);
    EXPECT_EQ(shipped.status, 2);
    EXPECT_NE(shipped.errors.find("The argument '" + flag[0] + "' is not understood."),
              std::string::npos)
        << shipped.errors;
    // The control half of the comparison: the same words must work here, which shows that the
    // shipped program refused the flag and not something else on the line. The process goes away
    // at the end of each round, freeing the socket for the next.
    auto testBuild = std::make_unique<ServiceProcess>(words);
    EXPECT_TRUE(testBuild->Ready());
  }
  const EndToEnd::RunResult help =
      EndToEnd::RunProgram(EndToEnd::BinaryPath("viewhost"), {"--help"});
  EXPECT_EQ(help.status, 0);
  // A flag that is refused should not be advertised either, so none of the names may occur in the
  // shipped program's help.
  for (const std::vector<std::string>& flag : flags) {
    EXPECT_EQ(help.output.find(flag[0]), std::string::npos) << help.output;
  }
}

TEST_F(ViewhostTest, WithoutASocketDirectoryTheServiceServesWhereTheToolLooks) {
  ASSERT_TRUE(made_);
  const std::string ipc = sockets_ + "/ipc";
  const std::string runtime = sockets_ + "/runtime";
  ASSERT_EQ(::mkdir(ipc.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(runtime.c_str(), 0700), 0);
  const char* oldRuntime = std::getenv("XDG_RUNTIME_DIR");
  // The value is copied because a later setenv may invalidate the string that getenv returned. The
  // pointer itself serves afterwards only to tell whether the variable was set at all.
  const std::string savedRuntime = oldRuntime ? oldRuntime : "";
  struct Case {
    const char* name;
    const char* ipcDir;    // TARNWICK_IPC_DIR, unset when null
    std::string expected;  // where the socket goes
  };
  // In the first case both variables are set and the specific one has to win. In the second only
  // the runtime directory is left, and the socket belongs in a 'tarnwick' directory below it,
  // which the test does not create.
  const Case cases[] = {
      {"the setting", ipc.c_str(), ipc},
      {"the runtime directory", nullptr, runtime + "/tarnwick"},
  };
  // Set for both cases, so that the first one also proves the precedence and not merely that its
  // own variable is read.
  setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.ipcDir) {
      // Changed in the test's own process, because both sides depend on it: the child inherits the
      // environment, and the client call below looks the directory up here.
      setenv(Parvel::kSocketDirVariable, c.ipcDir, 1);
    } else {
      unsetenv(Parvel::kSocketDirVariable);
    }
    // Constructed directly, with no --socket-dir among the words, since the default location is
    // what is being tested.
    auto service = std::make_unique<ServiceProcess>(std::vector<std::string>{
        "--store", store_, "--service", std::to_string(kService), "--control", control_});
    ASSERT_TRUE(service->Ready());
    struct stat status {};
    EXPECT_EQ(::stat((c.expected + "/service-" + std::to_string(kService)).c_str(), &status), 0);
    // The tool finds it there without being told.
    std::unique_ptr<Binding::AccessPoint> local;
    EXPECT_EQ(ParvelTesting::ConnectLocal(kService, local).GetCode(), 0u);
  }
  // The environment belongs to the whole test process, so the old state is put back, including the
  // state of not being set, which differs from being empty.
  if (oldRuntime) {
    setenv("XDG_RUNTIME_DIR", savedRuntime.c_str(), 1);
  } else {
    unsetenv("XDG_RUNTIME_DIR");
  }
}

TEST_F(ViewhostTest, WrongPasswordIsRefused) {
  ASSERT_TRUE(made_);
  auto service = Start();
  ASSERT_TRUE(service->Ready());
  std::unique_ptr<Binding::AccessPoint> remote;
  const Common::Error refused = ConnectTls(service->Port(), "not-the-password", remote);
  EXPECT_EQ(refused.GetCode(), Parvel::kErrorLoginRefused);
  // The refusal must not repeat the password, because error texts end up in logs and on screens.
  EXPECT_EQ(Text(refused).find("not-the-password"), std::string::npos);
  // A refused login gets no further than the login: none of the nine methods was reached.
  EXPECT_EQ(Control(control_, "counts"), "m1=0 m2=0 m3=0 m4=0 m5=0 m6=0 m7=0 m8=0 m9=0");
}

TEST_F(ViewhostTest, EveryMethodAtBothInterfaceVersions) {
  ASSERT_TRUE(made_);
  using namespace Dml::ViewManagement;
  for (const uint32_t version : {1u, 2u}) {
    SCOPED_TRACE(version);
    // Two of the methods are long polls with nothing to report here, so the poll time is cut to
    // 200 ms to keep the run short.
    auto service = Start({"--interface-version", std::to_string(version), "--long-poll-ms", "200"});
    ASSERT_TRUE(service->Ready());
    std::shared_ptr<Binding::AccessPoint> local = ConnectShared();
    ASSERT_NE(local, nullptr);
    uint32_t offered = 0, second = 0;
    // The offered version is what a client can go by before it picks a method, so it has to agree
    // with the flag.
    EXPECT_EQ(local->GetComponentVersion(Viewhost::kComponent, &offered, &second).GetCode(), 0u);
    EXPECT_EQ(offered, version);

    ViewManager_Proxy proxy(local);
    const Dml::ViewSpec notes = Dml::MakeTypeQuery(u"Note", Factory());
    // These outputs carry state from one case to the next: the view opened by method 1 is pulled
    // by 3 and closed by 4, the subscriber from 5 is used by 6, 7 and 9, and the topic from 6 is
    // removed by 8.
    uint32_t view = 0;
    Snapshot snapshot;
    Updates updates;
    Subscription subscription;
    Topic topic;
    SubscriptionContent content;
    struct Case {
      uint32_t method;
      std::function<Common::Error()> call;
    };
    // The order is part of the test, since later calls need the ids of earlier ones. The lambdas
    // capture by reference, so they read those ids when they run and not when the table is built.
    const Case cases[] = {
        {1, [&] { return proxy.OpenDynamicView(notes, view, snapshot); }},
        {2, [&] { return proxy.OpenStaticView(notes, snapshot); }},
        {3, [&] { return proxy.AcquireUpdates(view, updates); }},
        {4, [&] { return proxy.CloseView(view); }},
        {5, [&] { return proxy.Subscribe(SubscriptionSpec{}, subscription); }},
        {6,
         [&] {
           TopicSpec spec;
           spec.Subscription = subscription.ID;
           spec.Interest = notes;
           return proxy.AddInterest(spec, topic);
         }},
        {7, [&] { return proxy.ReadSubscription(subscription.ID, content); }},
        {8, [&] { return proxy.RemoveInterest(topic.ID); }},
        {9, [&] { return proxy.Unsubscribe(subscription.ID); }},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(Viewhost::MethodName(c.method));
      const Common::Error result = c.call();
      // Interface version 1 has the four view methods; those from 5 on, about subscriptions, exist
      // from version 2. The refusal is an ordinary error that names the method, and the connection
      // goes on serving the next case.
      if (version == 1 && c.method >= 5) {
        EXPECT_EQ(result.GetCode(), Viewhost::kErrorRefusedByVersion);
        EXPECT_NE(Text(result).find(Viewhost::MethodName(c.method)), std::string::npos)
            << Text(result);
      } else {
        EXPECT_EQ(result.GetCode(), 0u) << Text(result);
      }
    }
    // Method 2 wrote this last, so it is the static view of the notes, which exists at both
    // versions.
    EXPECT_FALSE(snapshot.empty());
    if (version == 2) {
      EXPECT_NE(subscription.ID, 0u);
      EXPECT_EQ(topic.ID.Subscriber, subscription.ID);
      EXPECT_NE(topic.ID.Interest, 0u);
      // Ids of views and of interests on one connection must not coincide, even though the view is
      // already closed by now.
      EXPECT_NE(topic.ID.Interest, view);
      // Adding an interest delivers the same starting state as a static view of the same query.
      EXPECT_EQ(topic.Content.size(), snapshot.size());
      // Nothing was written to the store, so the pull ran out its 200 ms and came back empty.
      EXPECT_TRUE(content.TopicUpdates.empty());
    }
    // Every call reached the service, refused or not; closing and removing are idempotent.
    EXPECT_EQ(Control(control_, "counts"), "m1=1 m2=1 m3=1 m4=1 m5=1 m6=1 m7=1 m8=1 m9=1");
    // The counts were taken before these repeats, which is why they all stand at 1. An id that was
    // once valid can be closed or removed again without an error.
    EXPECT_EQ(proxy.CloseView(view).GetCode(), 0u);
    if (version == 2) {
      EXPECT_EQ(proxy.RemoveInterest(topic.ID).GetCode(), 0u);
      EXPECT_EQ(proxy.Unsubscribe(subscription.ID).GetCode(), 0u);
    }
  }
}

TEST_F(ViewhostTest, ControlInjectsFailuresAndTheSnapshotIsBounded) {
  ASSERT_TRUE(made_);
  // One fewer than the tasks in the store, so the task snapshot exceeds the bound by exactly one
  // while the notes still fit.
  auto service = Start({"--max-objects", std::to_string(tasks_ - 1)});
  ASSERT_TRUE(service->Ready());
  std::unique_ptr<Binding::AccessPoint> local;
  ASSERT_EQ(ParvelTesting::ConnectLocal(kService, local).GetCode(), 0u);

  // Begins with one null entry, so a failed call that cleared or filled the vector would show in
  // its size.
  Snapshot kept{nullptr};
  const Common::Error tooLarge = OpenStaticView(*local, u"Task", kept);
  EXPECT_EQ(tooLarge.GetCode(), Viewhost::kErrorSnapshotTooLarge) << Text(tooLarge);
  EXPECT_EQ(kept.size(), 1u);  // a failed call leaves the caller's vector alone
  Snapshot fits;
  EXPECT_EQ(OpenStaticView(*local, u"Note", fits).GetCode(), 0u);

  // The control socket makes method 2 answer with the given code until it is told otherwise; code
  // 0 below switches that off again. The client has to see the very same code.
  ASSERT_EQ(Control(control_, "fail 2 0x7E0042"), "ok");
  EXPECT_EQ(OpenStaticView(*local, u"Note", fits).GetCode(), 0x7E0042u);
  ASSERT_EQ(Control(control_, "fail 2 0"), "ok");
  EXPECT_EQ(OpenStaticView(*local, u"Note", fits).GetCode(), 0u);
  // There are methods 1 to 9 only, so a failure for number 12 is rejected instead of being stored
  // without effect.
  EXPECT_EQ(Control(control_, "fail 12 1"), "error");
  // Four calls of method 2: the oversized one, the notes, the injected failure and the notes
  // again. Calls count when they arrive, whatever their result.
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
  // The packets go out raw, because the client's request classes could not produce them. The last
  // two rows show the order of checks: an empty packet for method 10 is reported as an unknown
  // method, so the number is looked at first, while for method 1 it is a bad request.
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
    // Sending succeeds even for a broken packet; the service's verdict arrives with the reply and
    // is read from the wait below.
    ASSERT_EQ(Parvel::ExecuteCall(*local, body, &call).GetCode(), 0u);
    // The call comes back as a raw pointer that the caller owns, so it is wrapped before a check
    // can leave the loop.
    std::unique_ptr<Binding::PendingCall> owned(call);
    EXPECT_EQ(owned->Wait(0).GetCode(), c.expected);
  }
  // A query without a pattern is the store's own error.
  Snapshot snapshot;
  std::unique_ptr<Binding::Request> request =
      ViewhostTesting::StaticViewRequest(Dml::ViewSpec{}, snapshot);
  // The request is well formed, so it passes the service's own checks, and the store's error code
  // reaches the client unchanged.
  EXPECT_EQ(Binding::ExecuteRequest(*local, request).GetCode(), Storrow::ERROR_NO_PATTERN);
}

TEST_F(ViewhostTest, ReplyLargerThanTheByteCapFails) {
  ASSERT_TRUE(made_);
  // The bound is on the bytes of a reply and not on the number of objects; the demo tasks together
  // need more than 600.
  auto service = Start({"--max-bytes", "600"});
  ASSERT_TRUE(service->Ready());
  std::unique_ptr<Binding::AccessPoint> local;
  ASSERT_EQ(ParvelTesting::ConnectLocal(kService, local).GetCode(), 0u);
  Snapshot snapshot;
  const Common::Error tooLarge = OpenStaticView(*local, u"Task", snapshot);
  EXPECT_EQ(tooLarge.GetCode(), Viewhost::kErrorSnapshotTooLarge);
  // The text names the limit, so that whoever reads it knows which setting was hit.
  EXPECT_NE(Text(tooLarge).find("600 bytes"), std::string::npos) << Text(tooLarge);
  EXPECT_TRUE(snapshot.empty());
  // The connection stays usable.
  EXPECT_EQ(OpenStaticView(*local, u"Nothing", snapshot).GetCode(), 0u);
}

TEST_F(ViewhostTest, AStaticViewPastTheCapIsRefusedWithoutBeingBuiltWhole) {
  ASSERT_TRUE(made_);
  // 100 objects of 1 MiB each, against the cap of 8 MiB.
  const std::string store = scratch_->Path("large-objects.db");
  // A hundred objects of 2^20 bytes make 100 MiB, over twelve times the cap, so building the whole
  // reply before checking its size would show clearly in the process's memory.
  ViewhostTesting::PutObjects(store, true, Factory(), 0, 100, u"Task", size_t{1} << 20);
  auto service = Start({}, store);
  ASSERT_TRUE(service->Ready());
  std::unique_ptr<Binding::AccessPoint> local;
  ASSERT_EQ(ParvelTesting::ConnectLocal(kService, local).GetCode(), 0u);
  Snapshot none;
  // A small call first, so that whatever the service sets up for its first call is already in the
  // figure taken next and is not counted against the large one.
  ASSERT_EQ(OpenStaticView(*local, u"Note", none).GetCode(), 0u);
  const ViewhostTesting::ProcessFigures before = ViewhostTesting::Figures(service->Pid());

  Snapshot snapshot;
  const Common::Error tooLarge = OpenStaticView(*local, u"Task", snapshot);
  EXPECT_EQ(tooLarge.GetCode(), Viewhost::kErrorSnapshotTooLarge) << Text(tooLarge);
  // 8388608 is 8 * 1024 * 1024, the cap that holds when no --max-bytes is given.
  EXPECT_NE(Text(tooLarge).find("8388608 bytes"), std::string::npos) << Text(tooLarge);
  // The peak is compared because memory may be released again before it can be looked at. The
  // growth allowed is 4 * 8 * 1024 = 32768 kB, while the hundred objects alone would take 102400
  // kB, so the margin is wide enough for copies and overhead.
  const ViewhostTesting::ProcessFigures after = ViewhostTesting::Figures(service->Pid());
  // The reply grew to the cap and no further: a few of those objects and the cap at most.
  // AddressSanitizer keeps freed memory for a while on purpose, and ThreadSanitizer keeps shadow
  // memory beside every byte touched: there memory says nothing.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  EXPECT_LT(after.peakKb - before.residentKb, 4 * 8 * 1024)
      << before.residentKb << " kB before, peak " << after.peakKb << " kB";
#else
  (void)before;
  (void)after;
#endif
  // The connection stays usable.
  EXPECT_EQ(OpenStaticView(*local, u"Note", none).GetCode(), 0u);
}

TEST_F(ViewhostTest, SigtermStopsTheServiceAndRemovesItsSockets) {
  ASSERT_TRUE(made_);
  auto service = Start();
  ASSERT_TRUE(service->Ready());
  const std::string socket = sockets_ + "/service-" + std::to_string(kService);
  struct stat status {};
  ASSERT_EQ(::stat(socket.c_str(), &status), 0);
  // Only the owner may open the sockets; the low nine bits of the mode hold the permissions. The
  // control socket gets the same check.
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(control_.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  service->Terminate();
  // Being asked to stop is a normal end with status 0. The status is taken before the files are
  // looked for, so the service has had its chance to remove them.
  EXPECT_EQ(service->ExitStatus(), 0);
  EXPECT_NE(::stat(socket.c_str(), &status), 0);
  EXPECT_NE(::stat(control_.c_str(), &status), 0);
}

TEST_F(ViewhostTest, ServiceKilledMidCallFailsTheCall) {
  ASSERT_TRUE(made_);
  // Holds the call for 20 s, far longer than the rest of the test takes, so the reply cannot
  // arrive before the process is killed.
  auto service = Start({"--delay-ms", "20000"});
  ASSERT_TRUE(service->Ready());
  std::unique_ptr<Binding::AccessPoint> local;
  ASSERT_EQ(ParvelTesting::ConnectLocal(kService, local).GetCode(), 0u);
  // The call blocks, so it runs on a thread of its own. The future is declared after the
  // connection it uses and waits in its destructor, so the connection outlives the call even when
  // an ASSERT leaves the test early.
  auto call = std::async(std::launch::async, [&] {
    Snapshot snapshot;
    return OpenStaticView(*local, u"Task", snapshot);
  });
  // Killed once the call has reached the service (bounded wait for the count).
  WaitForCount("m2=1");
  const auto start = std::chrono::steady_clock::now();
  service->Kill();
  ASSERT_EQ(call.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(call.get().GetCode(), Parvel::kErrorConnectionLost);
  // Well below the 20 s delay: the client noticed the lost connection and did not sit out the
  // call.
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
  // This store holds one note and no tasks, which the two opening snapshots below confirm.
  const std::string store = NoteStore("dynamic.db");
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
  // The lower bound shows that the service really held the pull back; an immediate empty answer
  // would make clients spin.
  EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(1500));

  char text[512];
  // The note's ID is fixed in the template and only its text varies, so the put, the replace and
  // the delete below all concern the same object.
  std::snprintf(text, sizeof text, kNewNote, "first");
  const std::string file = scratch_->Write("new-note.txt", text);
  StoreCommand({"put", store, file});
  std::snprintf(text, sizeof text, kNewNote, "second");
  // Written under the same name, so `file` now leads to the second text, and both the replace and
  // the delete read that one.
  scratch_->Write("new-note.txt", text);
  StoreCommand({"replace", store, file});
  StoreCommand({"delete", store, file});

  const Updates updates = PullUpdates(*local, first, 3);
  ASSERT_EQ(updates.size(), 3u);
  // 0 is a creation, 1 a change and 2 a deletion, in the order of the put, replace and delete
  // commands. They must come as three updates, not merged into their net effect, which would be
  // nothing.
  const uint32_t expected[] = {0, 1, 2};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(updates[i].Type, expected[i]) << i;
    EXPECT_NE(updates[i].Key, nullptr) << i;
  }
  // A change carries what changed beside the key that says which object it was.
  EXPECT_NE(updates[1].PackedUpdate, nullptr);

  // The other view saw none of it; closing is idempotent; a closed id is unknown and not reused.
  Updates other;
  // The second view is open on tasks while only a note was touched, so this pull waits out its
  // time and comes back empty.
  ASSERT_EQ(AcquireUpdates(*local, second, other).GetCode(), 0u);
  EXPECT_TRUE(other.empty());
  EXPECT_EQ(CloseView(*local, first).GetCode(), 0u);
  // Closing twice succeeds, while pulling from the closed view is an error: the first asks for a
  // state that already holds, the second for data that cannot come.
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
  // `second` is still open on the first connection, so this failure is about whose view it is and
  // not about its being closed.
  EXPECT_EQ(AcquireUpdates(*another, second, other).GetCode(), Viewhost::kErrorUnknownView);
}

TEST_F(ViewhostTest, AListenerAtEitherVersionGetsEveryOneOfManyLargeChangesInOrder) {
  ASSERT_TRUE(made_);
  // 200 * 100000 is 20000000 bytes against the default cap of 8388608, so the changes need at
  // least three replies even though they are committed together.
  constexpr uint32_t kObjects = 200;  // of 100 kB each: 20 MB in one commit, past the cap
  // Shorter than one Read of all of them takes under ThreadSanitizer: a canceled Read keeps what
  // it delivered and the next one goes on from there.
  const char* const kLongPollMs = "2000";
  for (const char* version : {"1", "2"}) {
    SCOPED_TRACE(std::string("version ") + version);
    const std::string store = NoteStore(std::string("large-changes-") + version + ".db");
    auto service = Start({"--interface-version", version, "--long-poll-ms", kLongPollMs}, store);
    ASSERT_TRUE(service->Ready());
    // The command line tool is the listener here, run as its own process and pointed at the test's
    // socket directory through its environment. It is started before the first object is put.
    EndToEnd::StreamingRun run(EndToEnd::ToolPath(), {"localhost", "u", "p", "DML", "Task"},
                               {{"TARNWICK_IPC_DIR", sockets_}}, true);
    std::string text;
    // The end of one created object in the tool's output; counting these tells how many objects
    // have been shown in full.
    const std::string block = "</created>\n\n";
    size_t blocks = 0;
    size_t counted = 0;  // the text before this holds `blocks` blocks
    // Until `count` blocks have come (at most 60 s).
    const auto await = [&](size_t count) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      for (;;) {
        // The search goes on from the last complete marker, not from the end of the text, so a
        // marker split between two reads is found once its rest arrives, and none is counted
        // twice.
        for (size_t at; (at = text.find(block, counted)) != std::string::npos;) {
          ++blocks;
          counted = at + block.size();
        }
        // Stops on success, on the deadline, or when Read returns false. The count is returned in
        // each case, so a shortfall shows as a number in the caller's comparison.
        if (blocks >= count || std::chrono::steady_clock::now() >= deadline ||
            !run.Read(text, std::chrono::milliseconds(200))) {
          return blocks;
        }
      }
    };
    // A small object first: once it is shown, in the snapshot or as a change, the tool listens.
    ViewhostTesting::PutObjects(store, false, Factory(), 0, 1, u"Task", 16);
    ASSERT_EQ(await(1), 1u) << text;
    // Numbered on from the small object 0, so these are 1 to 200 and the full output holds 201
    // blocks.
    ViewhostTesting::PutObjects(store, false, Factory(), 1, kObjects, u"Task", 100000);
    // On failure only the start of the text is printed, since the whole may be 20 MB.
    ASSERT_EQ(await(kObjects + 1), kObjects + 1) << text.substr(0, 2000);
    // Each object once, in the order of the commit.
    const std::string title = "Text (Common::String) = ";
    uint32_t next = 0;
    for (size_t at = text.find(title); at != std::string::npos; at = text.find(title, at + 1)) {
      // The colon is compared along with the digits so that a number cannot match a longer one:
      // for 1 the text must read "1:", and an object 10 in that place would fail. Lost, repeated
      // or swapped objects all break the sequence.
      EXPECT_EQ(text.compare(at + title.size(), std::to_string(next).size() + 1,
                             std::to_string(next) + ":"),
                0)
          << next;
      ++next;
    }
    EXPECT_EQ(next, kObjects + 1);
    EXPECT_EQ(text.find("error"), std::string::npos);
    // A line of input tells the tool to stop listening; it should then end by itself with status
    // 0.
    run.SendInput("\n");
    EXPECT_EQ(run.Wait(std::chrono::seconds(10)), 0);
  }
}

TEST_F(ViewhostTest, CloseViewEndsALongPoll) {
  ASSERT_TRUE(made_);
  const std::string store = NoteStore("closing.db");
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
  // Gives the pull time to be parked. Should it arrive only after the close, it gets the same
  // code, so the result does not depend on the timing.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(CloseView(*local, view).GetCode(), 0u);
  ASSERT_EQ(parked.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  // The parked pull ends with an error and not with an empty success, so the client knows that
  // pulling again is pointless.
  EXPECT_EQ(parked.get(), Viewhost::kErrorUnknownView);
  // This includes the 300 ms of sleep and is still shorter than an undisturbed long poll, so it
  // was the close that ended the pull.
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(1500));
}

TEST_F(ViewhostTest, UpdatesBeyondTheBoundFailTheView) {
  ASSERT_TRUE(made_);
  const std::string store = NoteStore("bounded.db");
  // The same flag that limits a reply also limits the changes waiting for a view; the three tasks
  // put below exceed 600 bytes together, while the empty opening snapshot fits.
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
  // Dropping single changes would leave the client with a wrong picture without its knowing, so
  // the whole view fails and no partial updates are handed over.
  const Common::Error overflow = AcquireUpdates(*local, view, updates);
  EXPECT_EQ(overflow.GetCode(), Viewhost::kErrorViewOverflow) << Text(overflow);
  EXPECT_TRUE(updates.empty());
  // The overflow is reported once and ends the view. From then on its id is as unknown as a closed
  // one, and the client has to open a new view to get a fresh snapshot.
  EXPECT_EQ(AcquireUpdates(*local, view, updates).GetCode(), Viewhost::kErrorUnknownView);

  // A connection that drops with a view open leaves the service serving.
  ASSERT_EQ(OpenDynamicView(*local, u"Note", view, snapshot).GetCode(), 0u);
  // Drops the connection without closing its view, as a crashed client would.
  local.reset();
  std::unique_ptr<Binding::AccessPoint> again;
  ASSERT_EQ(ParvelTesting::ConnectLocal(kService, again).GetCode(), 0u);
  // The new connection must not inherit the old one's view, although it comes from the same
  // process and asks by the same id.
  EXPECT_EQ(AcquireUpdates(*again, view, updates).GetCode(), Viewhost::kErrorUnknownView);
  EXPECT_EQ(OpenDynamicView(*again, u"Note", view, snapshot).GetCode(), 0u);
}

namespace {

using namespace Dml::ViewManagement;

// A trait on an update's key marks a message about the channel itself instead of about an object
// in it: this one says that the channel was removed, the next that it failed.
const Por::NameKey kChannelRemovalTrait("ChannelRemoval");
const Por::NameKey kChannelErrorTrait("ChannelError");

// A subscriber with one channel per type on a connection of its own.
struct Subscribed {
  // The subscriber belongs to this connection, so keeping the pointer here keeps the subscriber
  // alive for the test.
  std::shared_ptr<Binding::AccessPoint> point;
  uint32_t subscriber = 0;
  // In the order of the types asked for; the topic's ID names the channel and its content is the
  // starting state.
  std::vector<Topic> topics;
};

// The function returns a value, so it uses EXPECT, which records a failure and goes on. Tests that
// need the subscriber assert on the result.
Subscribed SubscribeTo(const std::shared_ptr<Binding::AccessPoint>& point,
                       const std::vector<std::u16string>& types,
                       const Por::Construction::UnitFactory& factory) {
  Subscribed made{point, 0, {}};
  ViewManager_Proxy proxy(point);
  Subscription subscription;
  EXPECT_EQ(proxy.Subscribe(SubscriptionSpec{}, subscription).GetCode(), 0u);
  made.subscriber = subscription.ID;
  for (const std::u16string& type : types) {
    TopicSpec spec;
    spec.Subscription = subscription.ID;
    spec.Interest = Dml::MakeTypeQuery(type, factory);
    Topic topic;
    const Common::Error added = proxy.AddInterest(spec, topic);
    EXPECT_EQ(added.GetCode(), 0u) << Common::Utf16ToUtf8(Common::GetErrorText(added));
    // Appended even when its call failed, so that topics[i] keeps belonging to types[i].
    made.topics.push_back(topic);
  }
  return made;
}

// Pulls until `count` updates have come, at most 10 pulls.
Updates PullChannels(ViewManager_Proxy& proxy, uint32_t subscriber, size_t count) {
  Updates all;
  // One read covers all the channels of the subscriber but may bring only some of the waiting
  // changes, or none when the poll time runs out, hence the repetition. The result may again be
  // shorter or longer than `count`.
  for (int i = 0; i < 10 && all.size() < count; ++i) {
    SubscriptionContent content;
    const Common::Error pulled = proxy.ReadSubscription(subscriber, content);
    EXPECT_EQ(pulled.GetCode(), 0u) << Common::Utf16ToUtf8(Common::GetErrorText(pulled));
    if (pulled.GetCode() != 0) break;
    all.insert(all.end(), content.TopicUpdates.begin(), content.TopicUpdates.end());
  }
  return all;
}

// The key is tested first because an update can come without one; such an update counts as lacking
// the trait.
bool HasTrait(const ViewUpdate& update, const Por::NameKey& name) {
  return update.Key && Por::Util::HasTrait(*update.Key, name);
}

// The file of a task whose title has `size` characters, more than a small reply holds.
std::string LargeTask(size_t size) {
  // The size is part of the file name, so tasks of different sizes do not overwrite each other.
  // Their ID is the same, though, so one store can take only one of them; it differs from the new
  // note's ID in the last digit.
  return ViewhostTest::Scratch().Write(
      "large-task-" + std::to_string(size) + ".txt",
      ".Composite()\n"
      "  .Property('ID').Guid(0A1B2C3D-4E5F-4061-8172-8394A5B6C7D9).Trait('PrimaryKey').Nil()"
      ".End().End()\n"
      "  .Property('Title').String('" +
          std::string(size, 'L') +
          "').End()\n"
          "  .Trait('Is').String('Task').End()\n"
          ".End()\n");
}

}  // namespace

TEST_F(ViewhostTest, ChannelsSeeChangesOfAnotherProcessInOrder) {
  ASSERT_TRUE(made_);
  const std::string store = NoteStore("channels.db");
  auto service = Start({"--long-poll-ms", "500"}, store);
  ASSERT_TRUE(service->Ready());
  const Subscribed s = SubscribeTo(ConnectShared(), {u"Note", u"Task"}, Factory());
  ASSERT_NE(s.subscriber, 0u);
  ASSERT_EQ(s.topics.size(), 2u);
  const uint32_t notes = s.topics[0].ID.Interest;
  const uint32_t tasks = s.topics[1].ID.Interest;
  EXPECT_NE(notes, 0u);
  EXPECT_NE(notes, tasks);
  // The store begins with one note and no tasks, so the two channels start with one object and
  // none.
  EXPECT_EQ(s.topics[0].Content.size(), 1u);
  EXPECT_TRUE(s.topics[1].Content.empty());

  char text[512];
  std::snprintf(text, sizeof text, kNewNote, "first");
  const std::string file = scratch_->Write("channel-note.txt", text);
  StoreCommand({"put", store, file});
  StoreCommand({"put", store, EndToEnd::DemoObject("task-backup-check.txt")});
  std::snprintf(text, sizeof text, kNewNote, "second");
  scratch_->Write("channel-note.txt", text);
  StoreCommand({"replace", store, file});
  StoreCommand({"delete", store, file});

  ViewManager_Proxy proxy(s.point);
  // Four changes are due: the note's creation, change and deletion, and one task created between
  // them.
  const Updates updates = PullChannels(proxy, s.subscriber, 4);
  ASSERT_EQ(updates.size(), 4u);
  // Each update names its channel the way the client's dispatcher reads it; a channel's own
  // changes keep their order.
  std::vector<uint32_t> noteTypes;
  // The task's place among the note's changes is not checked, only that it came once: order is
  // promised within a channel and not across channels.
  size_t taskUpdates = 0;
  for (const ViewUpdate& update : updates) {
    ASSERT_NE(update.Key, nullptr);
    const uint32_t channel = Dml::Client::GetChannelId(update);
    if (channel == notes) {
      noteTypes.push_back(update.Type);
    } else {
      EXPECT_EQ(channel, tasks);
      EXPECT_EQ(update.Type, 0u);
      ++taskUpdates;
    }
    // The channel sees the key without its routing.
    EXPECT_EQ(Dml::Client::GetChannelId(Dml::Client::SieveUpdate(update)), 0u);
  }
  // Creation, change, deletion, as with a view; the subscriber's shared pull must not reorder a
  // channel's own changes.
  EXPECT_EQ(noteTypes, (std::vector<uint32_t>{0, 1, 2}));
  EXPECT_EQ(taskUpdates, 1u);
}

TEST_F(ViewhostTest, RemoveInterestAndUnsubscribeEndALongPoll) {
  ASSERT_TRUE(made_);
  // Long enough that a pull which ends within 2 s must have been ended by the call under test and
  // not by its own time limit.
  auto service = Start({"--long-poll-ms", "8000"});
  ASSERT_TRUE(service->Ready());
  const Subscribed s = SubscribeTo(ConnectShared(), {u"Note"}, Factory());
  ASSERT_EQ(s.topics.size(), 1u);
  ViewManager_Proxy proxy(s.point);
  // Starts a read on another thread and returns its future. The updates come back with the code
  // because the test has to look at both. Everything is captured by reference, so the future must
  // not outlive the proxy.
  const auto parkedRead = [&] {
    return std::async(std::launch::async, [&] {
      SubscriptionContent content;
      const Common::Error result = proxy.ReadSubscription(s.subscriber, content);
      return std::make_pair(result.GetCode(), content.TopicUpdates);
    });
  };

  auto parked = parkedRead();
  // Parked, not refused: a second pull of the same subscriber is.
  WaitForCount("m7=1");
  // The count goes up when the call arrives, which may be shortly before it is parked, so a little
  // more time is given.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  SubscriptionContent refused;
  // A subscriber has one stream of updates, and two pulls at once would split it between them, so
  // the second is refused while the first stays parked.
  EXPECT_EQ(proxy.ReadSubscription(s.subscriber, refused).GetCode(),
            Viewhost::kErrorSubscriberBusy);
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(proxy.RemoveInterest(s.topics[0].ID).GetCode(), 0u);
  ASSERT_EQ(parked.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  const auto [code, updates] = parked.get();
  // Unlike a closed view, a removed channel ends the pull with success, because the subscriber and
  // its other channels live on.
  EXPECT_EQ(code, 0u);
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(2));
  // The client's dispatcher learns that the channel is gone.
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_TRUE(HasTrait(updates[0], kChannelRemovalTrait));
  EXPECT_EQ(Dml::Client::GetChannelId(updates[0]), s.topics[0].ID.Interest);
  // Removing the topic again succeeds too, as closing a view twice does.
  EXPECT_EQ(proxy.RemoveInterest(s.topics[0].ID).GetCode(), 0u);

  // A subscriber without channels parks too, until it is unsubscribed.
  auto unsubscribed = parkedRead();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto then = std::chrono::steady_clock::now();
  EXPECT_EQ(proxy.Unsubscribe(s.subscriber).GetCode(), 0u);
  ASSERT_EQ(unsubscribed.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  // Here the subscriber itself is gone, so the pull ends with an error instead of a removal
  // message.
  EXPECT_EQ(unsubscribed.get().first, Viewhost::kErrorUnknownSubscriber);
  EXPECT_LT(std::chrono::steady_clock::now() - then, std::chrono::seconds(2));
}

TEST_F(ViewhostTest, AChannelAddedDuringALongPollIsReadByIt) {
  ASSERT_TRUE(made_);
  const std::string store = NoteStore("late-channel.db");
  auto service = Start({"--long-poll-ms", "8000"}, store);
  ASSERT_TRUE(service->Ready());
  // As the client's production cycle does: the pull goes out before the first channel exists.
  const Subscribed s = SubscribeTo(ConnectShared(), {}, Factory());
  ViewManager_Proxy proxy(s.point);
  // The time runs from before the pull starts; with a poll of 8 s, the limit of 6 s below shows
  // that the pull returned because of the change.
  const auto before = std::chrono::steady_clock::now();
  auto parked = std::async(std::launch::async, [&] {
    SubscriptionContent content;
    const Common::Error result = proxy.ReadSubscription(s.subscriber, content);
    return std::make_pair(result.GetCode(), content.TopicUpdates);
  });
  WaitForCount("m7=1");
  TopicSpec spec;
  spec.Subscription = s.subscriber;
  spec.Interest = Dml::MakeTypeQuery(u"Task", Factory());
  Topic topic;
  // Adding the interest must not end the parked pull by itself: that would return no updates,
  // while the check below wants exactly the one for the new task.
  ASSERT_EQ(proxy.AddInterest(spec, topic).GetCode(), 0u);
  StoreCommand({"put", store, EndToEnd::DemoObject("task-backup-check.txt")});
  ASSERT_EQ(parked.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const auto [code, updates] = parked.get();
  EXPECT_EQ(code, 0u);
  // One read saw a channel that did not exist when it began, so the service has to look at the
  // subscriber's channels while it waits and not only at the start.
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0].Type, 0u);
  EXPECT_EQ(Dml::Client::GetChannelId(updates[0]), topic.ID.Interest);
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(6));
}

TEST_F(ViewhostTest, ADroppedConnectionEndsItsParkedPullAndTheServiceGoesOn) {
  ASSERT_TRUE(made_);
  auto service = Start({"--long-poll-ms", "8000"});
  ASSERT_TRUE(service->Ready());
  const Subscribed s = SubscribeTo(ConnectShared(), {u"Note", u"Task"}, Factory());
  ASSERT_EQ(s.topics.size(), 2u);
  ViewManager_Proxy proxy(s.point);
  auto parked = std::async(std::launch::async, [&] {
    SubscriptionContent content;
    return proxy.ReadSubscription(s.subscriber, content).GetCode();
  });
  WaitForCount("m7=1");
  const auto before = std::chrono::steady_clock::now();
  // Tells the service to cut its client connections while it keeps running itself, so the failure
  // seen is a lost connection and not a dead service.
  ASSERT_EQ(Control(control_, "drop"), "ok");
  ASSERT_EQ(parked.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(parked.get(), Parvel::kErrorConnectionLost);
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(3));

  // The service serves on.
  const Subscribed again = SubscribeTo(ConnectShared(), {u"Note", u"Task"}, Factory());
  ASSERT_EQ(again.topics.size(), 2u);
  // A new subscriber on a new connection gets the full starting state again; nothing of the
  // dropped one gets in its way.
  EXPECT_EQ(again.topics[0].Content.size(), s.topics[0].Content.size());
  EXPECT_EQ(ViewManager_Proxy(again.point).Unsubscribe(again.subscriber).GetCode(), 0u);
}

TEST_F(ViewhostTest, AChannelWithAChangeTooLargeForAReplyFailsAlone) {
  ASSERT_TRUE(made_);
  const std::string store = NoteStore("channel-bytes.db");
  // The cap of 2000 bytes lets the small demo objects through, while a title of 3000 characters
  // cannot fit into any reply.
  auto service = Start({"--long-poll-ms", "500", "--max-bytes", "2000"}, store);
  ASSERT_TRUE(service->Ready());
  const Subscribed s = SubscribeTo(ConnectShared(), {u"Note", u"Task"}, Factory());
  ASSERT_EQ(s.topics.size(), 2u);
  // The order matters: the task before the large one can still be delivered, and the one after it
  // must not be, since the channel would then have a silent gap.
  StoreCommand({"put", store, EndToEnd::DemoObject("task-backup-check.txt"), LargeTask(3000),
                EndToEnd::DemoObject("task-renew-certificates.txt")});
  ViewManager_Proxy proxy(s.point);
  const Updates updates = PullChannels(proxy, s.subscriber, 2);
  // The tasks' channel gets the task before the large one, then it is told that it failed, and
  // why; the notes' channel goes on.
  ASSERT_EQ(updates.size(), 2u);
  EXPECT_EQ(updates[0].Type, 0u);
  EXPECT_EQ(Dml::Client::GetChannelId(updates[0]), s.topics[1].ID.Interest);
  // The failure travels as an update on the channel and not as an error of the read, because an
  // error would stop the subscriber's other channels as well.
  EXPECT_TRUE(HasTrait(updates[1], kChannelErrorTrait));
  EXPECT_EQ(Dml::Client::GetChannelId(updates[1]), s.topics[1].ID.Interest);
  // This dispatcher is never started and pulls nothing; the test feeds it the failure by hand to
  // see that the client's own code understands the message.
  auto dispatcher = Dml::Client::RemoteSubscriptionDispatcher::Create(s.point);
  std::vector<ViewUpdate> routed = {updates[1]};
  dispatcher->Consume(routed);
  // Looked up after Consume, which routes the update to its channel's cache; before that, this
  // fresh dispatcher had been given nothing for the channel.
  std::shared_ptr<Dml::Client::InMemoryUpdateCache> cache =
      dispatcher->FindChannelCache(s.topics[1].ID.Interest);
  ASSERT_NE(cache, nullptr);
  struct Ignore : Dml::SubscriptionReader {
    void OnCreated(const Por::View::Unit&) override {}
    void OnUpdated(const Por::View::Unit&, const Por::View::Unit&) override {}
    void OnDeleted(const Por::View::Unit&) override {}
  } ignore;
  struct Result : Async::ActionHandler {
    void Completed(const Common::Error& r) override { error = r; }
    // Starts as an error of its own, so a check-out that never completes cannot be mistaken for
    // one that reported a result.
    Common::Error error = Common::Error(1, u"not completed", {});
  } result;
  cache->CheckOut(ignore, result);
  // The channel's failure comes out of the cache as the result of the check-out, with the
  // service's code and its text about the limit intact.
  EXPECT_EQ(result.error.GetCode(), Viewhost::kErrorChannelOverflow) << Text(result.error);
  EXPECT_NE(Text(result.error).find("2000 bytes"), std::string::npos) << Text(result.error);

  char text[512];
  std::snprintf(text, sizeof text, kNewNote, "still read");
  StoreCommand({"put", store, scratch_->Write("fits-note.txt", text)});
  const Updates later = PullChannels(proxy, s.subscriber, 1);
  ASSERT_EQ(later.size(), 1u);
  // The only update after the failure is the new note, on the notes' channel; the failed channel
  // neither blocks it nor reports again.
  EXPECT_EQ(Dml::Client::GetChannelId(later[0]), s.topics[0].ID.Interest);
  EXPECT_EQ(later[0].Type, 0u);
}

TEST_F(ViewhostTest, UnknownSubscribersAndTopicsFailClearly) {
  ASSERT_TRUE(made_);
  auto service = Start({"--long-poll-ms", "200"});
  ASSERT_TRUE(service->Ready());
  const Subscribed s = SubscribeTo(ConnectShared(), {u"Note"}, Factory());
  ASSERT_EQ(s.topics.size(), 1u);
  ViewManager_Proxy proxy(s.point);
  const std::shared_ptr<Binding::AccessPoint> other = ConnectShared();
  ViewManager_Proxy elsewhere(other);
  TopicSpec unknownSpec;
  // An id that the service has not given out. It turns up again in the error texts, where it can
  // be searched for.
  unknownSpec.Subscription = 99;
  unknownSpec.Interest = Dml::MakeTypeQuery(u"Note", Factory());
  Topic topic;
  SubscriptionContent content;
  struct Case {
    const char* name;
    std::function<Common::Error()> call;
    unsigned code;
    std::string shown;  // in the error's text
  };
  // Each row asks for something that the connection does not have, for a different reason, and the
  // text has to name the id that was wrong.
  const Case cases[] = {
      {"read of a subscriber never made", [&] { return proxy.ReadSubscription(99, content); },
       Viewhost::kErrorUnknownSubscriber, "99"},
      {"channel for a subscriber never made", [&] { return proxy.AddInterest(unknownSpec, topic); },
       Viewhost::kErrorUnknownSubscriber, "99"},
      {"topic never added",
       [&] {
         // The subscriber is real and only the interest is not, so the error is about the topic
         // and not about the subscriber.
         return proxy.RemoveInterest(TopicID{s.subscriber, 99});
       },
       Viewhost::kErrorUnknownTopic, "99"},
      {"subscriber 0", [&] { return proxy.Unsubscribe(0); }, Viewhost::kErrorUnknownSubscriber,
       "0"},
      {"subscriber of another connection",
       [&] { return elsewhere.ReadSubscription(s.subscriber, content); },
       Viewhost::kErrorUnknownSubscriber, std::to_string(s.subscriber)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Common::Error result = c.call();
    EXPECT_EQ(result.GetCode(), c.code) << Text(result);
    EXPECT_NE(Text(result).find(c.shown), std::string::npos) << Text(result);
  }
  // Once unsubscribed, the subscriber and its channels are gone; saying so again is fine.
  ASSERT_EQ(proxy.Unsubscribe(s.subscriber).GetCode(), 0u);
  // An id that was once valid may be given up twice, while the ids above that were never given out
  // are errors, so the service has to tell the two apart. The subscriber's topics count as given
  // up along with it.
  EXPECT_EQ(proxy.Unsubscribe(s.subscriber).GetCode(), 0u);
  EXPECT_EQ(proxy.RemoveInterest(s.topics[0].ID).GetCode(), 0u);
  EXPECT_EQ(proxy.ReadSubscription(s.subscriber, content).GetCode(),
            Viewhost::kErrorUnknownSubscriber);
}

TEST_F(ViewhostTest, ViewsAndChannelsPerConnectionAreBounded) {
  ASSERT_TRUE(made_);
  // Views and channels of a connection share this bound: the one channel made next and the one
  // view after it already use up both places.
  auto service = Start({"--max-views", "2"});
  ASSERT_TRUE(service->Ready());
  const Subscribed s = SubscribeTo(ConnectShared(), {u"Note"}, Factory());
  ASSERT_EQ(s.topics.size(), 1u);
  ViewManager_Proxy proxy(s.point);
  const Dml::ViewSpec notes = Dml::MakeTypeQuery(u"Note", Factory());
  uint32_t view = 0;
  Snapshot snapshot;
  ASSERT_EQ(proxy.OpenDynamicView(notes, view, snapshot).GetCode(), 0u);

  const Common::Error tooMany = proxy.OpenDynamicView(notes, view, snapshot);
  EXPECT_EQ(tooMany.GetCode(), Viewhost::kErrorTooManyViews);
  // The text states the limit in parentheses, here (2), so the reader learns which number was
  // reached.
  EXPECT_NE(Text(tooMany).find("(2)"), std::string::npos) << Text(tooMany);
  TopicSpec spec;
  spec.Subscription = s.subscriber;
  spec.Interest = notes;
  Topic topic;
  // Asked for as a channel this time, and refused with the same code, because it is the sum of
  // views and channels that counts.
  EXPECT_EQ(proxy.AddInterest(spec, topic).GetCode(), Viewhost::kErrorTooManyViews);
  // Static views hold nothing open; subscribers have a bound of the same size.
  EXPECT_EQ(proxy.OpenStaticView(notes, snapshot).GetCode(), 0u);
  Subscription another;
  // The second subscriber of this connection, after the one from SubscribeTo, so it just fits and
  // the next one does not. They are counted apart from views and channels, whose places are all
  // taken at this point.
  EXPECT_EQ(proxy.Subscribe(SubscriptionSpec{}, another).GetCode(), 0u);
  EXPECT_EQ(proxy.Subscribe(SubscriptionSpec{}, another).GetCode(), Viewhost::kErrorTooManyViews);

  // Closing one frees its place; another connection has its own.
  ASSERT_EQ(proxy.RemoveInterest(s.topics[0].ID).GetCode(), 0u);
  EXPECT_EQ(proxy.AddInterest(spec, topic).GetCode(), 0u);
  ViewManager_Proxy elsewhere(ConnectShared());
  // The first connection is full again by now, so this succeeds only because the bound applies to
  // each connection separately.
  EXPECT_EQ(elsewhere.OpenDynamicView(notes, view, snapshot).GetCode(), 0u);
}

namespace {

// Records what a channel's Read delivers and waits for its end.
class ChannelReader : public Dml::SubscriptionReader, public Async::ActionHandler {
 public:
  // The kinds use the same numbers as an update's type: 0 created, 1 updated, 2 deleted.
  void OnCreated(const Por::View::Unit& object) override {
    Common::PlainLock lock(mutex_);
    kinds_.push_back(0);
    // Stays true once it is set, so a single object that still carries its routing trait is
    // remembered over all the reads.
    routed_ = routed_ || Por::Util::HasTrait(object, Por::NameKey("ChannelID"));
  }
  void OnUpdated(const Por::View::Unit&, const Por::View::Unit&) override { Add(1); }
  void OnDeleted(const Por::View::Unit&) override { Add(2); }
  void Completed(const Common::Error& result) override {
    // Result and flag are set under one lock before the notification, so a waiter that sees done_
    // also sees the matching result.
    Common::PlainLock lock(mutex_);
    result_ = result;
    done_ = true;
    changed_.NotifyAll();
  }
  // The Read's result, or nullopt when it has not completed within 10 s.
  std::optional<Common::Error> Wait() {
    Common::PlainLock lock(mutex_);
    // The predicate is tested before sleeping, so a Read that has completed before Wait is called
    // is not missed, and a wakeup without cause does not end the wait.
    if (!changed_.WaitFor(lock, std::chrono::seconds(10),
                          [&]() REQUIRES(mutex_) { return done_; })) {
      return std::nullopt;
    }
    // Cleared so that the same reader can be used for another Read; otherwise the next Wait would
    // return this result at once. The recorded kinds are kept and add up over the reads.
    done_ = false;
    return result_;
  }
  std::vector<uint32_t> Kinds() {
    // Returns a copy made under the lock, because the callbacks may come from another thread while
    // the test looks at the list.
    Common::PlainLock lock(mutex_);
    return kinds_;
  }
  bool Routed() {
    Common::PlainLock lock(mutex_);
    return routed_;
  }

 private:
  void Add(uint32_t kind) {
    Common::PlainLock lock(mutex_);
    kinds_.push_back(kind);
  }
  Common::PlainMutex mutex_;
  Common::CondVar changed_;  // notified when the Read completes
  std::vector<uint32_t> kinds_ GUARDED_BY(mutex_);
  bool routed_ GUARDED_BY(mutex_) = false;
  // Meaningful only once done_ is true.
  Common::Error result_ GUARDED_BY(mutex_);
  bool done_ GUARDED_BY(mutex_) = false;
};

}  // namespace

TEST_F(ViewhostTest, TheClientsDispatcherAndChannelsSpeakTheServiceProtocol) {
  ASSERT_TRUE(made_);
  const std::string store = NoteStore("client-channels.db");
  // One update per channel and pull: a burst of tasks comes over several pulls, in order; a task
  // too large for any reply fails that channel, not the notes.
  auto service =
      Start({"--long-poll-ms", "500", "--max-updates", "1", "--max-bytes", "3000"}, store);
  ASSERT_TRUE(service->Ready());
  const std::shared_ptr<Binding::AccessPoint> point = ConnectShared();
  ASSERT_NE(point, nullptr);
  {
    // Lives in an inner scope, so that it and its channels are gone, with their last calls made,
    // before the counts are read at the end.
    auto dispatcher = Dml::Client::RemoteSubscriptionDispatcher::Create(point);
    // Makes the subscriber and starts the pulling that fills the channels, so the subscriber's ID
    // is not 0 from here on. The first interest is added only after the pull is under way.
    const Common::Error started = Dml::Client::StartProductionCycle(*dispatcher);
    ASSERT_EQ(started.GetCode(), 0u) << Text(started);
    ASSERT_NE(dispatcher->GetSubscriberId(), 0u);
    ViewManager_Proxy proxy(point);
    // Declared after the dispatcher that the channels refer to, so they are also destroyed before
    // it if an ASSERT leaves the block early.
    std::vector<std::unique_ptr<Dml::Client::RemoteChannel>> channels;
    for (const char16_t* type : {u"Note", u"Task"}) {
      TopicSpec spec;
      spec.Subscription = dispatcher->GetSubscriberId();
      spec.Interest = Dml::MakeTypeQuery(type, Factory());
      Topic topic;
      ASSERT_EQ(proxy.AddInterest(spec, topic).GetCode(), 0u);
      // Binds the client's channel to the interest that the service just made; from here on the
      // channel object also has to give that interest up.
      channels.push_back(
          std::make_unique<Dml::Client::RemoteChannel>(*dispatcher, topic.ID.Interest));
    }

    char text[512];
    std::snprintf(text, sizeof text, kNewNote, "from the client");
    StoreCommand({"put", store, scratch_->Write("client-note.txt", text)});
    ChannelReader noteReader;
    // One object plays both parts: it receives the changes, and it is told when the Read has
    // ended.
    channels[0]->Read(noteReader, noteReader);
    const std::optional<Common::Error> noted = noteReader.Wait();
    ASSERT_TRUE(noted.has_value());
    EXPECT_EQ(noted->GetCode(), 0u) << Text(*noted);
    EXPECT_EQ(noteReader.Kinds(), (std::vector<uint32_t>{0}));
    // The routing that the service puts on a key is for the dispatcher alone, and a reader must
    // get the object without it.
    EXPECT_FALSE(noteReader.Routed());

    StoreCommand({"put", store, EndToEnd::DemoObject("task-backup-check.txt"),
                  EndToEnd::DemoObject("task-quarterly-report.txt")});
    ChannelReader taskReader;
    // With one update per pull, the first Read may end with a single task, so reading goes on
    // until both have come. Five rounds bound the loop, and each waits for its end before the next
    // begins, since the reader holds one result at a time.
    for (int read = 0; read < 5 && taskReader.Kinds().size() < 2; ++read) {
      channels[1]->Read(taskReader, taskReader);
      const std::optional<Common::Error> tasks = taskReader.Wait();
      ASSERT_TRUE(tasks.has_value());
      ASSERT_EQ(tasks->GetCode(), 0u) << Text(*tasks);
    }
    EXPECT_EQ(taskReader.Kinds(), (std::vector<uint32_t>{0, 0}));

    // A title of 4000 characters against a cap of 3000 bytes: no reply can hold it.
    StoreCommand({"put", store, LargeTask(4000)});
    ChannelReader failing;
    channels[1]->Read(failing, failing);
    const std::optional<Common::Error> failed = failing.Wait();
    ASSERT_TRUE(failed.has_value());
    // The failure arrives as the result of the channel's own Read, so the reader sees an error
    // and, as checked next, no change that might be taken for valid data.
    EXPECT_EQ(failed->GetCode(), Viewhost::kErrorChannelOverflow) << Text(*failed);
    EXPECT_TRUE(failing.Kinds().empty());
    // Destroys the channels while the dispatcher and the connection still exist, since each needs
    // them to remove its interest.
    channels.clear();
  }
  // The channels removed their interests and the dispatcher unsubscribed as it went.
  const std::string counts = Control(control_, "counts");
  // One subscriber and two interests were made, and one unsubscribe followed. The number of pulls
  // depends on timing and is left out, and for the removals it is only checked that there were
  // some.
  EXPECT_NE(counts.find("m5=1 m6=2"), std::string::npos) << counts;
  EXPECT_NE(counts.find("m9=1"), std::string::npos) << counts;
  EXPECT_EQ(counts.find("m8=0"), std::string::npos) << counts;
}
