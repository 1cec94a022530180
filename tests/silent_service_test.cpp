// The built tool against a service that stops answering without closing its connections (the
// service process stopped with SIGSTOP): a report ends with a clear error within its deadline, a
// listener whose pull goes unanswered ends as with a lost service, and the tool asked to stop
// ends within a few seconds whatever the service does.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "core/common/testing/scratch_dir.h"
#include "platform/viewhost/testing/service_process.h"
#include "tests/demo_store.h"
#include "tests/run_tool.h"
#include "tests/service_suite.h"

namespace EndToEnd {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ViewhostTesting::ServiceProcess;

// Generous for the sanitizer builds; a healthy run takes a small part of each.
constexpr auto kPrompt = 20s;

double Seconds(Clock::duration duration) { return std::chrono::duration<double>(duration).count(); }

class SilentServiceTest : public ServiceSuite {
 protected:
  SilentServiceTest() : ServiceSuite("tarnwick_silent_case") {}
  static void SetUpTestSuite() { MakeWorld("tarnwick_silent_service_test"); }

  void SetUp() override {
    ServiceSuite::SetUp();
    if (HasFatalFailure()) return;
    control_ = scratch_.Path("control");
  }

  // The service as the selector HUB (33), with `extra` flags.
  void StartService(const std::vector<std::string>& extra) {
    std::vector<std::string> flags = {"--service", "33"};
    flags.insert(flags.end(), extra.begin(), extra.end());
    service_ = std::make_unique<ServiceProcess>(world_->Arguments(sockets_, control_, flags));
    ASSERT_TRUE(service_->Ready());
  }

  // What the tool needs to find the service, and `extra` settings.
  Environment Settings(const Environment& extra = {}) const {
    Environment settings = {{"TARNWICK_IPC_DIR", sockets_},
                            {"TARNWICK_TLS_CA_FILE", world_->Certificates().caFile}};
    settings.insert(extra.begin(), extra.end());
    return settings;
  }

  std::vector<std::string> Road(bool tls) const {
    if (!tls) return {"localhost", "u", "p", "HUB"};
    return {"127.0.0.1:" + std::to_string(service_->Port()), ViewhostTesting::kUser,
            ViewhostTesting::kPassword, "HUB"};
  }

  // Everything the tool still writes until its output ends (bounded).
  static void ReadToTheEnd(StreamingRun& run, std::string& text) {
    const auto deadline = Clock::now() + kPrompt;
    while (Clock::now() < deadline && run.Read(text, 100ms)) {
    }
  }

  // A listener started on `road` that has printed the demo tasks' snapshot; null when the
  // snapshot did not come.
  std::unique_ptr<StreamingRun> Listening(const std::vector<std::string>& road,
                                          const Environment& settings, std::string& text) {
    std::vector<std::string> args = road;
    args.push_back("Task");
    auto run = std::make_unique<StreamingRun>(ToolPath(), args, settings, true);
    if (!ReadUntil(*run, text, "</created>\n\n", world_->Tasks(), kPrompt)) return nullptr;
    return run;
  }

  std::string control_;
  std::unique_ptr<ServiceProcess> service_;
};

TEST_F(SilentServiceTest, AReportEndsWithAClearErrorWithinItsDeadline) {
  StartService({});
  // Each call is held a while in the service, so that it is stopped with the report's call in it.
  ASSERT_EQ(ViewhostTesting::Control(control_, "delay 30000"), "ok");
  const auto start = Clock::now();
  StreamingRun run(ToolPath(), {"localhost", "u", "p", "HUB", "Task", "report"},
                   Settings({{"TARNWICK_REPORT_DEADLINE_MS", "2000"}}), false);
  bool arrived = false;
  for (int i = 0; i < 200 && !arrived; ++i) {
    arrived = ViewhostTesting::Control(control_, "counts").find("m2=1 ") != std::string::npos;
    if (!arrived) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(arrived);
  service_->Pause();
  EXPECT_EQ(run.Wait(kPrompt), 5);
  const auto took = Clock::now() - start;
  std::string text;
  ReadToTheEnd(run, text);
  EXPECT_EQ(text.rfind("Error 0x5: ", 0), 0u) << text;
  EXPECT_NE(text.find("did not respond within 2000 milliseconds"), std::string::npos) << text;
  EXPECT_GE(took, 2s);
  EXPECT_LT(took, 10s) << Seconds(took);
  RecordProperty("seconds", std::to_string(Seconds(took)));
}

// The listener learns of a stopped service as of a killed one: once its pull has gone
// unanswered past its bound, nothing is said until the operator speaks, then tool error 7 with
// the reason.
TEST_F(SilentServiceTest, AListenerWhosePullGoesUnansweredEndsWithToolError7) {
  for (const char* version : {"1", "2"}) {
    SCOPED_TRACE(std::string("version ") + version);
    StartService({"--interface-version", version, "--long-poll-ms", "300"});
    std::string text;
    std::unique_ptr<StreamingRun> run =
        Listening(Road(false), Settings({{"TARNWICK_PULL_DEADLINE_MS", "3000"}}), text);
    ASSERT_NE(run, nullptr) << text;
    service_->Pause();
    // Past the bound of the pull that was out (sent at most one long poll ago), with room.
    const size_t before = text.size();
    run->Read(text, 6s);
    EXPECT_EQ(text.size(), before) << text.substr(before);
    EXPECT_TRUE(run->Running());
    const auto sent = Clock::now();
    ASSERT_TRUE(run->SendInput("\n"));
    EXPECT_EQ(run->Wait(kPrompt), 7);
    EXPECT_LT(Clock::now() - sent, 3s);
    ReadToTheEnd(*run, text);
    const std::string after = text.substr(before);
    EXPECT_EQ(after.rfind("Error 0x7: Subscription has ended with error.\n|", 0), 0u) << after;
    EXPECT_NE(after.find("did not respond within 3000 milliseconds"), std::string::npos) << after;
    run.reset();
    service_.reset();
  }
}

// Asked to stop while the service does not answer, the tool ends within a few seconds, on each
// road and with either kind of subscription.
TEST_F(SilentServiceTest, TheToolEndsSoonAfterTheCharacterWhileTheServiceIsStopped) {
  const struct {
    const char* version;
    bool tls;
  } cases[] = {{"1", false}, {"2", false}, {"2", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("version ") + c.version + (c.tls ? " over TLS" : " local"));
    StartService({"--interface-version", c.version});
    std::string text;
    std::unique_ptr<StreamingRun> run = Listening(Road(c.tls), Settings(), text);
    ASSERT_NE(run, nullptr) << text;
    service_->Pause();
    const size_t before = text.size();
    const auto sent = Clock::now();
    ASSERT_TRUE(run->SendInput("q"));
    EXPECT_EQ(run->Wait(kPrompt), 0);
    const auto took = Clock::now() - sent;
    EXPECT_LT(took, 6s) << Seconds(took);
    RecordProperty(std::string("seconds v") + c.version + (c.tls ? " tls" : " local"),
                   std::to_string(Seconds(took)));
    ReadToTheEnd(*run, text);
    EXPECT_EQ(text.substr(before), "");
    run.reset();
    service_.reset();
  }
}

}  // namespace
}  // namespace EndToEnd
