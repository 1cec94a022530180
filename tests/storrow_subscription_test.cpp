// End to end: objects that the store command writes from another process reach a subscription
// of this process as created, updated and deleted objects, in order and complete, also across a
// burst of thousands of changes; a parked subscription is woken by the other process's commit.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/common/testing/scratch_dir.h"
#include "core/common/utf.h"
#include "enterprise/common/dml/dml_core.h"
#include "enterprise/common/dml/get_object_key.h"
#include "enterprise/common/dml/scoped_post_office.h"
#include "enterprise/common/dml/test_handler.h"
#include "enterprise/common/por/utils.h"
#include "platform/storrow/store_subscription.h"
#include "platform/storrow/store_test_support.h"
#include "platform/storrow/store_watcher.h"
#include "tests/run_tool.h"

namespace EndToEnd {
namespace {

using namespace std::chrono_literals;
using Storrow::Testing::Factory;
using Storrow::Testing::NameOf;
using Storrow::Testing::TypePattern;

using Storrow::Testing::Listing;
using Done = Dml::Testing::ResultRecorder;

class StorrowSubscriptionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = scratch_.Path("store.db");
    RunResult made = RunProgram(BinaryPath("storrow-store"), {"create", store_});
    ASSERT_EQ(made.status, 0) << made.errors;
  }

  // The object file of object `id`: a `type` named `name`.
  std::string ObjectFile(int id, const std::string& type, const std::string& name) {
    return scratch_.Write(name + ".txt", Storrow::Testing::ObjectText(id, type, name));
  }

  void Store(const std::string& command, const std::vector<std::string>& files) {
    std::vector<std::string> args{command, store_};
    args.insert(args.end(), files.begin(), files.end());
    RunResult r = RunProgram(BinaryPath("storrow-store"), args, {}, {}, 60s);
    ASSERT_EQ(r.status, 0) << command << ": " << r.errors;
  }

  const ::Testing::ScratchDir scratch_{"storrow_subscription_e2e"};
  std::string store_;
};

TEST_F(StorrowSubscriptionTest, ChangesOfAnotherProcessArriveInOrderAndNothingIsLost) {
  Store("put", {ObjectFile(1, "Task", "before")});
  std::unique_ptr<Dml::PostOffice> office =
      Dml::CreateScopedPostOffice(Common::Utf8ToUtf16(store_));
  Core::EntryPoint entry(Common::MakeLineTag("storrow_subscription_test", "Subscribe", __LINE__));
  Dml::ViewSpec query{TypePattern(u"Task"), nullptr};
  auto snapshot = std::make_shared<Storrow::Testing::RecordingReader>();
  std::unique_ptr<Dml::Subscription> subscription;
  Done opened;
  office->Subscribe(entry, query, snapshot, subscription, opened);
  ASSERT_EQ(opened.Wait(20s).value_or(Common::NoError).GetCode(), 0u);
  ASSERT_NE(subscription, nullptr);
  EXPECT_EQ(snapshot->Names(), std::vector<std::string>{"before"});

  constexpr int kBurst = 3000;
  std::vector<std::string> expected;
  // Reads run all the time on a thread of their own while the other process writes.
  Listing listing;
  std::atomic<bool> stop{false};
  std::string readFailure;
  std::thread reader([&] {
    auto deadline = std::chrono::steady_clock::now() + 240s;  // sanitizer builds are slow
    while (!stop && std::chrono::steady_clock::now() < deadline) {
      Done read;
      std::shared_ptr<Async::Job> job = subscription->Read(listing, read);
      std::optional<Common::Error> result;
      while (!(result = read.Wait(50ms)) && !stop) {
      }
      if (!result) {
        job->Cancel();
        read.Wait(20s);
        return;
      }
      if (result->GetCode() != 0) {
        readFailure = Storrow::Testing::Text(*result);
        return;
      }
    }
  });

  std::vector<std::string> created;
  for (int i = 0; i < kBurst; ++i) {
    std::string name = "t" + std::to_string(10000 + i);
    created.push_back(ObjectFile(100 + i, "Task", name));
    expected.push_back("created " + name);
  }
  // Three processes of a thousand objects each, and objects the pattern does not see between.
  for (int part = 0; part < 3; ++part) {
    Store("put", std::vector<std::string>(created.begin() + part * 1000,
                                          created.begin() + (part + 1) * 1000));
    Store("put", {ObjectFile(90 + part, "Note", "note" + std::to_string(part))});
  }
  std::vector<std::string> renamed;
  for (int i = 0; i < 1000; ++i) {
    std::string name = "r" + std::to_string(10000 + i);
    renamed.push_back(ObjectFile(100 + i, "Task", name));
    expected.push_back("updated t" + std::to_string(10000 + i) + " to " + name);
  }
  Store("replace", renamed);
  Store("delete", std::vector<std::string>(created.begin() + 2000, created.end()));
  for (int i = 2000; i < kBurst; ++i) expected.push_back("deleted t" + std::to_string(10000 + i));

  for (int i = 0; i < 24000 && listing.Count() < expected.size() && readFailure.empty(); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  stop = true;
  reader.join();
  EXPECT_EQ(readFailure, "");
  std::vector<std::string> lines = listing.Lines();
  ASSERT_EQ(lines.size(), expected.size());
  for (size_t i = 0; i < lines.size(); ++i) ASSERT_EQ(lines[i], expected[i]) << "event " << i;
}

TEST_F(StorrowSubscriptionTest, ACommitOfAnotherProcessWakesAParkedSubscriptionAtOnce) {
  using Clock = std::chrono::steady_clock;
  // The fallback would look in an hour: whatever arrives was woken by the commit.
  Storrow::StoreWatcher::Options options;
  options.fallback = std::chrono::hours(1);
  Storrow::StoreWatcher watcher(options);
  Storrow::StoreSubscription subscription(store_, Dml::ViewSpec{TypePattern(u"Task"), nullptr},
                                          Factory(), watcher);
  subscription.Start(0);
  std::vector<double> delays;
  for (int round = 0; round < 5; ++round) {
    Listing listing;
    Done read;
    subscription.Read(listing, read);
    std::this_thread::sleep_for(50ms);  // parked before the other process starts
    const std::string name = "woken" + std::to_string(round);
    Store("put", {ObjectFile(200 + round, "Task", name)});
    // The commit came before the process ended; its delivery follows within moments.
    const Clock::time_point ended = Clock::now();
    const std::optional<Common::Error> result = read.Wait(10s);
    ASSERT_TRUE(result.has_value()) << "round " << round;
    EXPECT_EQ(result->GetCode(), 0u) << Storrow::Testing::Text(*result);
    EXPECT_EQ(listing.Lines(), std::vector<std::string>{"created " + name});
    delays.push_back(std::chrono::duration<double, std::milli>(Clock::now() - ended).count());
  }
  std::sort(delays.begin(), delays.end());
  EXPECT_LT(delays[delays.size() / 2], 100.0);
}

}  // namespace
}  // namespace EndToEnd
