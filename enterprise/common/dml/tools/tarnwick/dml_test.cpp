// Tests of the Report and Listen flows over a fake post office.
#include "enterprise/common/dml/tools/tarnwick/dml.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>

#include "enterprise/common/async/action.h"
#include "enterprise/common/async/base_job.h"
#include "enterprise/common/async/error.h"
#include "enterprise/common/dml/readers.h"
#include "enterprise/common/dml/tools/tarnwick/exit_code.h"
#include "enterprise/common/por/test_units.h"

namespace Tarnwick {
namespace {

using Por::Testing::Composite;
using Por::Testing::Named;
using Por::Testing::Nil;
using Por::Testing::Str;
using Por::Testing::WithTraits;

// Delivers its objects inline, then completes with `result`.
class FakePostOffice : public Dml::PostOffice {
 public:
  std::shared_ptr<Async::Job> Subscribe(const Core::EntryPoint&, const Dml::ViewSpec&,
                                        const std::shared_ptr<Dml::ReportReader>&,
                                        std::unique_ptr<Dml::Subscription>&,
                                        Async::ActionHandler& handler) override {
    handler.Completed(Common::Error(0x99, "not here", Common::LineTag{}));
    return nullptr;
  }
  std::shared_ptr<Async::Job> Report(const Core::EntryPoint& entry, const Dml::ViewSpec&,
                                     const std::shared_ptr<Dml::ReportReader>& reader,
                                     Async::ActionHandler& handler) override {
    entryFile = entry.File;
    entryLine = entry.Line;
    for (const auto& object : objects) reader->OnObject(*object);
    handler.Completed(result);
    return nullptr;
  }

  std::vector<std::shared_ptr<const Por::View::Unit>> objects;
  Common::Error result;
  std::string entryFile;
  uint32_t entryLine = 0;
};

class CaptureOutput {
 public:
  CaptureOutput() : previous_(std::cout.rdbuf(text_.rdbuf())) {}
  ~CaptureOutput() { std::cout.rdbuf(previous_); }
  std::string Text() const { return text_.str(); }

 private:
  std::ostringstream text_;
  std::streambuf* previous_;
};

TEST(ReportFlowTest, PrintsEachObjectWithTheEntryPointOfReport) {
  FakePostOffice office;
  office.objects = {Composite(Named{"Id", WithTraits(Str(u"k"), Named{"PrimaryKey", Nil()})})};
  CaptureOutput output;
  Report(office, Dml::ViewSpec());
  EXPECT_EQ(office.entryFile, "enterprise/common/dml/tools/tarnwick/dml");
  EXPECT_EQ(office.entryLine, 155u);
  EXPECT_EQ(output.Text().rfind("<object id=\"", 0), 0u) << output.Text();
  EXPECT_NE(output.Text().find("    Id (Common::String) = k\n"), std::string::npos);
}

TEST(ReportFlowTest, FailureBecomesToolError5WithTheCause) {
  FakePostOffice office;
  office.objects = {Composite(Named{"Id", WithTraits(Str(u"k"), Named{"PrimaryKey", Nil()})})};
  office.result = Common::Error(0x5d0007, "damaged", Common::LineTag{});
  CaptureOutput output;
  try {
    Report(office, Dml::ViewSpec());
    FAIL() << "no error";
  } catch (const Common::Error& error) {
    const Common::ErrorRecord* record = error.GetRecord();
    EXPECT_EQ(record->code, static_cast<unsigned>(ERROR_REPORT));
    EXPECT_EQ(record->Message(), u"Report from data source has failed.");
    EXPECT_STREQ(record->file, "enterprise/common/dml/tools/tarnwick/dml");
    EXPECT_STREQ(record->function, "Report");
    EXPECT_EQ(record->line, 159u);
    EXPECT_EQ(record->cause, office.result.GetRecord());
  }
  // What was printed before the failure stays printed.
  EXPECT_NE(output.Text().find("</object>\n\n"), std::string::npos);
}

// Standard output that keeps its text until a flush, as the tool's output into a pipe may:
// Flushed() is what a reader at the pipe's other end has seen, Held() what still waits.
class HeldOutput : public std::streambuf {
 public:
  HeldOutput() : previous_(std::cout.rdbuf(this)) {}
  ~HeldOutput() override { std::cout.rdbuf(previous_); }
  std::string Flushed() {
    std::lock_guard<std::mutex> lock(mutex_);
    return flushed_;
  }
  std::string Held() {
    std::lock_guard<std::mutex> lock(mutex_);
    return held_;
  }

 protected:
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    std::lock_guard<std::mutex> lock(mutex_);
    held_ += traits_type::to_char_type(c);
    return c;
  }
  std::streamsize xsputn(const char* text, std::streamsize count) override {
    std::lock_guard<std::mutex> lock(mutex_);
    held_.append(text, static_cast<size_t>(count));
    return count;
  }
  int sync() override {
    std::lock_guard<std::mutex> lock(mutex_);
    flushed_ += held_;
    held_.clear();
    return 0;
  }

 private:
  std::mutex mutex_;  // guards the texts
  std::string held_;
  std::string flushed_;
  std::streambuf* previous_;
};

// A key unit and an object that carries it.
Por::Testing::UnitPtr Key(const char16_t* id) {
  return Composite(Named{"Id", WithTraits(Str(id), Named{"PrimaryKey", Nil()})});
}

// A subscription whose Reads park until the test completes them: with changes delivered through
// the reader, or with a failure. A parked Read's job completes it as canceled. Reads may come from
// any thread; the test drives them from its own.
class ScriptedSubscription : public Dml::Subscription {
 public:
  struct Shared {
    std::mutex mutex;  // guards the fields below
    std::condition_variable changed;
    Dml::SubscriptionReader* reader = nullptr;
    Async::ActionHandler* handler = nullptr;  // of the parked Read
    int reads = 0;
    bool destroyed = false;
  };

  explicit ScriptedSubscription(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  ~ScriptedSubscription() override {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->destroyed = true;
  }

  std::shared_ptr<Async::Job> Read(Dml::SubscriptionReader& reader,
                                   Async::ActionHandler& handler) override {
    {
      std::lock_guard<std::mutex> lock(shared_->mutex);
      shared_->reader = &reader;
      shared_->handler = &handler;
      ++shared_->reads;
    }
    shared_->changed.notify_all();
    return std::make_shared<ParkedJob>(shared_);
  }

 private:
  class ParkedJob : public Async::BaseJob {
   public:
    explicit ParkedJob(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    void Cancel() override {
      Async::ActionHandler* handler = Take(*shared_);
      if (handler) handler->Completed(Async::MakeCanceledError(Common::LineTag{}));
    }

   private:
    std::shared_ptr<Shared> shared_;
  };

 public:
  // The parked Read's handler, taken out; null when no Read is parked.
  static Async::ActionHandler* Take(Shared& shared) {
    std::lock_guard<std::mutex> lock(shared.mutex);
    return std::exchange(shared.handler, nullptr);
  }

 private:
  std::shared_ptr<Shared> shared_;
};

// Opens ScriptedSubscriptions after delivering `snapshot`, or fails with `openFailure`.
class ListeningPostOffice : public Dml::PostOffice {
 public:
  std::shared_ptr<Async::Job> Subscribe(const Core::EntryPoint& entry, const Dml::ViewSpec&,
                                        const std::shared_ptr<Dml::ReportReader>& reader,
                                        std::unique_ptr<Dml::Subscription>& subscription,
                                        Async::ActionHandler& handler) override {
    entryLine = entry.Line;
    if (openFailure.GetCode() == 0) {
      for (const auto& object : snapshot) reader->OnObject(*object);
      subscription = std::make_unique<ScriptedSubscription>(shared);
    }
    handler.Completed(openFailure);
    return nullptr;
  }
  std::shared_ptr<Async::Job> Report(const Core::EntryPoint&, const Dml::ViewSpec&,
                                     const std::shared_ptr<Dml::ReportReader>&,
                                     Async::ActionHandler& handler) override {
    handler.Completed(Common::Error(0x99, "not here", Common::LineTag{}));
    return nullptr;
  }

  std::vector<std::shared_ptr<const Por::View::Unit>> snapshot;
  Common::Error openFailure;
  uint32_t entryLine = 0;
  const std::shared_ptr<ScriptedSubscription::Shared> shared =
      std::make_shared<ScriptedSubscription::Shared>();
};

// Standard input that blocks until the test sends a character or ends it.
class HeldInput : public std::streambuf {
 public:
  void Send(char c) {
    std::lock_guard<std::mutex> lock(mutex_);
    pending_ = c;
    ready_ = true;
    changed_.notify_all();
  }
  void End() {
    std::lock_guard<std::mutex> lock(mutex_);
    ended_ = true;
    changed_.notify_all();
  }

 protected:
  int_type underflow() override {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return ready_ || ended_; });
    if (!ready_) return traits_type::eof();
    ready_ = false;
    current_ = pending_;
    setg(&current_, &current_, &current_ + 1);
    return traits_type::to_int_type(current_);
  }

 private:
  std::mutex mutex_;  // guards the fields below
  std::condition_variable changed_;
  char pending_ = 0;
  char current_ = 0;
  bool ready_ = false;
  bool ended_ = false;
};

// Runs Listen on a thread of its own, as the tool's main thread, and keeps its outcome.
class ListenRun {
 public:
  ListenRun(Dml::PostOffice& office, std::istream& input)
      : thread_([this, &office, &input] {
          try {
            Listen(office, Dml::ViewSpec(), input);
          } catch (const Common::Error& error) {
            failure_ = error;
          }
        }) {}
  ~ListenRun() {
    if (thread_.joinable()) thread_.join();
  }
  Common::Error Join() {
    thread_.join();
    return failure_;
  }

 private:
  Common::Error failure_;
  std::thread thread_;
};

// Waits (bounded) until the `count`-th Read is parked.
bool AwaitRead(ScriptedSubscription::Shared& shared, int count) {
  std::unique_lock<std::mutex> lock(shared.mutex);
  return shared.changed.wait_for(lock, std::chrono::seconds(10), [&] {
    return shared.reads >= count && shared.handler != nullptr;
  });
}

// Delivers through the parked Read's reader, then completes that Read with `result`.
void CompleteRead(ScriptedSubscription::Shared& shared,
                  const std::function<void(Dml::SubscriptionReader&)>& deliver,
                  const Common::Error& result = Common::Error()) {
  Dml::SubscriptionReader* reader;
  {
    std::lock_guard<std::mutex> lock(shared.mutex);
    reader = shared.reader;
  }
  deliver(*reader);
  Async::ActionHandler* handler = ScriptedSubscription::Take(shared);
  ASSERT_NE(handler, nullptr);
  handler->Completed(result);
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(ListenFlowTest, SnapshotAsCreatedBlocksThenChangesInOrderUntilACharacter) {
  ListeningPostOffice office;
  office.snapshot = {Key(u"a"), Key(u"b")};
  HeldInput held;
  std::istream input(&held);
  CaptureOutput output;
  {
    ListenRun run(office, input);
    // The snapshot is handed out by the first Read, without the source; the next Read parks.
    ASSERT_TRUE(AwaitRead(*office.shared, 1));
    CompleteRead(*office.shared, [](Dml::SubscriptionReader& reader) {
      reader.OnCreated(*Key(u"c"));
      reader.OnUpdated(*Key(u"a"), *Composite(Named{"Name", Str(u"new")}));
      reader.OnDeleted(*Key(u"b"));
    });
    ASSERT_TRUE(AwaitRead(*office.shared, 2));
    // The character arrives while a Read waits: the Read is canceled, and that is no failure.
    held.Send('q');
    EXPECT_EQ(run.Join().GetCode(), 0u);
  }
  EXPECT_EQ(office.entryLine, 168u);
  EXPECT_TRUE(office.shared->destroyed);
  const std::string text = output.Text();
  const size_t a = text.find("Id (Common::String) = a");
  const size_t b = text.find("Id (Common::String) = b");
  const size_t c = text.find("Id (Common::String) = c");
  const size_t updated = text.find("<updated id=");
  const size_t deleted = text.find("<deleted id=");
  EXPECT_EQ(text.rfind("<created id=\"", 0), 0u) << text;
  EXPECT_EQ(Count(text, "</created>\n\n"), 3u) << text;
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  EXPECT_LT(c, updated);
  EXPECT_LT(updated, deleted);
  EXPECT_NE(deleted, std::string::npos);
  EXPECT_NE(text.find("    Name (Common::String) = new\n"), std::string::npos) << text;
}

TEST(ListenFlowTest, EachDeliveryIsFlushedWhenItsReadCompletes) {
  ListeningPostOffice office;
  office.snapshot = {Key(u"a"), Key(u"b")};
  HeldInput held;
  std::istream input(&held);
  HeldOutput output;
  {
    ListenRun run(office, input);
    ASSERT_TRUE(AwaitRead(*office.shared, 1));
    // The snapshot's blocks went out before the next Read parked.
    EXPECT_EQ(Count(output.Flushed(), "</created>\n\n"), 2u) << output.Flushed();
    EXPECT_EQ(output.Held(), "");
    CompleteRead(*office.shared, [](Dml::SubscriptionReader& reader) {
      reader.OnCreated(*Key(u"c"));
      reader.OnUpdated(*Key(u"a"), *Composite(Named{"Name", Str(u"new")}));
      reader.OnDeleted(*Key(u"b"));
    });
    // The Read's completion has returned: every block of the delivery is out, none waits.
    const std::string flushed = output.Flushed();
    EXPECT_EQ(Count(flushed, "</created>\n\n"), 3u) << flushed;
    EXPECT_NE(flushed.find("</updated>\n\n"), std::string::npos) << flushed;
    EXPECT_TRUE(flushed.ends_with("</deleted>\n\n")) << flushed;
    EXPECT_EQ(output.Held(), "");
    ASSERT_TRUE(AwaitRead(*office.shared, 2));
    held.Send('q');
    EXPECT_EQ(run.Join().GetCode(), 0u);
  }
}

TEST(ListenFlowTest, InputAtItsEndStopsRightAfterTheSnapshot) {
  ListeningPostOffice office;
  office.snapshot = {Key(u"a")};
  std::istringstream input("");
  CaptureOutput output;
  Listen(office, Dml::ViewSpec(), input);
  EXPECT_EQ(Count(output.Text(), "</created>\n\n"), 1u) << output.Text();
  EXPECT_TRUE(office.shared->destroyed);
  // Only the first character is taken.
  std::istringstream more("xy");
  ListeningPostOffice again;
  Listen(again, Dml::ViewSpec(), more);
  EXPECT_EQ(more.get(), 'y');
}

TEST(ListenFlowTest, ASubscriptionThatCannotOpenIsToolError6AndPrintsNothing) {
  ListeningPostOffice office;
  office.snapshot = {Key(u"a")};
  office.openFailure = Common::Error(0xfc0031, "no view", Common::LineTag{});
  std::istringstream input("");
  CaptureOutput output;
  try {
    Listen(office, Dml::ViewSpec(), input);
    FAIL() << "no error";
  } catch (const Common::Error& error) {
    const Common::ErrorRecord* record = error.GetRecord();
    EXPECT_EQ(record->code, static_cast<unsigned>(ERROR_SUBSCRIBE_WITHOUT_REPORT));
    EXPECT_EQ(record->Message(), u"SubscribeWithoutReport has failed.");
    EXPECT_STREQ(record->file, "enterprise/common/dml/tools/tarnwick/dml");
    EXPECT_STREQ(record->function, "Listen");
    EXPECT_EQ(record->line, 170u);
    EXPECT_TRUE(Common::ChainHasCode(error, 0xfc0031));
  }
  EXPECT_EQ(output.Text(), "");
  // The input was not touched.
  EXPECT_EQ(input.rdstate(), std::ios::goodbit);
}

TEST(ListenFlowTest, AFailedReadIsToolError7OnlyAfterTheCharacter) {
  ListeningPostOffice office;
  HeldInput held;
  std::istream input(&held);
  CaptureOutput output;
  Common::Error failure;
  {
    ListenRun run(office, input);
    ASSERT_TRUE(AwaitRead(*office.shared, 1));
    CompleteRead(
        *office.shared, [](Dml::SubscriptionReader&) {},
        Common::Error(0xad0005, "connection lost", Common::LineTag{}));
    // The failed run reads no more; Listen waits for the operator all the same.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    {
      std::lock_guard<std::mutex> lock(office.shared->mutex);
      EXPECT_EQ(office.shared->reads, 1);
      EXPECT_FALSE(office.shared->destroyed);
    }
    held.End();
    failure = run.Join();
  }
  const Common::ErrorRecord* record = failure.GetRecord();
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->code, static_cast<unsigned>(ERROR_SUBSCRIPTION_END));
  EXPECT_EQ(record->Message(), u"Subscription has ended with error.");
  EXPECT_EQ(record->line, 183u);
  EXPECT_TRUE(Common::ChainHasCode(failure, 0xad0005));
  EXPECT_EQ(output.Text(), "");
  EXPECT_TRUE(office.shared->destroyed);
}

TEST(ListenFlowTest, AFailureThatCarriesTheCancelIsTheNormalEnd) {
  ListeningPostOffice office;
  HeldInput held;
  std::istream input(&held);
  CaptureOutput output;
  ListenRun run(office, input);
  ASSERT_TRUE(AwaitRead(*office.shared, 1));
  // A transport that reports the cancel as its own failure, with the cancel as the cause.
  Common::Error wrapped(0xad0021, "call ended", Common::LineTag{});
  wrapped.SetCause(Async::MakeCanceledError(Common::LineTag{}));
  CompleteRead(
      *office.shared, [](Dml::SubscriptionReader&) {}, wrapped);
  held.Send('q');
  EXPECT_EQ(run.Join().GetCode(), 0u);
}

}  // namespace
}  // namespace Tarnwick
