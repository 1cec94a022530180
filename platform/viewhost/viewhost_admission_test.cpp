// The service program under many clients and hostile peers, with the built tool as the real
// client: peers that never log in lock nobody out, a hundred clients logging in at once are all
// served, a call whose client is killed ends at once and a stop is prompt, a second service on the
// same socket does not start, and a client the service cannot take is told so.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/parvel/ipc_client_api.h"
#include "platform/parvel/server/user_file.h"
#include "platform/parvel/testing/transport_test_support.h"
#include "platform/viewhost/testing/service_process.h"
#include "platform/viewhost/testing/service_test.h"
#include "tests/demo_store.h"
#include "tests/run_tool.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using EndToEnd::RunResult;
using EndToEnd::StreamingRun;
using ViewhostTesting::Control;
using ViewhostTesting::kPassword;
using ViewhostTesting::kUser;

// Generous for the sanitizer builds; a healthy run takes a small part of each.
constexpr auto kPrompt = 20s;

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Polls `done` every 10 ms until it holds or `limit` has passed.
template <class Done>
bool WaitUntil(Done done, std::chrono::milliseconds limit = 10s) {
  const auto until = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Peers that connect to the TLS port and never log in: idle ones send nothing, stalled ones the
// start of a TLS record and no more. Each one the service closes is opened again at once, as an
// attacker renews them, until the crowd goes.
class Crowd {
 public:
  Crowd(uint16_t port, int size, bool stalled, int addresses)
      : port_(port), stalled_(stalled), addresses_(addresses), peers_(size, -1) {
    for (size_t i = 0; i < peers_.size(); ++i) peers_[i] = Open(i);
    holder_ = std::thread([this] { Hold(); });
  }
  ~Crowd() {
    stop_.store(true);
    holder_.join();
    for (int fd : peers_) {
      if (fd >= 0) ::close(fd);
    }
  }
  // How many peers could be opened at first.
  int Opened() const {
    int opened = 0;
    for (int fd : peers_) opened += fd >= 0;
    return opened;
  }

 private:
  int Open(size_t i) const {
    const std::string source =
        addresses_ == 1 ? "127.0.0.1" : "127.0.0." + std::to_string(2 + i % addresses_);
    const int fd = ParvelTesting::ConnectTcpFrom(source, port_);
    // A handshake record of 512 bytes announced, one sent.
    if (fd >= 0 && stalled_) ::send(fd, "\x16\x03\x01\x02\x00\x01", 6, MSG_NOSIGNAL);
    return fd;
  }

  void Hold() {
    for (int round = 0; round < 6000 && !stop_.load(); ++round) {
      for (size_t i = 0; i < peers_.size(); ++i) {
        pollfd entry{peers_[i], POLLIN, 0};
        if (peers_[i] >= 0 && ::poll(&entry, 1, 0) == 0) continue;
        if (peers_[i] >= 0) ::close(peers_[i]);
        peers_[i] = Open(i);
      }
      std::this_thread::sleep_for(10ms);
    }
  }

  const uint16_t port_;
  const bool stalled_;
  const int addresses_;
  std::vector<int> peers_;  // the holder thread's once it runs
  std::atomic<bool> stop_{false};
  std::thread holder_;
};

class ViewhostAdmissionTest : public ViewhostTesting::ServiceTest {
 protected:
  static void SetUpTestSuite() { MakeWorld("viewhost_admission_test"); }

  void SetUp() override {
    ServiceTest::SetUp();
    ASSERT_TRUE(world_->Made());
  }

  // The service as HUB (33) too, so that the tool reaches it over TLS.
  std::unique_ptr<ViewhostTesting::ServiceProcess> StartHub(std::vector<std::string> extra = {},
                                                            const std::string& store = {}) {
    extra.insert(extra.begin(), {"--service", "33"});
    return Start(extra, store);
  }

  EndToEnd::Environment Settings() const {
    return {{"TARNWICK_IPC_DIR", sockets_},
            {"TARNWICK_TLS_CA_FILE", world_->Certificates().caFile}};
  }

  static std::string TlsHost(const ViewhostTesting::ServiceProcess& service) {
    return "127.0.0.1:" + std::to_string(service.Port());
  }

  // The tool's words for a report or a listener over `road`.
  static std::vector<std::string> Words(bool tls, const ViewhostTesting::ServiceProcess& service,
                                        bool report) {
    std::vector<std::string> words = {tls ? TlsHost(service) : "localhost", kUser, kPassword, "HUB",
                                      "Task"};
    if (report) words.push_back("report");
    return words;
  }

  // A new task object file with the id ...-<id>.
  std::string TaskFile(int id, const std::string& title) const {
    char guid[40];
    std::snprintf(guid, sizeof guid, "00000000-0000-0000-0000-%012X", id);
    return world_->Scratch().Write("task-" + std::to_string(id) + ".txt",
                                   ".Composite().Property('ID').Guid(" + std::string(guid) +
                                       ").Trait('PrimaryKey').Nil().End().End()"
                                       ".Property('Title').String('" +
                                       title + "').End().Trait('Is').String('Task').End().End()\n");
  }

  // A report, then a listener that sees the snapshot and a task put meanwhile, over TLS.
  void ReportAndListen(const ViewhostTesting::ServiceProcess& service, const std::string& store,
                       int taskId) {
    const RunResult report = EndToEnd::Run(Words(true, service, true), Settings());
    EXPECT_EQ(report.status, 0) << report.output;
    EXPECT_EQ(Count(report.output, "</object>\n\n"), world_->Tasks()) << report.output;

    StreamingRun run(EndToEnd::ToolPath(), Words(true, service, false), Settings(), true);
    std::string text;
    const auto readUntil = [&](size_t count) {
      const auto deadline = Clock::now() + kPrompt;
      while (Count(text, "</created>\n\n") < count && Clock::now() < deadline) {
        if (!run.Read(text, 100ms)) break;
      }
      return Count(text, "</created>\n\n") >= count;
    };
    ASSERT_TRUE(readUntil(world_->Tasks())) << text;
    const RunResult put = EndToEnd::RunProgram(EndToEnd::BinaryPath("storrow-store"),
                                               {"put", store, TaskFile(taskId, "Listened to")});
    ASSERT_EQ(put.status, 0) << put.errors;
    ASSERT_TRUE(readUntil(world_->Tasks() + 1)) << text;
    EXPECT_NE(text.find("Title (Common::String) = Listened to"), std::string::npos) << text;
    ASSERT_TRUE(run.SendInput("q"));
    EXPECT_EQ(run.Wait(kPrompt), 0);
  }

  // "open=<n> pending=<n> call-threads=<n>" from the control socket.
  std::string Connections() const { return Control(control_, "connections"); }
};

// Anyone who reaches the TLS port can open connections that never log in; however many, from one
// address or from many, idle or stalled in the handshake and renewed as the service closes them,
// a real client still reports and listens.
TEST_F(ViewhostAdmissionTest, PeersThatNeverLogInLockOutNoRealClient) {
  struct Case {
    const char* name;
    int size;
    bool stalled;
    int addresses;
  };
  const Case cases[] = {
      {"200 idle TCP connections from one address", 200, false, 1},
      {"200 idle TCP connections from 200 addresses", 200, false, 200},
      {"64 stalled TLS handshakes", 64, true, 1},
  };
  int taskId = 0x700;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string store = world_->Scratch().Path("crowd-" + std::to_string(taskId) + ".db");
    EndToEnd::MakeStore(store, EndToEnd::DemoObjects());
    auto service = StartHub({}, store);
    ASSERT_TRUE(service->Ready());
    Crowd crowd(static_cast<uint16_t>(service->Port()), c.size, c.stalled, c.addresses);
    ASSERT_EQ(crowd.Opened(), c.size);
    std::this_thread::sleep_for(300ms);
    ReportAndListen(*service, store, ++taskId);
  }
}

// A hundred clients report at once over TLS against users of the default (costly) key derivation:
// every one of them is served.
TEST_F(ViewhostAdmissionTest, AHundredConcurrentTlsReportsWithTheDefaultUserFileAreAllServed) {
  const std::string users = world_->Scratch().Write(
      "default-users", Parvel::Server::UserFile::MakeLine(kUser, kPassword) + "\n");
  ASSERT_EQ(::chmod(users.c_str(), 0600), 0);
  auto service = StartHub({"--users", users});
  ASSERT_TRUE(service->Ready());
#if defined(__SANITIZE_ADDRESS__)
  // Key derivation runs about four times slower under AddressSanitizer's allocator, and the tool
  // waits ten seconds for its login: fewer clients show the same within that time.
  constexpr int kClients = 25;
#else
  constexpr int kClients = 100;
#endif
  std::vector<std::future<RunResult>> runs;
  for (int i = 0; i < kClients; ++i) {
    runs.push_back(std::async(std::launch::async, [&] {
      return EndToEnd::Run(Words(true, *service, true), Settings(), {}, 60s);
    }));
  }
  int served = 0;
  for (auto& run : runs) {
    const RunResult result = run.get();
    if (result.status == 0 && Count(result.output, "</object>\n\n") == world_->Tasks()) {
      ++served;
    } else {
      ADD_FAILURE() << "status " << result.status << ": " << result.output.substr(0, 400);
    }
  }
  EXPECT_EQ(served, kClients);
}

// A call whose client is killed ends within a second, whatever it was doing; and a stop ends the
// service within two seconds while a long call runs.
TEST_F(ViewhostAdmissionTest, AKilledClientsCallEndsAtOnceAndAStopIsPrompt) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "local");
    auto service = StartHub({"--delay-ms", "600000"});
    ASSERT_TRUE(service->Ready());
    {
      StreamingRun doomed(EndToEnd::ToolPath(), Words(tls, *service, true), Settings(), false);
      ASSERT_TRUE(WaitUntil(
          [&] { return Control(control_, "counts").find("m2=1") != std::string::npos; }, kPrompt));
      // The tool's own: its bind's connection ends as the tool connects again.
      EXPECT_TRUE(WaitUntil([&] { return Connections().rfind("open=1 ", 0) == 0; }))
          << Connections();
      const auto killed = Clock::now();
      ASSERT_EQ(::kill(doomed.Pid(), SIGKILL), 0);
      EXPECT_TRUE(WaitUntil([&] { return Connections().rfind("open=0 ", 0) == 0; }));
      EXPECT_LT(Clock::now() - killed, 1s) << Connections();
    }
    StreamingRun waiting(EndToEnd::ToolPath(), Words(tls, *service, true), Settings(), false);
    ASSERT_TRUE(WaitUntil(
        [&] { return Control(control_, "counts").find("m2=2") != std::string::npos; }, kPrompt));
    const auto asked = Clock::now();
    service->Terminate();
    EXPECT_EQ(service->ExitStatus(), 0);
    EXPECT_LT(Clock::now() - asked, 2s);
    EXPECT_NE(waiting.Wait(kPrompt), 0);  // its call was cut off with the service
  }
}

// A second service on the same socket directory and service id does not start, and the first one
// goes on serving; nothing that is not a stale socket is ever removed, and a service that cannot
// start says why.
TEST_F(ViewhostAdmissionTest, ASecondServiceOnTheSameSocketRefusesToStartAndTheFirstServesOn) {
  auto first = StartHub();
  ASSERT_TRUE(first->Ready());
  const std::string program = EndToEnd::BinaryPath("viewhost");
  const std::string blocked = world_->Scratch().Path("blocked-sockets");
  ASSERT_EQ(::mkdir(blocked.c_str(), 0700), 0);
  const std::string inTheWay =
      world_->Scratch().Write("blocked-sockets/service-46", "a file of the operator's");
  const std::string openUsers =
      world_->Scratch().Write("open-users", world_->Scratch().Read("users"));
  ASSERT_EQ(::chmod(openUsers.c_str(), 0666), 0);
  struct Case {
    const char* name;
    std::string sockets;
    std::vector<std::string> extra;
    std::string says;
  };
  const Case cases[] = {
      {"the same socket", sockets_, {}, "Another service already listens at " + sockets_},
      {"a file at the socket path", blocked, {}, inTheWay + " is in the way"},
      {"a socket directory without its parent",
       world_->Scratch().Path("missing/sockets"),
       {},
       "its parent directory does not exist"},
      {"a user file that others may write",
       world_->Scratch().Path("other-sockets"),
       {"--users", openUsers},
       openUsers + " may be written by other users"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RunResult second =
        EndToEnd::RunProgram(program, world_->Arguments(c.sockets, "", c.extra), {}, {}, 20s);
    EXPECT_EQ(second.status, 1) << second.errors;
    EXPECT_NE(second.errors.find(c.says), std::string::npos) << second.errors;
    EXPECT_EQ(second.output.find("ready"), std::string::npos);
  }
  EXPECT_EQ(world_->Scratch().Read("blocked-sockets/service-46"), "a file of the operator's");
  const RunResult report = EndToEnd::Run(Words(false, *first, true), Settings());
  EXPECT_EQ(report.status, 0) << report.output;
  EXPECT_EQ(Count(report.output, "</object>\n\n"), world_->Tasks()) << report.output;
}

// A client that the service cannot take (it serves as many connections as it may) is told so on
// either road, and a right login to a service that is not served says that.
TEST_F(ViewhostAdmissionTest, AClientTheServiceCannotTakeIsToldWhy) {
  auto service = StartHub({"--max-connections", "2"});
  ASSERT_TRUE(service->Ready());
  std::unique_ptr<Binding::AccessPoint> first, second;
  ASSERT_EQ(ParvelTesting::ConnectLocal(ViewhostTesting::kService, first).GetCode(), 0u);
  ASSERT_EQ(ParvelTesting::ConnectLocal(ViewhostTesting::kService, second).GetCode(), 0u);
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "local");
    const RunResult refused = EndToEnd::Run(Words(tls, *service, true), Settings());
    EXPECT_EQ(refused.status, 3) << refused.output;
    EXPECT_NE(refused.output.find("it already serves 2 connections"), std::string::npos)
        << refused.output;
  }
  first.reset();
  second.reset();
  std::vector<std::string> words = Words(true, *service, true);
  words[3] = "VLT";
  EXPECT_TRUE(WaitUntil([&] { return Connections().rfind("open=0 ", 0) == 0; }));
  const RunResult notServed = EndToEnd::Run(words, Settings());
  EXPECT_EQ(notServed.status, 3) << notServed.output;
  EXPECT_NE(notServed.output.find("is not served here"), std::string::npos) << notServed.output;
}

}  // namespace
