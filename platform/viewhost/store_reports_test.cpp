// The static reports' connections: a small set that reports share and wait for, closed once
// idle, and a wait for one that ends at the report's cancel.
#include "platform/viewhost/store_reports.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "core/common/testing/scratch_dir.h"
#include "enterprise/common/async/error.h"
#include "enterprise/common/dml/type_query.h"
#include "enterprise/common/por/in_memory_unit_factory.h"
#include "platform/storrow/store_errors.h"
#include "platform/viewhost/testing/test_objects.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

const Por::Construction::UnitFactory& Factory() {
  // Released and never deleted, so the one factory outlives each store and report that borrows it,
  // whatever the order of destruction at exit.
  static const auto* factory = Por::Construction::CreateInMemoryUnitFactory().release();
  return *factory;
}

// Calls `each` for every object, on the report's thread.
class Calling : public Dml::ReportReader {
 public:
  // The callback runs inside the report, so one that blocks keeps the report's connection in use
  // for as long.
  explicit Calling(std::function<void()> each) : each_(std::move(each)) {}
  void OnObject(const Por::View::Unit&) override { each_(); }

 private:
  std::function<void()> each_;
};

class StoreReportsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ViewhostTesting::PutObjects(store_, true, Factory(), 0, 20, u"Task", 16);
  }
  // Declared before the path and the query: members initialize in this order, and the path is
  // built from the directory.
  const Testing::ScratchDir scratch_{"store_reports_test"};
  const std::string store_ = scratch_.Path("tasks.db");
  const Dml::ViewSpec tasks_ = Dml::MakeTypeQuery(u"Task", Factory());
};

TEST_F(StoreReportsTest, ReportsShareASmallSetOfConnectionsThatCloseOnceIdle) {
  // A short idle limit, so that the closing thread acts within the test instead of after the
  // default two seconds.
  Viewhost::StoreReports reports(store_, Factory(), 2, milliseconds(100));
  std::atomic<size_t> most{0};
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        // Run does not hold the set's mutex while it delivers objects, so the callback can take it
        // through Open.
        auto reader = std::make_shared<Calling>([&] {
          size_t open = reports.Open();
          size_t seen = most.load();
          // Raises the maximum without losing another thread's: a failed exchange reloads `seen`.
          // With `open` 1, a `seen` reloaded as 2 ends the loop.
          while (open > seen && !most.compare_exchange_weak(seen, open)) {
          }
        });
        Viewhost::ReportCancel cancel;
        if (reports.Run(tasks_, reader, cancel).GetCode() != 0) failed.fetch_add(1);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failed.load(), 0);
  // A sample is taken while its own report holds a connection, so it counts at least that one.
  EXPECT_GE(most.load(), 1u);
  EXPECT_LE(most.load(), 2u);
  const auto deadline = Clock::now() + milliseconds(5000);
  while (reports.Open() != 0 && Clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  EXPECT_EQ(reports.Open(), 0u);
}

TEST_F(StoreReportsTest, AReportThatWaitsForAConnectionEndsAtItsCancel) {
  Viewhost::StoreReports reports(store_, Factory(), 1);
  // The first report holds the one connection until it is let go.
  std::mutex mutex;
  std::condition_variable changed;
  bool inside = false;
  bool letGo = false;
  // Called for each of the 20 objects; once `letGo` is set the predicate holds at once, so the
  // rest pass without waiting.
  auto holding = std::make_shared<Calling>([&] {
    std::unique_lock<std::mutex> lock(mutex);
    inside = true;
    changed.notify_all();
    changed.wait_for(lock, std::chrono::seconds(10), [&] { return letGo; });
  });
  Viewhost::ReportCancel first;
  auto running =
      std::async(std::launch::async, [&] { return reports.Run(tasks_, holding, first); });
  {
    std::unique_lock<std::mutex> lock(mutex);
    // From here the only connection is taken, so the next report has to wait in Take.
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return inside; }));
  }
  auto counting = std::make_shared<Calling>([] {});
  Viewhost::ReportCancel second;
  auto waiting =
      std::async(std::launch::async, [&] { return reports.Run(tasks_, counting, second); });
  EXPECT_EQ(waiting.wait_for(milliseconds(100)), std::future_status::timeout);
  const auto canceled = Clock::now();
  // Sets the flag, then wakes the waiters on the set; Take returns null and Run answers with the
  // canceled error, while the first report keeps its connection.
  second.Cancel();
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_TRUE(Async::IsCanceled(waiting.get()));
  EXPECT_LT(Clock::now() - canceled, milliseconds(1000));
  {
    std::lock_guard<std::mutex> lock(mutex);
    letGo = true;
  }
  changed.notify_all();
  EXPECT_EQ(running.get().GetCode(), 0u);
  // Canceled before it starts, a report opens nothing.
  Viewhost::ReportCancel early;
  early.Cancel();
  EXPECT_TRUE(Async::IsCanceled(reports.Run(tasks_, counting, early)));
  // The one left is the first report's, idle for less than the default limit; Take checks the
  // cancel before it looks at idle connections.
  EXPECT_EQ(reports.Open(), 1u);
}

TEST_F(StoreReportsTest, AStoreThatCannotBeOpenedGivesItsErrorAndItsPlaceBack) {
  // With room for one, a place not given back after the failed open would leave the second round
  // waiting in Take.
  Viewhost::StoreReports reports(scratch_.Path("missing.db"), Factory(), 1);
  auto counting = std::make_shared<Calling>([] {});
  for (int i = 0; i < 3; ++i) {
    Viewhost::ReportCancel cancel;
    // On a thread of its own, so that a stuck Run shows as a timeout.
    auto run =
        std::async(std::launch::async, [&] { return reports.Run(tasks_, counting, cancel); });
    ASSERT_EQ(run.wait_for(std::chrono::seconds(5)), std::future_status::ready) << i;
    EXPECT_EQ(run.get().GetCode(), Storrow::ERROR_STORE_MISSING);
  }
  EXPECT_EQ(reports.Open(), 0u);
}

}  // namespace
