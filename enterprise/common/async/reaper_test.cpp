// The reaper: steps run in turn on its one thread, and its end waits for them and runs what no
// thread took.
#include "enterprise/common/async/reaper.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace Async {
namespace {

using namespace std::chrono_literals;

// What the steps did, in order, and on which threads.
struct Log {
  std::mutex mutex;  // guards the fields below
  std::condition_variable changed;
  std::vector<std::string> steps;
  std::vector<std::thread::id> threads;
  bool open = false;  // a gate that held steps wait for

  void Add(const std::string& step) {
    std::lock_guard<std::mutex> lock(mutex);
    steps.push_back(step);
    threads.push_back(std::this_thread::get_id());
    changed.notify_all();
  }
  bool Await(size_t count) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, 10s, [&] { return steps.size() >= count; });
  }
  void WaitForTheGate() {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait_for(lock, 10s, [&] { return open; });
  }
  void OpenTheGate() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      open = true;
    }
    changed.notify_all();
  }
};

TEST(ReaperTest, StepsRunInTurnOnOneThreadOfTheirOwn) {
  Log log;
  Reaper reaper;
  reaper.Hand([&] { log.Add("a"); });
  reaper.Hand([&] {
    log.Add("b");
    reaper.Hand([&] { log.Add("from b"); });
  });
  reaper.Hand([&] { log.Add("c"); });
  ASSERT_TRUE(log.Await(4));
  std::lock_guard<std::mutex> lock(log.mutex);
  EXPECT_EQ(log.steps, (std::vector<std::string>{"a", "b", "c", "from b"}));
  for (const std::thread::id& thread : log.threads) {
    EXPECT_NE(thread, std::this_thread::get_id());
    EXPECT_EQ(thread, log.threads.front());
  }
}

// The end waits for the running step and the queued ones, so that nothing runs after it.
TEST(ReaperTest, ItsEndWaitsForEveryStepHandedBefore) {
  Log log;
  auto reaper = std::make_unique<Reaper>();
  reaper->Hand([&] {
    log.WaitForTheGate();
    log.Add("held");
  });
  reaper->Hand([&] { log.Add("queued"); });
  std::thread ending([&] { reaper.reset(); });
  std::this_thread::sleep_for(50ms);
  {
    std::lock_guard<std::mutex> lock(log.mutex);
    EXPECT_TRUE(log.steps.empty());
  }
  log.OpenTheGate();
  ending.join();
  std::lock_guard<std::mutex> lock(log.mutex);
  EXPECT_EQ(log.steps, (std::vector<std::string>{"held", "queued"}));
}

std::thread NoThread(std::function<void()>) {
  throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
}

// Without a thread, steps are kept, not lost: the end runs them.
TEST(ReaperTest, StepsThatNoThreadTookRunAtItsEnd) {
  Log log;
  {
    Reaper reaper(NoThread);
    reaper.Hand([&] { log.Add("first"); });
    reaper.Hand([&] { log.Add("second"); });
    std::lock_guard<std::mutex> lock(log.mutex);
    EXPECT_TRUE(log.steps.empty());
  }
  std::lock_guard<std::mutex> lock(log.mutex);
  EXPECT_EQ(log.steps, (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(log.threads, (std::vector<std::thread::id>(2, std::this_thread::get_id())));
}

}  // namespace
}  // namespace Async
