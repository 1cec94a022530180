// Tests of the read actions and the synchronous data store over a fake post office.
#include "enterprise/common/dml/synchronous_data_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "enterprise/common/async/base_job.h"
#include "enterprise/common/dml/dml_errors.h"
#include "enterprise/common/dml/read_actions.h"
#include "enterprise/common/dml/safe_invoke.h"
#include "enterprise/common/dml/test_readers.h"

namespace Dml {
namespace {

using Testing::Text;

// Drives the read actions and the blocking store against a fake post office, which delivers a
// preset list of objects and then completes the handler with a preset result. The work runs either
// inside the call or on a worker thread, so the same expectations cover completion before and
// after the call returns. The fake also keeps the entry line, the pattern and a weak reference to
// the reader it was given, and the tests compare these with what they passed in.
class FakeJob : public Async::BaseJob {
 public:
  void Cancel() override { ++cancels; }
  std::atomic<int> cancels{0};
};

// Delivers its objects and completes, at once or from a thread of its own.
class FakePostOffice : public PostOffice {
 public:
  // With kInline the handler has completed before Report returns, and there is no job to hand out.
  // With kThread completion may come before or after the return, and the caller gets the job.
  enum class Mode { kInline, kThread };

  explicit FakePostOffice(Mode mode) : mode_(mode) {}
  // The worker uses the fake's members, and destroying a std::thread that is still joinable ends
  // the process, so the thread is joined first.
  ~FakePostOffice() override { Join(); }
  void Join() {
    // A joined thread is no longer joinable, which lets a test call Join itself and the destructor
    // call it again.
    if (worker_.joinable()) worker_.join();
  }

  std::shared_ptr<Async::Job> Subscribe(const Core::EntryPoint& entry, const ViewSpec& query,
                                        const std::shared_ptr<ReportReader>& reader,
                                        std::unique_ptr<Subscription>& subscription,
                                        Async::ActionHandler& handler) override {
    // Filled before Report runs: in inline mode the handler completes inside that call, and the
    // holder must be set by then.
    subscription = std::make_unique<NullSubscription>();
    return Report(entry, query, reader, handler);
  }

  std::shared_ptr<Async::Job> Report(const Core::EntryPoint& entry, const ViewSpec& query,
                                     const std::shared_ptr<ReportReader>& reader,
                                     Async::ActionHandler& handler) override {
    entryLine = entry.Line;
    pattern = query.Pattern.get();
    givenReader = reader;
    // The work captures a plain pointer, so the fake adds no owner of the reader. During a
    // threaded delivery the reader lives only as long as the caller's side holds it, which is what
    // the lifetime test relies on.
    ReportReader* target = reader.get();
    auto work = [this, target, &handler] {
      DeliverReport(objects, *target);
      handler.Completed(result);
    };
    if (mode_ == Mode::kInline) {
      work();
      return nullptr;
    }
    worker_ = std::thread(work);
    return job;
  }

  std::vector<std::shared_ptr<const Por::View::Unit>> objects;
  Common::Error result;
  uint32_t entryLine = 0;
  const Por::View::Unit* pattern = nullptr;
  // Weak, so that a test can see when the last owner lets the reader go.
  std::weak_ptr<ReportReader> givenReader;
  std::shared_ptr<FakeJob> job = std::make_shared<FakeJob>();

 private:
  struct NullSubscription : Subscription {
    std::shared_ptr<Async::Job> Read(SubscriptionReader&, Async::ActionHandler&) override {
      return nullptr;
    }
  };

  Mode mode_;
  std::thread worker_;
};

const Core::EntryPoint kEntry(Common::MakeLineTag("tests", "Report", 155));

TEST(SynchronousDataStoreTest, ReturnsAfterEveryObjectHasBeenDelivered) {
  for (const auto mode : {FakePostOffice::Mode::kInline, FakePostOffice::Mode::kThread}) {
    FakePostOffice office(mode);
    office.objects = {Text(u"a"), Text(u"b"), Text(u"c")};
    ViewSpec query;
    query.Pattern = Text(u"pattern");
    Testing::RecordingReportReader reader;
    SynchronousDataStore store(&office, nullptr);
    store.Report(kEntry, query, reader);
    // Read without a lock even in threaded mode: the three deliveries come before the completion
    // that Report waits for.
    EXPECT_EQ(reader.calls, (std::vector<std::string>{"object a", "object b", "object c"}));
    EXPECT_EQ(office.entryLine, 155u);
    EXPECT_EQ(office.pattern, query.Pattern.get());
  }
}

TEST(SynchronousDataStoreTest, ThrowsTheReportsFailureUnchanged) {
  for (const auto mode : {FakePostOffice::Mode::kInline, FakePostOffice::Mode::kThread}) {
    FakePostOffice office(mode);
    office.objects = {Text(u"a")};
    office.result = Common::Error(0x5d0009, "store damaged", Common::LineTag{});
    Testing::RecordingReportReader reader;
    SynchronousDataStore store(&office, nullptr);
    try {
      store.Report(kEntry, ViewSpec(), reader);
      // Records the failure without leaving the test, so the second mode still runs; FAIL would
      // return here.
      ADD_FAILURE() << "no error";
    } catch (const Common::Error& error) {
      // Compares record pointers, so the caught error has to share the very record of the
      // original; an equal copy of it would not pass.
      EXPECT_EQ(error.GetRecord(), office.result.GetRecord());
    }
    // The object delivered ahead of the failing completion stays recorded.
    EXPECT_EQ(reader.calls, (std::vector<std::string>{"object a"}));
  }
}

TEST(SynchronousDataStoreTest, WithoutAPostOfficeThrowsMissingArgument) {
  Testing::RecordingReportReader reader;
  SynchronousDataStore store(nullptr, nullptr);
  try {
    store.Report(kEntry, ViewSpec(), reader);
    FAIL() << "no error";
  } catch (const Common::Error& error) {
    EXPECT_EQ(error.GetCode(), ERROR_MISSING_ARGUMENT);
    EXPECT_EQ(error.GetRecord()->Message(), u"DML: Unproper use. Missing PostOffice.");
    EXPECT_STREQ(error.GetRecord()->Tag().file, "enterprise/common/dml/synchronous_data_store");
    EXPECT_STREQ(error.GetRecord()->Tag().function, "Report");
    EXPECT_EQ(error.GetRecord()->Tag().line, 113u);
  }
}

// Records the one completion of a run.
struct RecordingHandler : Async::ActionHandler {
  void Completed(const Common::Error& result) override {
    ++completions;
    last = result;
  }
  int completions = 0;
  Common::Error last;
};

TEST(ReadActionTest, TheReturnedJobKeepsTheDelegateReaderAlive) {
  FakePostOffice office(FakePostOffice::Mode::kThread);
  office.objects = {Text(u"a")};
  Testing::RecordingReportReader reader;
  RecordingHandler handler;
  std::shared_ptr<Async::Job> job;
  {
    // The scope destroys the action while the worker may still be delivering; from then on the
    // reader behind the delivery depends on the returned job.
    Actions::Report action(kEntry, ViewSpec(), reader, office);
    job = action.Execute(handler);
  }
  // The handler's counter and the reader's list are plain members written by the worker, so they
  // are read after the join.
  office.Join();
  EXPECT_EQ(handler.completions, 1);
  EXPECT_EQ(reader.calls, (std::vector<std::string>{"object a"}));
  // The handle points at the fake's own job although it also keeps the delegate reader alive.
  EXPECT_EQ(job.get(), office.job.get());
  {
    // The lock takes a strong reference of its own; the scope ends it before the reset below, as
    // otherwise the reader would not have expired.
    const std::shared_ptr<ReportReader> delegate = office.givenReader.lock();
    ASSERT_NE(delegate, nullptr);  // the action is gone; the job holds it
    EXPECT_NE(delegate.get(), static_cast<ReportReader*>(&reader));
  }
  job.reset();
  EXPECT_TRUE(office.givenReader.expired());
  // The fake's member is the one owner left, so the returned handle had a share in the job and
  // gave it back.
  EXPECT_EQ(office.job.use_count(), 1);
}

TEST(ReadActionTest, SubscribeFillsTheHolder) {
  FakePostOffice office(FakePostOffice::Mode::kInline);
  Testing::RecordingReportReader reader;
  std::unique_ptr<Subscription> subscription;
  Actions::Subscribe action(kEntry, ViewSpec(), reader, subscription, office);
  RunActionSynchronously(action);
  EXPECT_NE(subscription, nullptr);
}

}  // namespace
}  // namespace Dml
