// The roads to the service process when things go wrong: refused TLS logins, a service killed
// on the TLS road, a long poll canceled or cut off, many calls at once, peers that send frames
// which are not ours, and bursts of calls that must leave nothing behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/common/error_text.h"
#include "core/common/utf.h"
#include "enterprise/common/dml/type_query.h"
#include "enterprise/common/ipc/component_registry.h"
#include "enterprise/common/ipc/request_impl.h"
#include "enterprise/common/por/in_memory_unit_factory.h"
#include "enterprise/common/por/utils.h"
#include "platform/parvel/frame.h"
#include "platform/parvel/ipc_client_api.h"
#include "platform/parvel/ipc_error.h"
#include "platform/parvel/settings.h"
#include "platform/parvel/stream.h"
#include "platform/parvel/testing/transport_test_support.h"
#include "platform/viewhost/testing/service_process.h"
#include "platform/viewhost/testing/service_test.h"
#include "platform/viewhost/testing/view_requests.h"
#include "platform/viewhost/view_service.h"
#include "platform/wardel/security_api.h"
#include "tests/demo_store.h"
#include "tests/run_tool.h"
#include "xidl/view_management.h"
#include "xidl/view_management_serialization.h"

namespace {

using ViewhostTesting::AcquireUpdatesRequest;
using ViewhostTesting::Control;
using ViewhostTesting::DynamicViewRequest;
using ViewhostTesting::kPassword;
using ViewhostTesting::kService;
using ViewhostTesting::kUser;
using ViewhostTesting::ServiceProcess;
using ViewhostTesting::StaticViewRequest;
using UnitPointer = std::shared_ptr<const Por::View::Unit>;
using Snapshot = std::vector<UnitPointer>;
using Updates = std::vector<Dml::ViewManagement::ViewUpdate>;
using Clock = std::chrono::steady_clock;

enum class Road { kLocal, kTls };
constexpr Road kRoads[] = {Road::kLocal, Road::kTls};

const char* RoadName(Road road) { return road == Road::kLocal ? "local" : "TLS"; }

std::string Text(const Common::Error& error) {
  return Common::Utf16ToUtf8(Common::GetErrorText(error));
}

Common::Error Call(Binding::AccessPoint& point, std::unique_ptr<Binding::Request> request) {
  return Binding::ExecuteRequest(point, request);
}

// Sends `request` without waiting; the pending call lands in `call`.
Common::Error Send(Binding::AccessPoint& point, std::unique_ptr<Binding::Request> request,
                   std::unique_ptr<Binding::PendingCall>& call) {
  Binding::PendingCall* made = nullptr;
  const Common::Error error = point.Execute(request, &made);
  call.reset(made);
  if (error.GetCode() == 0 && !call) return Common::Error(1, u"no pending call", {});
  return error;
}

// Polls `done` every 10 ms until it holds or `limit` has passed.
template <class Done>
bool WaitUntil(Done done, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto until = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

class ViewhostRoadTest : public ViewhostTesting::ServiceTest {
 protected:
  static void SetUpTestSuite() { MakeWorld("viewhost_road_test"); }

  static void PutTask(const std::string& store, const std::string& file) {
    const EndToEnd::RunResult r = EndToEnd::RunProgram(EndToEnd::BinaryPath("storrow-store"),
                                                       {"put", store, EndToEnd::DemoObject(file)});
    ASSERT_EQ(r.status, 0) << r.errors;
  }

  static Common::Error Connect(Road road, const ServiceProcess& service,
                               std::unique_ptr<Binding::AccessPoint>& point) {
    if (road == Road::kLocal) return ParvelTesting::ConnectLocal(kService, point);
    return world_->ConnectTls(service.Port(), kPassword, point);
  }

  // Binds to the TLS port trusting `caFile`; only the bind, as the tool's binder does it.
  static Common::Error Bind(int port, const std::string& caFile, const std::string& password) {
    setenv(Wardel::kCaFileVariable, caFile.c_str(), 1);
    if (Security_Initialize(0, 0, 0) != 0) return Common::Error(1, u"security", {});
    std::unique_ptr<Binding::ServiceBrowser> browser;
    return ParvelTesting::BindTls("127.0.0.1:" + std::to_string(port), kUser, password, browser);
  }

  // Sends a long poll of `view` on `point` into `updates`, the call into `call`, and attaches
  // `handler`; succeeds once the poll is parked at the service: counted there, and a while later
  // still waiting, as nothing changes in the store.
  ::testing::AssertionResult ParkLongPoll(Binding::AccessPoint& point, uint32_t view,
                                          Updates& updates,
                                          std::unique_ptr<Binding::PendingCall>& call,
                                          ParvelTesting::RecordingHandler& handler) {
    const std::string before = Control(control_, "counts");
    const Common::Error sent = Send(point, AcquireUpdatesRequest(view, updates), call);
    if (sent.GetCode() != 0) return ::testing::AssertionFailure() << "send: " << Text(sent);
    const Common::Error attached = call->Attach(&handler);
    if (attached.GetCode() != 0) {
      return ::testing::AssertionFailure() << "attach: " << Text(attached);
    }
    if (!WaitUntil([&] { return Control(control_, "counts") != before; })) {
      return ::testing::AssertionFailure() << "the service never counted the poll";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return ::testing::AssertionSuccess();
  }

  // A raw stream to the service on `road`, logged in when `login`; null when that fails.
  std::unique_ptr<Parvel::Stream> RawStream(Road road, const ServiceProcess& service, bool login) {
    std::unique_ptr<Parvel::Stream> stream;
    Common::Error error;
    if (road == Road::kLocal) {
      const int fd = ParvelTesting::ConnectUnix(sockets_ + "/service-" + std::to_string(kService));
      if (fd < 0) return nullptr;
      stream = Parvel::MakeSocketStream(fd);
    } else {
      setenv(Wardel::kCaFileVariable, world_->Certificates().caFile.c_str(), 1);
      if (Security_Initialize(0, 0, 0) != 0) return nullptr;
      const int fd =
          Parvel::ConnectTcp("127.0.0.1", static_cast<uint16_t>(service.Port()), 5000, error);
      if (fd < 0) return nullptr;
      SSL_CTX* context = Security_GetClientTlsContext();
      stream =
          Parvel::MakeTlsStream(fd, context, Parvel::TlsRole::kClient, "127.0.0.1", 5000, error);
      SSL_CTX_free(context);
      if (!stream) return nullptr;
    }
    stream->SetReadTimeout(5000);
    if (!login) return stream;
    const Parvel::HelloBody hello{kService, road == Road::kTls ? kUser : "",
                                  road == Road::kTls ? kPassword : ""};
    const std::string frame =
        Parvel::EncodeFrame(Parvel::FrameType::kHello, 0, Parvel::EncodeHello(hello));
    Parvel::Frame welcome;
    if (!stream->WriteAll(frame.data(), frame.size()) ||
        Parvel::ReadFrame([&](void* b, size_t s) { return stream->ReadExactly(b, s); },
                          Parvel::kDefaultMaxBody, welcome)
                .GetCode() != 0 ||
        welcome.type != Parvel::FrameType::kWelcome) {
      return nullptr;
    }
    return stream;
  }
};

TEST_F(ViewhostRoadTest, RefusedTlsBindsSayWhichCheckFailed) {
  ASSERT_TRUE(world_->Made());
  const auto& certificates = world_->Certificates();
  auto service = Start();
  ASSERT_TRUE(service->Ready());
  auto otherHost = Start({"--cert", certificates.otherHostCert, "--key", certificates.otherHostKey,
                          "--control", control_ + "-other", "--socket-dir", sockets_ + "-other"});
  ASSERT_TRUE(otherHost->Ready());
  struct Case {
    const char* name;
    int port;
    std::string caFile;
    std::string password;
    unsigned code;
    const char* says;  // in the error's text
  };
  const Case cases[] = {
      {"wrong password", service->Port(), certificates.caFile, "not-the-password",
       Parvel::kErrorLoginRefused, "wrong user name or password"},
      {"CA that signed nothing here", service->Port(), certificates.otherCaFile, kPassword,
       Parvel::kErrorCertificate, "local issuer"},
      {"certificate of another host", otherHost->Port(), certificates.caFile, kPassword,
       Parvel::kErrorCertificate, "mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Common::Error error = Bind(c.port, c.caFile, c.password);
    const std::string text = Text(error);
    EXPECT_EQ(error.GetCode(), c.code) << text;
    EXPECT_NE(text.find(c.says), std::string::npos) << text;
    EXPECT_EQ(text.find(c.password), std::string::npos) << text;
  }
  // A certificate fault names the host it was about.
  EXPECT_NE(Text(Bind(service->Port(), certificates.otherCaFile, kPassword)).find("127.0.0.1"),
            std::string::npos);
  // None of it reached a method, and the right CA and password still get in.
  EXPECT_EQ(Control(control_, "counts"), "m1=0 m2=0 m3=0 m4=0 m5=0 m6=0 m7=0 m8=0 m9=0");
  EXPECT_EQ(Bind(service->Port(), certificates.caFile, kPassword).GetCode(), 0u);
}

TEST_F(ViewhostRoadTest, ServiceKilledMidCallOnTheTlsRoadFailsTheCallPromptly) {
  ASSERT_TRUE(world_->Made());
  auto service = Start({"--delay-ms", "20000"});
  ASSERT_TRUE(service->Ready());
  std::unique_ptr<Binding::AccessPoint> remote;
  const Common::Error connected = Connect(Road::kTls, *service, remote);
  ASSERT_EQ(connected.GetCode(), 0u) << Text(connected);
  Snapshot snapshot{nullptr};
  std::unique_ptr<Binding::PendingCall> call;
  ASSERT_EQ(Send(*remote, StaticViewRequest(u"Task", snapshot), call).GetCode(), 0u);
  ASSERT_TRUE(
      WaitUntil([&] { return Control(control_, "counts").find("m2=1") != std::string::npos; }));
  const auto start = Clock::now();
  service->Kill();
  EXPECT_EQ(call->Wait(0).GetCode(), Parvel::kErrorConnectionLost);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
  EXPECT_EQ(snapshot.size(), 1u);  // the failed call left the caller's vector alone
  // Later calls fail at once with the same error.
  Snapshot later;
  EXPECT_EQ(Call(*remote, StaticViewRequest(u"Task", later)).GetCode(),
            Parvel::kErrorConnectionLost);
}

TEST_F(ViewhostRoadTest, CancelDuringALongPollEndsAtOnceAndTheConnectionGoesOn) {
  ASSERT_TRUE(world_->Made());
  const std::string store = NoteStore("cancel.db");
  auto service = Start({}, store);
  ASSERT_TRUE(service->Ready());
  for (Road road : kRoads) {
    SCOPED_TRACE(RoadName(road));
    std::unique_ptr<Binding::AccessPoint> point;
    ASSERT_EQ(Connect(road, *service, point).GetCode(), 0u);
    uint32_t view = 0;
    Snapshot snapshot;
    ASSERT_EQ(Call(*point, DynamicViewRequest(u"Task", view, snapshot)).GetCode(), 0u);

    auto updates = std::make_unique<Updates>();
    std::unique_ptr<Binding::PendingCall> call;
    ParvelTesting::RecordingHandler handler;
    ASSERT_TRUE(ParkLongPoll(*point, view, *updates, call, handler));
    // A second poll of the view while this one runs on is refused at once.
    const auto second = Clock::now();
    Updates refused;
    EXPECT_EQ(Call(*point, AcquireUpdatesRequest(view, refused)).GetCode(),
              Viewhost::kErrorViewBusy);
    EXPECT_LT(Clock::now() - second, std::chrono::milliseconds(500));
    const auto start = Clock::now();
    ASSERT_EQ(call->Cancel().GetCode(), 0u);
    ASSERT_TRUE(handler.WaitFinished(std::chrono::seconds(5)));
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(500));
    {
      std::lock_guard<std::mutex> lock(handler.mutex);
      EXPECT_EQ(handler.events, (std::vector<std::string>{"failure", "finished"}));
      EXPECT_EQ(handler.failure.GetCode(), Parvel::kErrorCanceled);
      EXPECT_NE(handler.finishThread, std::this_thread::get_id());
    }
    // The call and what its reply would have been read into go at once; nothing arrives later.
    call.reset();
    updates.reset();

    // The connection serves the next calls at once, a poll of the same view among them (the
    // canceled one may still be ending at the service), and the view still sees what changes.
    Updates nothing{Dml::ViewManagement::ViewUpdate{}};
    const Common::Error polled = Call(*point, AcquireUpdatesRequest(view, nothing));
    ASSERT_EQ(polled.GetCode(), 0u) << Text(polled);
    EXPECT_TRUE(nothing.empty());
    Snapshot notes;
    ASSERT_EQ(Call(*point, StaticViewRequest(u"Note", notes)).GetCode(), 0u);
    EXPECT_EQ(notes.size(), 1u);
    PutTask(store, road == Road::kLocal ? "task-backup-check.txt" : "task-quarterly-report.txt");
    Updates seen;
    for (int i = 0; i < 5 && seen.empty(); ++i) {
      const Common::Error pulled = Call(*point, AcquireUpdatesRequest(view, seen));
      ASSERT_EQ(pulled.GetCode(), 0u) << Text(pulled);
    }
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].Type, 0u);  // created
  }
}

TEST_F(ViewhostRoadTest, ParkedLongPollFailsWhenItsConnectionDrops) {
  ASSERT_TRUE(world_->Made());
  const std::string store = NoteStore("drop.db");
  auto service = Start({}, store);
  ASSERT_TRUE(service->Ready());
  for (Road road : kRoads) {
    for (bool serviceDrops : {true, false}) {
      SCOPED_TRACE(std::string(RoadName(road)) + (serviceDrops ? ", service drops" : ", client"));
      std::unique_ptr<Binding::AccessPoint> point;
      ASSERT_EQ(Connect(road, *service, point).GetCode(), 0u);
      uint32_t view = 0;
      Snapshot snapshot;
      ASSERT_EQ(Call(*point, DynamicViewRequest(u"Task", view, snapshot)).GetCode(), 0u);
      Updates updates;
      std::unique_ptr<Binding::PendingCall> call;
      ParvelTesting::RecordingHandler handler;
      ASSERT_TRUE(ParkLongPoll(*point, view, updates, call, handler));

      const auto start = Clock::now();
      if (serviceDrops) {
        ASSERT_EQ(Control(control_, "drop"), "ok");
      } else {
        point.reset();
      }
      ASSERT_TRUE(handler.WaitFinished(std::chrono::seconds(5)));
      // Well before the long poll would have ended by itself.
      EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1000));
      {
        std::lock_guard<std::mutex> lock(handler.mutex);
        EXPECT_EQ(handler.events, (std::vector<std::string>{"failure", "finished"}));
        EXPECT_EQ(handler.failure.GetCode(), Parvel::kErrorConnectionLost);
      }
      if (point) {
        Updates later;
        EXPECT_EQ(Call(*point, AcquireUpdatesRequest(view, later)).GetCode(),
                  Parvel::kErrorConnectionLost);
      }
      call.reset();
      point.reset();

      // The service serves a new connection, on which the old view is unknown.
      std::unique_ptr<Binding::AccessPoint> again;
      ASSERT_EQ(Connect(road, *service, again).GetCode(), 0u);
      Updates none;
      EXPECT_EQ(Call(*again, AcquireUpdatesRequest(view, none)).GetCode(),
                Viewhost::kErrorUnknownView);
    }
  }
  // Nothing of the dropped polls holds the service: it stops at once when asked.
  const auto start = Clock::now();
  service->Terminate();
  EXPECT_EQ(service->ExitStatus(), 0);
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1500));
}

TEST_F(ViewhostRoadTest, HundredConcurrentCallsOverOneAccessPointAndOverSeveral) {
  ASSERT_TRUE(world_->Made());
  // Each call waits at the service, so calls that were served one after another would take 10 s.
  auto service = Start({"--delay-ms", "100"});
  ASSERT_TRUE(service->Ready());
  constexpr size_t kCalls = 100;
  size_t notes = 0;
  for (const std::string& file : EndToEnd::DemoObjects()) {
    if (file.find("/note-") != std::string::npos) ++notes;
  }
  ASSERT_GT(notes, 0u);
  size_t sent = 0;
  for (Road road : kRoads) {
    for (size_t points : {size_t{1}, size_t{10}}) {
      SCOPED_TRACE(std::string(RoadName(road)) + ", " + std::to_string(points) + " points");
      std::vector<std::unique_ptr<Binding::AccessPoint>> connected(points);
      for (auto& point : connected) ASSERT_EQ(Connect(road, *service, point).GetCode(), 0u);
      std::vector<Snapshot> snapshots(kCalls);
      std::vector<std::unique_ptr<Binding::PendingCall>> calls(kCalls);
      const auto start = Clock::now();
      // Sent from several threads at once, each over its share of the points.
      std::vector<std::thread> senders;
      std::atomic<int> failedSends{0};
      for (size_t t = 0; t < 10; ++t) {
        senders.emplace_back([&, t] {
          for (size_t i = t; i < kCalls; i += 10) {
            const std::u16string type = i % 2 ? u"Task" : u"Note";
            if (Send(*connected[i % points], StaticViewRequest(type, snapshots[i]), calls[i])
                    .GetCode() != 0) {
              failedSends.fetch_add(1);
            }
          }
        });
      }
      for (std::thread& sender : senders) sender.join();
      ASSERT_EQ(failedSends.load(), 0);
      for (size_t i = 0; i < kCalls; ++i) {
        const Common::Error result = calls[i]->Wait(0);
        ASSERT_EQ(result.GetCode(), 0u) << i << ": " << Text(result);
      }
      EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
      sent += kCalls;
      // Each call got its own reply: the tasks for odd calls, the notes for even ones.
      for (size_t i = 0; i < kCalls; ++i) {
        ASSERT_FALSE(snapshots[i].empty()) << i;
        EXPECT_EQ(snapshots[i].size(), i % 2 ? world_->Tasks() : notes) << i;
        bool several = false;
        EXPECT_EQ(Dml::ObjectTypeName(*snapshots[i][0], several),
                  std::u16string(i % 2 ? u"Task" : u"Note"))
            << i;
      }
    }
  }
  EXPECT_EQ(Control(control_, "counts"),
            "m1=0 m2=" + std::to_string(sent) + " m3=0 m4=0 m5=0 m6=0 m7=0 m8=0 m9=0");
}

TEST_F(ViewhostRoadTest, FramesThatAreNotOursCloseOnlyTheirConnection) {
  ASSERT_TRUE(world_->Made());
  auto service = Start();
  ASSERT_TRUE(service->Ready());
  const auto withLength = [](std::string frame, uint32_t length) {
    for (int i = 0; i < 4; ++i) frame[12 + i] = static_cast<char>((length >> (8 * i)) & 0xFF);
    return frame;
  };
  const std::string call =
      Parvel::EncodeFrame(Parvel::FrameType::kCall, 1,
                          Parvel::EncodeCallHeader({Viewhost::kComponent, 2}) + "<not a packet>");
  struct Case {
    const char* name;
    bool login;
    std::string bytes;
  };
  const Case cases[] = {
      {"not a frame before the login", false, "GET / HTTP/1.0\r\n\r\n"},
      {"other magic", true, "HTTP" + call.substr(4)},
      {"other version", true, call.substr(0, 4) + '\x07' + call.substr(5)},
      {"unknown type", true, call.substr(0, 5) + '\x63' + call.substr(6)},
      {"call shorter than its header", true,
       Parvel::EncodeFrame(Parvel::FrameType::kCall, 1, "abc")},
      {"a service's frame", true,
       Parvel::EncodeFrame(Parvel::FrameType::kReply, 1, Parvel::EncodeReply({}, ""))},
      // Only the header: the service must close without waiting for 16 MiB that never come.
      {"over the cap", true, withLength(call.substr(0, 16), Parvel::kDefaultMaxBody + 1)},
      {"length of 4 GiB", true, withLength(call.substr(0, 16), 0xFFFFFFFFu)},
  };
  for (Road road : kRoads) {
    // A connection with a view open, whose calls go on while others misbehave.
    std::unique_ptr<Binding::AccessPoint> bystander;
    ASSERT_EQ(Connect(road, *service, bystander).GetCode(), 0u);
    uint32_t view = 0;
    Snapshot snapshot;
    ASSERT_EQ(Call(*bystander, DynamicViewRequest(u"Task", view, snapshot)).GetCode(), 0u);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(RoadName(road)) + ": " + c.name);
      std::unique_ptr<Parvel::Stream> raw = RawStream(road, *service, c.login);
      ASSERT_NE(raw, nullptr);
      ASSERT_TRUE(raw->WriteAll(c.bytes.data(), c.bytes.size()));
      // The service closes: the read ends long before its 5 s bound, with nothing to read.
      const auto start = Clock::now();
      char byte;
      EXPECT_FALSE(raw->ReadExactly(&byte, 1));
      EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
      raw.reset();

      Snapshot tasks;
      const Common::Error served = Call(*bystander, StaticViewRequest(u"Task", tasks));
      ASSERT_EQ(served.GetCode(), 0u) << Text(served);
      EXPECT_EQ(tasks.size(), world_->Tasks());
    }
    Updates updates{Dml::ViewManagement::ViewUpdate{}};
    EXPECT_EQ(Call(*bystander, AcquireUpdatesRequest(view, updates)).GetCode(), 0u);
    EXPECT_TRUE(updates.empty());
  }
  // No frame of them reached a method: only the bystanders' calls were counted.
  const std::string served = std::to_string(std::size(cases) * 2);
  EXPECT_EQ(Control(control_, "counts"),
            "m1=2 m2=" + served + " m3=2 m4=0 m5=0 m6=0 m7=0 m8=0 m9=0");
  EXPECT_EQ(::kill(service->Pid(), 0), 0);
}

}  // namespace

namespace {

// AddressSanitizer keeps freed memory for a while on purpose, and ThreadSanitizer keeps shadow
// memory beside every byte touched and hands little back: there memory says nothing.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kMemoryCounts = false;
#else
constexpr bool kMemoryCounts = true;
#endif

// Reads the service's figures until two readings 500 ms apart agree on the descriptors (at most
// 10 s): what it holds when nothing happens.
ViewhostTesting::ProcessFigures Settled(pid_t pid) {
  ViewhostTesting::ProcessFigures last = ViewhostTesting::Figures(pid);
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const ViewhostTesting::ProcessFigures now = ViewhostTesting::Figures(pid);
    if (now.descriptors == last.descriptors) return now;
    last = now;
  }
  return last;
}

}  // namespace

TEST_F(ViewhostRoadTest, ABurstOfPipelinedCallsLeavesTheServiceAsItWas) {
  ASSERT_TRUE(world_->Made());
  auto service = Start();
  ASSERT_TRUE(service->Ready());
  constexpr size_t kPoints = 10;
  constexpr size_t kCallsEach = 5000;
  std::vector<std::unique_ptr<Binding::AccessPoint>> points(kPoints);
  for (auto& point : points) ASSERT_EQ(Connect(Road::kLocal, *service, point).GetCode(), 0u);
  std::atomic<size_t> served{0};
  std::atomic<size_t> busy{0};
  std::vector<std::string> failures(kPoints);
  // Each connection sends all its calls before it waits for the first reply; each is served or
  // refused as busy.
  const auto burst = [&](size_t callsEach) {
    std::vector<std::thread> clients;
    for (size_t p = 0; p < kPoints; ++p) {
      clients.emplace_back([&, p, callsEach] {
        std::vector<Snapshot> snapshots(callsEach);
        std::vector<std::unique_ptr<Binding::PendingCall>> calls(callsEach);
        for (size_t i = 0; i < callsEach; ++i) {
          const Common::Error sent =
              Send(*points[p], StaticViewRequest(u"Note", snapshots[i]), calls[i]);
          if (sent.GetCode() != 0) {
            failures[p] = "send: " + Text(sent);
            return;
          }
        }
        for (size_t i = 0; i < callsEach; ++i) {
          const Common::Error result = calls[i]->Wait(0);
          if (result.GetCode() == 0) {
            served.fetch_add(1);
          } else if (result.GetCode() == Parvel::kErrorServiceBusy) {
            busy.fetch_add(1);
          } else if (failures[p].empty()) {
            failures[p] = Text(result);
          }
        }
      });
    }
    for (std::thread& client : clients) client.join();
  };
  // A small burst first: the service opens its fixed set of store connections once.
  burst(50);
  const ViewhostTesting::ProcessFigures idle = Settled(service->Pid());
  ASSERT_GT(idle.descriptors, 0);

  served.store(0);
  busy.store(0);
  burst(kCallsEach);
  for (const std::string& failure : failures) EXPECT_EQ(failure, "");
  EXPECT_EQ(served.load() + busy.load(), kPoints * kCallsEach);
  EXPECT_GT(served.load(), 0u);

  // A few seconds later it holds about what it held before the burst.
  ViewhostTesting::ProcessFigures after;
  const bool settled = WaitUntil(
      [&] {
        after = ViewhostTesting::Figures(service->Pid());
        return after.descriptors <= idle.descriptors + 2 && after.threads <= idle.threads + 2 &&
               (!kMemoryCounts || after.residentKb <= idle.residentKb + 8 * 1024);
      },
      std::chrono::seconds(20));
  EXPECT_TRUE(settled) << "descriptors " << idle.descriptors << " -> " << after.descriptors
                       << ", resident " << idle.residentKb << " kB -> " << after.residentKb
                       << " kB, threads " << idle.threads << " -> " << after.threads << "; served "
                       << served.load() << ", busy " << busy.load();
  // The connections go on.
  for (auto& point : points) {
    Snapshot notes;
    EXPECT_EQ(Call(*point, StaticViewRequest(u"Note", notes)).GetCode(), 0u);
  }
}

TEST_F(ViewhostRoadTest, AfterABurstOfLargeCallsTheServiceHandsItsMemoryBack) {
  ASSERT_TRUE(world_->Made());
  auto service = Start();
  ASSERT_TRUE(service->Ready());
  constexpr size_t kPoints = 10;
  std::vector<std::unique_ptr<Binding::AccessPoint>> points(kPoints);
  for (auto& point : points) {
    ASSERT_EQ(Connect(Road::kLocal, *service, point).GetCode(), 0u);
    Snapshot notes;
    ASSERT_EQ(Call(*point, StaticViewRequest(u"Note", notes)).GetCode(), 0u);
  }
  const ViewhostTesting::ProcessFigures idle = Settled(service->Pid());
  // Queries of 8 MB each (as the packet holds them), all at once: a pattern that nothing matches.
  Dml::ViewSpec large = Dml::MakeTypeQuery(u"Task", ViewhostTesting::Factory());
  std::unique_ptr<Por::Construction::Unit> pattern =
      Por::Util::CopyOrCreateComposite(large.Pattern.get(), ViewhostTesting::Factory());
  Por::Util::SetProperty(*pattern, Por::NameKey("Title"),
                         ViewhostTesting::Factory().CreateString(std::u16string(3 << 20, u'q')),
                         ViewhostTesting::Factory());
  large.Pattern = std::move(pattern);
  std::vector<std::thread> clients;
  std::vector<unsigned> results(kPoints, 1);
  for (size_t p = 0; p < kPoints; ++p) {
    clients.emplace_back([&, p] {
      Snapshot none{nullptr};
      results[p] = Call(*points[p], StaticViewRequest(large, none)).GetCode();
    });
  }
  for (std::thread& client : clients) client.join();
  for (size_t p = 0; p < kPoints; ++p) EXPECT_EQ(results[p], 0u) << p;
  const ViewhostTesting::ProcessFigures peak = ViewhostTesting::Figures(service->Pid());
  EXPECT_GT(peak.peakKb, idle.residentKb + 64 * 1024);  // the burst did cost memory

  ViewhostTesting::ProcessFigures after;
  const bool handedBack = WaitUntil(
      [&] {
        after = ViewhostTesting::Figures(service->Pid());
        return !kMemoryCounts || after.residentKb <= idle.residentKb + 16 * 1024;
      },
      std::chrono::seconds(20));
  EXPECT_TRUE(handedBack) << "resident " << idle.residentKb << " kB -> peak " << peak.peakKb
                          << " kB -> " << after.residentKb << " kB";
}
