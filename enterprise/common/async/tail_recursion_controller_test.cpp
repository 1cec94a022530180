// The tail-recursion loop and the synchronization fork: steps that complete at once loop
// without nesting, completions on other threads, an owner about to block or staying busy, and
// the fork's notification rules.
#include "enterprise/common/async/tail_recursion_controller.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/common/event.h"
#include "enterprise/common/async/error.h"
#include "enterprise/common/async/service.h"
#include "enterprise/common/async/synchronization_fork.h"
#include "enterprise/common/async/waiting_handler.h"

namespace Async {
namespace {

uintptr_t StackMark() { return reinterpret_cast<uintptr_t>(__builtin_frame_address(0)); }

// A controller whose steps the test scripts: step n runs `script(n)`.
class ScriptedController : public TailRecursionController,
                           public std::enable_shared_from_this<ScriptedController> {
 public:
  std::shared_ptr<void> KeepAlive() override { return shared_from_this(); }
  void Step() override {
    const int n = steps.fetch_add(1);
    {
      std::lock_guard<std::mutex> lock(mutex);
      threads.push_back(Common::CurrentThreadId());
    }
    script(n);
  }

  std::function<void(int)> script;
  std::atomic<int> steps{0};
  std::mutex mutex;  // guards threads
  std::vector<uint64_t> threads;
};

// Waits for a condition with a time limit.
bool Eventually(const std::function<bool()>& condition) {
  for (int i = 0; i < 2000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return condition();
}

// Without a service every step runs in the one loop; with one, a tick may hand the loop to a
// service thread, but no thread nests steps.
TEST(TailRecursionControllerTest, StepsThatCompleteAtOnceLoopWithoutNesting) {
  auto controller = std::make_shared<ScriptedController>();
  constexpr int kSteps = 20000;
  const uint64_t self = Common::CurrentThreadId();
  uintptr_t low = UINTPTR_MAX, high = 0;
  Common::Event done(true, false);
  controller->script = [&](int n) {
    if (Common::CurrentThreadId() == self) {
      const uintptr_t mark = StackMark();
      low = std::min(low, mark);
      high = std::max(high, mark);
    }
    if (n + 1 < kSteps) {
      controller->Continue();
    } else {
      done.Set();
    }
  };
  controller->Run();
  ASSERT_TRUE(done.Wait(20000));
  EXPECT_EQ(controller->steps.load(), kSteps);
  EXPECT_LT(high - low, 4096u);
  if (!GetService()) {
    for (uint64_t thread : controller->threads) EXPECT_EQ(thread, self);
  }
}

TEST(TailRecursionControllerTest, ACompletionOnAnotherThreadRunsTheNextStepThere) {
  auto controller = std::make_shared<ScriptedController>();
  std::thread completer;
  controller->script = [&](int n) {
    if (n == 0) {
      completer = std::thread([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        controller->Continue();
      });
    }
  };
  controller->Run();  // ends with the first step still open
  EXPECT_EQ(controller->steps.load(), 1);
  completer.join();
  ASSERT_EQ(controller->steps.load(), 2);
  EXPECT_NE(controller->threads[1], Common::CurrentThreadId());
}

// The first step frees the controller and then waits for what the second step does: the
// detachment hands the loop on (to the service, or at once on this thread without one).
TEST(TailRecursionControllerTest, AnOwnerAboutToWaitHandsTheLoopOn) {
  auto controller = std::make_shared<ScriptedController>();
  WaitingHandler secondRan(true);
  controller->script = [&](int n) {
    if (n == 0) {
      controller->Continue();
      EXPECT_TRUE(IsSuccess(secondRan.Wait(nullptr)));
    } else if (n == 1) {
      secondRan.Completed(Common::NoError);
    }
  };
  controller->Run();
  ASSERT_TRUE(Eventually([&] { return controller->steps.load() == 2; }));
  std::lock_guard<std::mutex> lock(controller->mutex);
  if (GetService()) {
    EXPECT_NE(controller->threads[1], Common::CurrentThreadId());
  } else {
    EXPECT_EQ(controller->threads[1], Common::CurrentThreadId());
  }
}

// The first step frees the controller and then stays busy: with a service a metronome tick
// hands the next step to it before the busy call returns.
TEST(TailRecursionControllerTest, ABusyOwnerIsRelievedAtTheTick) {
  if (!GetService()) GTEST_SKIP() << "no service";
  auto controller = std::make_shared<ScriptedController>();
  controller->script = [&](int n) {
    if (n != 0) return;
    controller->Continue();
    Eventually([&] { return controller->steps.load() == 2; });
  };
  controller->Run();
  EXPECT_EQ(controller->steps.load(), 2);
  std::lock_guard<std::mutex> lock(controller->mutex);
  EXPECT_NE(controller->threads[1], Common::CurrentThreadId());
}

TEST(TailRecursionControllerTest, KeepAliveHoldsTheOwnerThroughThePass) {
  struct Tracked : ScriptedController {
    ~Tracked() override { destroyed->store(true); }
    std::shared_ptr<std::atomic<bool>> destroyed = std::make_shared<std::atomic<bool>>(false);
  };
  auto owner = std::make_shared<Tracked>();
  const std::shared_ptr<std::atomic<bool>> destroyed = owner->destroyed;
  Tracked* raw = owner.get();
  raw->script = [&](int) {
    owner.reset();  // the test lets go; the pass still holds it
    EXPECT_FALSE(destroyed->load());
  };
  raw->Run();
  EXPECT_TRUE(destroyed->load());
}

// Completions race the owning loop from many threads: each step runs exactly once, after the
// previous one, however the loops meet.
TEST(TailRecursionControllerTest, CompletionsFromOtherThreadsStartEachStepOnce) {
  auto controller = std::make_shared<ScriptedController>();
  constexpr int kSteps = 300;
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  std::mutex threadsMutex;
  std::vector<std::thread> completers;
  Common::Event done(true, false);
  controller->script = [&](int n) {
    if (running.fetch_add(1) != 0) overlapped.store(true);
    if (n + 1 == kSteps) {
      running.fetch_sub(1);
      done.Set();
      return;
    }
    if (n % 3 == 0) {
      running.fetch_sub(1);
      controller->Continue();
      return;
    }
    std::lock_guard<std::mutex> lock(threadsMutex);
    completers.emplace_back([&, n] {
      if (n % 2) std::this_thread::sleep_for(std::chrono::microseconds(100));
      running.fetch_sub(1);
      controller->Continue();
    });
  };
  controller->Run();
  ASSERT_TRUE(done.Wait(20000));
  EXPECT_EQ(controller->steps.load(), kSteps);
  EXPECT_FALSE(overlapped.load());
  std::vector<std::thread> joined;
  {
    std::lock_guard<std::mutex> lock(threadsMutex);
    joined.swap(completers);
  }
  for (std::thread& thread : joined) thread.join();
}

class TestFork : public SynchronizationFork {
 public:
  struct Ran {
    std::atomic<uint64_t> on{0};
    Common::Event event{true, false};
  };

  ~TestFork() override { Stop(); }
  bool ShouldFork() override { return should; }
  std::unique_ptr<Work> MakeWork() override {
    if (!withWork) return nullptr;
    // Shared with the work, which may still be finishing on a service thread.
    auto run = [ran = ran] {
      ran->on.store(Common::CurrentThreadId());
      ran->event.Set();
    };
    return std::make_unique<SilentWorkAdaptor<decltype(run)>>(run, nullptr);
  }

  bool should = false;
  bool withWork = false;
  std::shared_ptr<Ran> ran = std::make_shared<Ran>();
};

class RecordingCallback : public ScopedSynchronizationCallback {
 public:
  bool OnWait(Job*) override {
    ++told;
    return false;
  }
  int told = 0;
};

TEST(SynchronizationForkTest, CountsWaitsAndForksAndTellsTheChainBelow) {
  struct Case {
    bool should;
    bool withWork;
    uint32_t forks;
  };
  for (const Case& c : {Case{false, false, 0}, Case{true, false, 1}, Case{true, true, 1}}) {
    RecordingCallback below;
    {
      TestFork fork;
      fork.should = c.should;
      fork.withWork = c.withWork;
      NotifyWait(nullptr);
      EXPECT_EQ(fork.Waits(), 1u);
      EXPECT_EQ(fork.Forks(), c.forks);
      EXPECT_EQ(below.told, 1);  // never reported as handled
      if (c.withWork) {
        ASSERT_TRUE(fork.ran->event.Wait(10000));
        if (GetService()) {
          EXPECT_NE(fork.ran->on.load(), Common::CurrentThreadId());
        } else {
          EXPECT_EQ(fork.ran->on.load(), Common::CurrentThreadId());
        }
      }
    }
  }
}

// The owning thread's waits and the metronome's tick notify the fork at the same time; both
// counters see every notification.
TEST(SynchronizationForkTest, WaitsAndTheTickCountTogether) {
  Service* service = GetService();
  if (!service) GTEST_SKIP() << "no service";
  Metronome& metronome = service->GetMetronomeSource().GetMetronome(1);
  for (int round = 0; round < 20; ++round) {
    TestFork fork;
    ASSERT_TRUE(fork.Start(metronome));
    uint32_t waits = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(5);
    while (std::chrono::steady_clock::now() < until) {
      NotifyWait(nullptr);
      ++waits;
    }
    fork.Stop();
    EXPECT_GE(fork.Waits(), waits);
    EXPECT_LE(fork.Waits(), waits + 1);
    EXPECT_EQ(fork.Forks(), 0u);
  }
}

}  // namespace
}  // namespace Async
