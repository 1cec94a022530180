// The built tool listening to the service process: the snapshot and then every change that the
// store command makes from another process, how listening ends, and the roads to the service.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/common/testing/scratch_dir.h"
#include "platform/viewhost/testing/service_process.h"
#include "platform/wardel/testing/forced_failure.h"
#include "tests/demo_store.h"
#include "tests/run_tool.h"
#include "tests/service_suite.h"

namespace EndToEnd {
namespace {

using namespace std::chrono_literals;
using ViewhostTesting::ServiceProcess;

// Generous for the sanitizer builds; a healthy run takes a small part of each.
constexpr auto kPrompt = 10s;

// The directory of the test builds of libraries (the security library that fails on request).
std::string TestLibraries() {
  const char* binaries = std::getenv("TARNWICK_BINARY_DIR");
  return std::string(binaries ? binaries : ".") + "/lib/testing";
}

class ListenTest : public ServiceSuite {
 protected:
  ListenTest() : ServiceSuite("tarnwick_listen_case") {}
  static void SetUpTestSuite() { MakeWorld("tarnwick_listen_test"); }

  void SetUp() override {
    ServiceSuite::SetUp();
    if (HasFatalFailure()) return;
    empty_ = scratch_.Path("nobody");
    ASSERT_EQ(::mkdir(empty_.c_str(), 0700), 0);
    store_ = scratch_.Path("tasks.db");
    MakeStore(store_, DemoObjects());
  }

  // The service over this test's store as the selectors DML (46) and HUB (33), with `extra`.
  void StartService(const std::vector<std::string>& extra = {"--interface-version", "1"}) {
    std::vector<std::string> flags = {"--service", "33"};
    flags.insert(flags.end(), extra.begin(), extra.end());
    service_ = std::make_unique<ServiceProcess>(
        world_->Arguments(sockets_, scratch_.Path("control"), flags, store_));
    ASSERT_TRUE(service_->Ready());
  }

  // What the tool needs to find the service: the socket directory and the test CA.
  Environment Settings(const std::string& sockets = {}) const {
    return {{"TARNWICK_IPC_DIR", sockets.empty() ? sockets_ : sockets},
            {"TARNWICK_TLS_CA_FILE", world_->Certificates().caFile}};
  }

  std::string TlsHost() const { return "127.0.0.1:" + std::to_string(service_->Port()); }

  // A task object file with the id ...-<id> named `title`.
  std::string TaskFile(int id, const std::string& title) const {
    char guid[40];
    std::snprintf(guid, sizeof guid, "00000000-0000-0000-0000-%012X", id);
    return scratch_.Write("task-" + std::to_string(id) + "-" + title + ".txt",
                          ".Composite().Property('ID').Guid(" + std::string(guid) +
                              ").Trait('PrimaryKey').Nil().End().End()"
                              ".Property('Title').String('" +
                              title + "').End().Trait('Is').String('Task').End().End()\n");
  }

  void Store(const std::string& command, const std::string& file) const {
    const RunResult r = RunProgram(BinaryPath("storrow-store"), {command, store_, file});
    ASSERT_EQ(r.status, 0) << command << ": " << r.errors;
  }

  // A listening session over `road`: the snapshot of the demo tasks, then a created, an updated
  // and a deleted task written by the store command, each block whole as soon as it is printed,
  // and a character that ends it with status 0.
  void ListenToChanges(const std::vector<std::string>& road,
                       const std::function<void(StreamingRun&)>& whileListening = {}) {
    std::vector<std::string> args = road;
    args.push_back("Task");
    StreamingRun run(ToolPath(), args, Settings(), true);
    std::string text;
    ASSERT_TRUE(ReadUntil(run, text, "</created>\n\n", world_->Tasks(), kPrompt)) << text;
    EXPECT_EQ(text.rfind("<created id=\"", 0), 0u) << text;
    EXPECT_EQ(Count(text, "<created id=\""), world_->Tasks()) << text;
    if (whileListening) whileListening(run);

    const std::string made = TaskFile(0x51, "Water the plants");
    Store("put", made);
    ASSERT_TRUE(ReadUntil(run, text, "</created>\n\n", world_->Tasks() + 1, kPrompt)) << text;
    // The new task's block, and the id that its later blocks carry.
    const size_t title = text.find("    Title (Common::String) = Water the plants\n");
    ASSERT_NE(title, std::string::npos) << text;
    const size_t header = text.rfind("<created id=\"", title);
    EXPECT_NE(text.find("ID (Common::Guid) = 00000000-0000-0000-0000-000000000051", header),
              std::string::npos);
    const std::string id = text.substr(header + 13, 36);

    Store("replace", TaskFile(0x51, "Water the garden"));
    ASSERT_TRUE(ReadUntil(run, text, "</updated>\n\n", 1, kPrompt)) << text;
    const size_t updated = text.find("<updated id=\"" + id + "\" time=\"");
    ASSERT_NE(updated, std::string::npos) << text;
    EXPECT_GT(updated, title);
    EXPECT_NE(text.find("  <key>\n", updated), std::string::npos);
    EXPECT_NE(text.find("Water the garden", updated), std::string::npos);

    Store("delete", made);
    ASSERT_TRUE(ReadUntil(run, text, "</deleted>\n\n", 1, kPrompt)) << text;
    const size_t deleted = text.find("<deleted id=\"" + id + "\" time=\"");
    ASSERT_NE(deleted, std::string::npos) << text;
    EXPECT_GT(deleted, updated);
    // Nothing but whole blocks.
    EXPECT_EQ(text.substr(text.size() - 2), "\n\n");

    // The character comes while a Read waits for changes: the Read is canceled at once, so the
    // tool ends well before the service's long poll (2 s) would.
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(run.SendInput("q"));
    EXPECT_EQ(run.Wait(kPrompt), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - sent, 1500ms);
  }

  std::string empty_;
  std::string store_;
  std::unique_ptr<ServiceProcess> service_;
};

TEST_F(ListenTest, LocalRoadSnapshotThenCreatedUpdatedDeletedInOrder) {
  StartService();
  // Any host with DML takes the local road: the host word is never looked at.
  ListenToChanges({"no-such-host.invalid", "nobody", "unused", "DML"});
}

TEST_F(ListenTest, TlsRoadListensAsWell) {
  StartService();
  ListenToChanges({TlsHost(), ViewhostTesting::kUser, ViewhostTesting::kPassword, "HUB"},
                  [](StreamingRun& run) {
                    // Once listening, the process list no longer shows the password.
                    std::ifstream file("/proc/" + std::to_string(run.Pid()) + "/cmdline");
                    const std::string words((std::istreambuf_iterator<char>(file)),
                                            std::istreambuf_iterator<char>());
                    EXPECT_NE(words.find("HUB"), std::string::npos);
                    EXPECT_EQ(words.find(ViewhostTesting::kPassword), std::string::npos);
                  });
}

// Version 1 of the view manager polls one view per subscription; 2 and 0 (what an older service
// reports) read channels of one subscription per connection. The tool listens the same way to
// each.
TEST_F(ListenTest, EveryViewManagerVersionListens) {
  for (const char* version : {"1", "2", "0"}) {
    SCOPED_TRACE(std::string("version ") + version);
    StartService({"--interface-version", version});
    ListenToChanges({"localhost", "u", "p", "HUB"});
    service_.reset();
  }
}

TEST_F(ListenTest, InputAtItsEndPrintsTheSnapshotAndEnds) {
  StartService();
  const auto start = std::chrono::steady_clock::now();
  const RunResult r = EndToEnd::Run({"localhost", "u", "p", "HUB", "Task"}, Settings(), "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, kPrompt);
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(Count(r.output, "</created>\n\n"), world_->Tasks()) << r.output;
  EXPECT_EQ(r.errors, "");
}

TEST_F(ListenTest, AClosedInputIsAnInputAtItsEnd) {
  StartService();
  // Closed, standard input would be taken by the connection's socket and read from there.
  const RunResult r = RunProgram(
      "/bin/sh", {"-c", "exec \"$0\" \"$@\" <&-", ToolPath(), "localhost", "u", "p", "HUB", "Task"},
      Settings(), "", kPrompt);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(Count(r.output, "</created>\n\n"), world_->Tasks()) << r.output;
}

TEST_F(ListenTest, AKilledServiceIsToolError7AfterTheCharacter) {
  StartService();
  StreamingRun run(ToolPath(), {"localhost", "u", "p", "HUB", "Task"}, Settings(), true);
  std::string text;
  ASSERT_TRUE(ReadUntil(run, text, "</created>\n\n", world_->Tasks(), kPrompt)) << text;
  service_->Kill();
  // Nothing is said until the operator speaks.
  const size_t before = text.size();
  run.Read(text, 1500ms);
  EXPECT_EQ(text.size(), before) << text.substr(before);
  EXPECT_TRUE(run.Running());
  ASSERT_TRUE(run.SendInput("\n"));
  EXPECT_EQ(run.Wait(kPrompt), 7);
  while (run.Read(text, 100ms)) {
  }
  EXPECT_EQ(text.substr(before).rfind("Error 0x7: Subscription has ended with error.\n|", 0), 0u)
      << text.substr(before);
}

TEST_F(ListenTest, LocalhostWithHubTakesTheLocalRoad) {
  StartService();
  // Reports, so that the road is all that differs. "localhost" over TLS would go to the default
  // port, where nothing listens.
  const RunResult r = EndToEnd::Run({"localhost", "u", "p", "HUB", "Task", "report"}, Settings());
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(Count(r.output, "</object>\n\n"), world_->Tasks()) << r.output;
}

TEST_F(ListenTest, OtherHostsTakeTls) {
  StartService();
  // No local socket to be found: what answers is the TLS port.
  const RunResult r = EndToEnd::Run(
      {TlsHost(), ViewhostTesting::kUser, ViewhostTesting::kPassword, "HUB", "Task", "report"},
      Settings(empty_));
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(Count(r.output, "</object>\n\n"), world_->Tasks()) << r.output;
}

TEST_F(ListenTest, ConnectionFailuresAreToolError3WithTheCause) {
  StartService();
  const std::string wrong = "wrong-Pa55word";
  Environment otherCa = Settings();
  otherCa["TARNWICK_TLS_CA_FILE"] = world_->Certificates().otherCaFile;
  const struct {
    std::vector<std::string> args;
    Environment env;
    std::string first;  // the tool's own line
    std::string cause;  // in the IPC library's lines after it
  } cases[] = {
      {{TlsHost(), ViewhostTesting::kUser, wrong, "HUB", "Task"},
       Settings(),
       "Failed to bind to host.",
       "The login was refused"},
      {{TlsHost(), ViewhostTesting::kUser, ViewhostTesting::kPassword, "HUB", "Task"},
       otherCa,
       "Failed to bind to host.",
       "was not accepted"},
      // The host is reached and the login is right, but no service answers there as VLT.
      {{TlsHost(), ViewhostTesting::kUser, ViewhostTesting::kPassword, "VLT", "Task"},
       Settings(),
       "Failed to connect to VLT",
       "is not served here"},
      {{"localhost", "u", "p", "HUB", "Task"},
       Settings(empty_),
       "Failed to create local connection with HUB",
       "No service is listening at " + empty_},
      {{"anywhere", "u", "p", "DML", "Task"},
       Settings(empty_),
       "Failed to create local connection with DML",
       "No service is listening at " + empty_},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first + " / " + c.cause);
    const RunResult r = EndToEnd::Run(c.args, c.env);
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.output.rfind("Error 0x3: " + c.first + "\n|", 0), 0u) << r.output;
    EXPECT_NE(r.output.find(c.cause), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find(wrong), std::string::npos);
    EXPECT_EQ(r.output.find(ViewhostTesting::kPassword), std::string::npos);
    EXPECT_EQ(r.errors, "");
  }
}

// Security is initialized before any connection, for every selector but DB. A failure of the
// library's own is asked of its test build, which the tool loads in place of the one that ships.
TEST_F(ListenTest, ASecurityFailureEndsWithItsTextAndCode) {
  Environment badCa = Settings();
  badCa["TARNWICK_TLS_CA_FILE"] = scratch_.Path("no-such-ca.pem");
  Environment forced = Settings();
  forced[Wardel::kForceFailureVariable] = "error";
  forced["LD_LIBRARY_PATH"] = TestLibraries();
  const struct {
    Environment env;
    std::string first;
    int status;
  } cases[] = {
      {badCa,
       "Error 0x2740001: The CA certificate file " + scratch_.Path("no-such-ca.pem") +
           " cannot be read or holds no certificate.\n",
       1},
      {forced, "Error 0x2740003: ", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    // Even the local road, which needs no certificate, does not start.
    const RunResult r = EndToEnd::Run({"localhost", "u", "p", "HUB", "Task"}, c.env);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.output.rfind(c.first, 0), 0u) << r.output;
    // A store opened directly needs no security at all.
    const RunResult direct = EndToEnd::Run({store_, "u", "p", "DB", "Task"}, c.env);
    EXPECT_EQ(direct.status, 0) << direct.output;
    EXPECT_EQ(Count(direct.output, "</object>\n\n"), world_->Tasks()) << direct.output;
  }
}

// The library that ships fails on no request: the tool reports through the service as ever.
TEST_F(ListenTest, TheSecurityLibraryThatShipsHasNoFailureOnRequest) {
  StartService();
  for (const char* mode : {"error", "noblock", "badblock"}) {
    SCOPED_TRACE(mode);
    Environment asked = Settings();
    asked[Wardel::kForceFailureVariable] = mode;
    const RunResult r = EndToEnd::Run({"localhost", "u", "p", "HUB", "Task", "report"}, asked);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(Count(r.output, "</object>\n\n"), world_->Tasks()) << r.output;
  }
}

}  // namespace
}  // namespace EndToEnd
