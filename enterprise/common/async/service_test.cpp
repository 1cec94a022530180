// The job service seen from the system: work and metronome waits performed under a job
// control, and the process without a service.
#include "enterprise/common/async/service.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "enterprise/common/async/action_adaptor.h"
#include "enterprise/common/async/error.h"
#include "enterprise/common/async/job_control.h"
#include "enterprise/common/async/test_support.h"
#include "enterprise/common/async/waiting_handler.h"

namespace Async {
namespace {

class ServiceTest : public testing::Test {
 protected:
  // A skip in SetUp keeps the test body from running, so the tests use service_ without a null
  // check.
  void SetUp() override {
    service_ = GetService();
    if (!service_) GTEST_SKIP() << "the process runs without a job service";
  }

  Service* service_ = nullptr;
};

// Records the thread it ran on and returns a distinctive failure, 0x31, so the test can tell that
// the result came from Execute.
class ThreadWork : public Work {
 public:
  Common::Error Execute() override {
    thread = std::this_thread::get_id();
    return Testing::MakeFailure(0x31);
  }
  void Discard() override {}

  std::thread::id thread;
};

TEST_F(ServiceTest, ExecuteRunsTheWorkElsewhereUnderAJobControl) {
  ThreadWork work;
  // std::ref is needed because Work cannot be copied; the placeholder takes the handler supplied
  // when the action is performed.
  auto bound = std::bind(&Service::Execute, service_, std::ref(work), std::placeholders::_1);
  ActionRefAdaptor<decltype(bound)> action(bound);
  JobControl control;
  WaitingHandler handler(true);
  control.Perform(action, &handler, nullptr);
  // Waiting comes first: the completion follows Execute, so work.thread is written before the next
  // line reads it.
  EXPECT_EQ(handler.Wait(nullptr).GetCode(), 0x31u);
  EXPECT_NE(work.thread, std::this_thread::get_id());
}

TEST_F(ServiceTest, MetronomeWaitUnderAJobControlTicksOrEndsCanceled) {
  Metronome& metronome = service_->GetMetronomeSource().GetMetronome(60);
  auto bound = std::bind(&Metronome::WaitTick, &metronome, std::placeholders::_1);
  ActionRefAdaptor<decltype(bound)> action(bound);
  JobControl control;
  WaitingHandler handler(true);

  control.Perform(action, &handler, nullptr);
  EXPECT_TRUE(IsSuccess(handler.Wait(nullptr)));

  // The same control and handler serve again, which works because the first wait has completed.
  // That wait ended on a tick, so nearly the whole 60 ms period should remain for Cancel to come
  // before the next one.
  control.Perform(action, &handler, nullptr);
  control.Cancel();
  EXPECT_TRUE(IsCanceled(handler.Wait(nullptr)));
  EXPECT_EQ(control.State(), JobControl::STATE_BEGIN);
}

// Checks both directions: with the setting at "none" GetService must return null, and with it
// unset or different it must not.
TEST(NoServiceTest, SettingNoneRunsWithoutAService) {
  const char* setting = std::getenv("TARNWICK_ASYNC_SERVICE");
  const bool none = setting && std::string(setting) == "none";
  EXPECT_EQ(GetService() == nullptr, none);
}

}  // namespace
}  // namespace Async
