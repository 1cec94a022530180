// A subscription without report over the in-process store's post office: the objects of the
// opening come first as created objects, exactly once and as they were, then the store's changes.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/common/utf.h"
#include "enterprise/common/async/error.h"
#include "enterprise/common/dml/scoped_post_office.h"
#include "enterprise/common/dml/subscribe_without_report.h"
#include "enterprise/common/dml/test_handler.h"
#include "platform/storrow/store_errors.h"
#include "platform/storrow/store_test_support.h"
#include "platform/storrow/store_writer.h"
#include "tests/run_tool.h"

namespace EndToEnd {
namespace {

using Done = Dml::Testing::ResultRecorder;

using namespace std::chrono_literals;
using Storrow::Testing::Factory;
using Storrow::Testing::MakeObject;
using Storrow::Testing::NameOf;
using Storrow::Testing::Text;
using Storrow::Testing::TypePattern;

// Keeps each event as a line. Any thread, one delivery at a time.
class Events : public Dml::SubscriptionReader {
 public:
  void OnCreated(const Por::View::Unit& object) override { Add("created " + NameOf(object)); }
  void OnUpdated(const Por::View::Unit&, const Por::View::Unit& diff) override {
    Add("updated to " + NameOf(diff));
  }
  void OnDeleted(const Por::View::Unit&) override { Add("deleted"); }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }

 private:
  void Add(std::string line) {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(std::move(line));
  }
  std::mutex mutex_;  // guards lines_
  std::vector<std::string> lines_;
};

// Stands for a subscription the caller held before.
struct Earlier : Dml::Subscription {
  std::shared_ptr<Async::Job> Read(Dml::SubscriptionReader&, Async::ActionHandler&) override {
    return nullptr;
  }
};

class SubscribeWithoutReportStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = scratch_.Path("store.db");
    RunResult made = RunProgram(BinaryPath("storrow-store"), {"create", store_});
    ASSERT_EQ(made.status, 0) << made.errors;
    Storrow::StoreWriter::Write(store_, [](Storrow::StoreWriter& writer) {
      writer.Put(*MakeObject(1, u"Task", u"a"));
      writer.Put(*MakeObject(2, u"Note", u"b"));
      writer.Put(*MakeObject(3, u"Task", u"c"));
      writer.Put(*MakeObject(4, u"Task", u"d"));
    });
    office_ = Dml::CreateScopedPostOffice(Common::Utf8ToUtf16(store_));
  }

  // The names a plain report of Task objects delivers, in its order.
  std::vector<std::string> ReportedTasks() {
    auto reader = std::make_shared<Storrow::Testing::RecordingReader>();
    Done done;
    Dml::ViewSpec query{TypePattern(u"Task"), nullptr};
    office_->Report(entry_, query, reader, done);
    EXPECT_EQ(done.Wait(20s).value_or(Common::NoError).GetCode(), 0u);
    return reader->Names();
  }

  Common::Error Open(const Dml::ViewSpec& query) {
    job_ = Dml::SubscribeWithoutReport(entry_, *office_, Factory(), query, holder_, opened_);
    std::optional<Common::Error> result = opened_.Wait(20s);
    EXPECT_TRUE(result.has_value()) << "the opening never completed";
    return result.value_or(Common::Error(0xdead, "not completed", Common::LineTag{}));
  }

  // One Read; its result, or none when it has not completed within the limit.
  std::optional<Common::Error> ReadOnce(Events& events, std::chrono::milliseconds limit = 20s) {
    Done done;
    std::shared_ptr<Async::Job> job = holder_->Read(events, done);
    std::optional<Common::Error> result = done.Wait(limit);
    if (!result && job) {
      job->Cancel();
      done.Wait(20s);
    }
    return result;
  }

  void Write(const std::function<void(Storrow::StoreWriter&)>& changes) {
    Storrow::StoreWriter::Write(store_, changes);
  }

  const ::Testing::ScratchDir scratch_{"subscribe_without_report_store"};
  std::string store_;
  Core::EntryPoint entry_{Common::MakeLineTag("subscribe_without_report_store_test", "Open", 1)};
  std::unique_ptr<Dml::PostOffice> office_;
  // Declared after the post office: the subscription ends before the store closes.
  std::unique_ptr<Dml::Subscription> holder_;
  Done opened_;
  std::shared_ptr<Async::Job> job_;
};

TEST_F(SubscribeWithoutReportStoreTest, OpeningObjectsComeOnceAsTheyWereThenTheChanges) {
  const std::vector<std::string> tasks = ReportedTasks();
  ASSERT_EQ(tasks.size(), 3u);
  ASSERT_EQ(Open({TypePattern(u"Task"), nullptr}).GetCode(), 0u);
  ASSERT_NE(holder_, nullptr);
  // Changed at the source before the first Read: the first Read still shows it as it was.
  Write([](Storrow::StoreWriter& writer) { writer.Replace(*MakeObject(1, u"Task", u"a2")); });

  Events events;
  Done first;
  EXPECT_EQ(holder_->Read(events, first), nullptr);
  ASSERT_EQ(first.Calls(), 1u);
  EXPECT_EQ(first.Wait(0ms)->GetCode(), 0u);
  std::vector<std::string> expected;
  for (const std::string& name : tasks) expected.push_back("created " + name);
  EXPECT_EQ(events.Lines(), expected);

  // Later Reads bring the changes, and never the opening objects again.
  Write([](Storrow::StoreWriter& writer) { writer.Put(*MakeObject(5, u"Task", u"e")); });
  expected.push_back("updated to a2");
  expected.push_back("created e");
  for (int i = 0; i < 20 && events.Lines().size() < expected.size(); ++i) {
    std::optional<Common::Error> result = ReadOnce(events);
    ASSERT_TRUE(result.has_value());
    ASSERT_EQ(result->GetCode(), 0u) << Text(*result);
  }
  EXPECT_EQ(events.Lines(), expected);
}

TEST_F(SubscribeWithoutReportStoreTest, FailedOpeningLeavesTheHolderAsItWas) {
  auto earlier = std::make_unique<Earlier>();
  Dml::Subscription* const kept = earlier.get();
  holder_ = std::move(earlier);
  const Common::Error result = Open({nullptr, nullptr});
  EXPECT_TRUE(Common::ChainHasCode(result, Storrow::ERROR_NO_PATTERN)) << Text(result);
  EXPECT_EQ(holder_.get(), kept);
}

TEST_F(SubscribeWithoutReportStoreTest, ParkedReadRefusesASecondOneAndEndsWhenCanceled) {
  ASSERT_EQ(Open({TypePattern(u"Note"), nullptr}).GetCode(), 0u);
  Events events;
  ASSERT_EQ(ReadOnce(events).value_or(Common::NoError).GetCode(), 0u);
  EXPECT_EQ(events.Lines(), std::vector<std::string>{"created b"});

  // Nothing has changed: the Read parks at the store.
  Done parked;
  std::shared_ptr<Async::Job> job = holder_->Read(events, parked);
  ASSERT_NE(job, nullptr);
  Events other;
  Done refused;
  EXPECT_EQ(holder_->Read(other, refused), nullptr);
  ASSERT_EQ(refused.Calls(), 1u);
  EXPECT_EQ(refused.Wait(0ms)->GetCode(), Async::ERROR_INVALID_RESULT);
  EXPECT_FALSE(parked.Wait(100ms).has_value());

  job->Cancel();
  std::optional<Common::Error> canceled = parked.Wait(20s);
  ASSERT_TRUE(canceled.has_value());
  EXPECT_TRUE(Async::IsCanceled(*canceled)) << Text(*canceled);

  // The subscription goes on after the cancel.
  Write([](Storrow::StoreWriter& writer) { writer.Put(*MakeObject(6, u"Note", u"f")); });
  for (int i = 0; i < 20 && events.Lines().size() < 2; ++i) {
    ASSERT_EQ(ReadOnce(events).value_or(Common::NoError).GetCode(), 0u);
  }
  EXPECT_EQ(events.Lines(), (std::vector<std::string>{"created b", "created f"}));
  EXPECT_TRUE(other.Lines().empty());
}

}  // namespace
}  // namespace EndToEnd
