// Tests of the subscription whose first Read hands out the snapshot, over a fake post office.
#include "enterprise/common/dml/subscribe_without_report.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <thread>

#include "enterprise/common/async/base_job.h"
#include "enterprise/common/async/error.h"
#include "enterprise/common/dml/safe_invoke.h"
#include "enterprise/common/dml/test_handler.h"
#include "enterprise/common/dml/test_readers.h"
#include "enterprise/common/dml/trace_capture.h"

namespace Dml {
namespace {

using namespace std::chrono_literals;
using Handler = Testing::ResultRecorder;
using Testing::RecordingSubscriptionReader;
using Testing::Text;
using Units = std::vector<std::shared_ptr<const Por::View::Unit>>;

// The job stores the address of this factory and makes its copies with it while the snapshot
// arrives, so the referenced object has to live through the whole opening.
const Por::Construction::UnitFactory& Factory() {
  return Por::Construction::GetInMemoryUnitFactory();
}

// An error can come without a record; it then yields an empty string, so a comparison with an
// expected text fails instead of dereferencing null.
std::string MessageOf(const Common::Error& error) {
  const Common::ErrorRecord* record = error.GetRecord();
  return record == nullptr ? std::string() : Common::Utf16ToUtf8(record->Message());
}

// A piece of work that waits for the test, or for a cancel, to complete it. Any thread; the
// handler receives exactly one completion.
class Parked {
 public:
  // Keeps the handler's address and returns without completing it, so the handler must stay alive
  // until Complete. The slot holds one handler: a second Park before Complete would overwrite the
  // first, which would then get no completion.
  void Park(Async::ActionHandler& handler) { handler_.store(&handler); }
  bool IsParked() const { return handler_.load() != nullptr; }
  // The exchange reads and empties the slot in one step. When a cancel and the test both complete,
  // one of them gets the pointer and the other gets null and does nothing. The slot is already
  // empty while the handler runs, so the handler may lead to a new Park.
  void Complete(const Common::Error& result) {
    if (Async::ActionHandler* handler = handler_.exchange(nullptr)) handler->Completed(result);
  }

 private:
  std::atomic<Async::ActionHandler*> handler_{nullptr};
};

// Cancel completes the parked work as canceled, on the canceling thread.
class ParkedJob : public Async::BaseJob {
 public:
  explicit ParkedJob(Parked& parked) : parked_(&parked) {}
  // The call is counted even when nothing is parked; Complete then has no effect.
  void Cancel() override {
    ++cancels;
    parked_->Complete(Async::MakeCanceledError(Common::MakeLineTag("test", "Cancel", __LINE__)));
  }
  std::atomic<int> cancels{0};

 private:
  // Borrowed from the fake that parked the work, so that fake must outlive a Cancel on this job.
  Parked* parked_;
};

// The post office's subscription. Read delivers the queued updates and completes at once, parks,
// or throws.
class FakeSubscription : public Subscription {
 public:
  // The two throwing modes take different paths through ReadBase: kThrowError is wrapped and
  // reported to the handler, while kThrowStd releases the claim and leaves Read as an exception.
  enum class Mode { kDeliver, kPark, kThrowError, kThrowStd };

  explicit FakeSubscription(std::atomic<int>* destroyed = nullptr) : destroyed_(destroyed) {}
  ~FakeSubscription() override {
    if (destroyed_) ++*destroyed_;
  }

  std::shared_ptr<Async::Job> Read(SubscriptionReader& reader,
                                   Async::ActionHandler& handler) override {
    ++reads;
    switch (mode) {
      case Mode::kDeliver:
        // The units are temporaries that end with this statement, so a reader has to take what it
        // needs during the call.
        for (const auto& [key, diff] : updates) reader.OnUpdated(*Text(key), *Text(diff));
        // Emptied before the completion for two reasons: the next Read must not deliver these
        // updates again, and the handler may end this subscription, after which no member may be
        // touched.
        updates.clear();
        handler.Completed(Common::NoError);
        return nullptr;
      case Mode::kPark: {
        // The handler seen here is the decorating subscription, not the test's recorder.
        // Completing the slot therefore goes through its Completed, which releases the claim
        // before the test's handler hears of it.
        parked.Park(handler);
        return std::make_shared<ParkedJob>(parked);
      }
      case Mode::kThrowError:
        throw Common::Error(0x55, "source failed", Common::MakeLineTag("test", "Read", __LINE__));
      case Mode::kThrowStd:
        throw std::runtime_error("source failed");
    }
    return nullptr;
  }

  // Mode and updates are plain members, so a test sets them while no Read is running; reads is
  // atomic because tests with several threads look at it.
  Mode mode = Mode::kDeliver;
  std::vector<std::pair<std::u16string, std::u16string>> updates;
  std::atomic<int> reads{0};
  Parked parked;

 private:
  std::atomic<int>* destroyed_;
};

// Delivers its snapshot, fills the holder and completes: inline, from a thread of its own, or
// parked until the test or a cancel completes it.
class FakePostOffice : public PostOffice {
 public:
  enum class Mode { kInline, kThread, kPark };

  explicit FakePostOffice(Mode mode) : mode_(mode) {}
  // The worker uses this object's members, so it must end before they are destroyed; destroying a
  // thread that is still joinable would also terminate the program. The join matters even after
  // the outer handler was called, because the worker may still be on its way out of that call.
  ~FakePostOffice() override {
    if (worker_.joinable()) worker_.join();
  }

  std::shared_ptr<Async::Job> Subscribe(const Core::EntryPoint&, const ViewSpec&,
                                        const std::shared_ptr<ReportReader>& reader,
                                        std::unique_ptr<Subscription>& holder,
                                        Async::ActionHandler& handler) override {
    ReportReader* target = reader.get();
    // The work may run after Subscribe has returned. Holder and handler are references, so the
    // captures refer to the caller's objects and not to parameters of this call. The reader is
    // captured as a bare pointer, which does not keep it alive: the job has to be held until the
    // completion.
    auto work = [this, target, &holder, &handler] {
      DeliverReport(snapshot, *target);
      // The source's units go away once delivered: what the job kept must be its own copies.
      snapshot.clear();
      // With a failing result the objects were already delivered, yet no subscription is handed
      // over. With fillHolder false the result remains a success, but the job finds its own_ empty
      // and turns that into ERROR_SUBSCRIPTION_NOT_HANDED_OVER.
      if (Async::IsSuccess(result) && fillHolder) holder = std::move(subscription);
      handler.Completed(result);
    };
    switch (mode_) {
      case Mode::kInline:
        work();
        return nullptr;
      case Mode::kThread:
        worker_ = std::thread(work);
        // Nothing is parked in this mode, so a Cancel on the returned job is counted but does not
        // stop the worker, which runs to its own completion.
        return std::make_shared<ParkedJob>(parked);
      case Mode::kPark:
        // The work itself is not run in this mode: no object is delivered and no subscription
        // handed over, whatever result later completes the slot.
        parked.Park(handler);
        return std::make_shared<ParkedJob>(parked);
    }
    return nullptr;
  }
  std::shared_ptr<Async::Job> Report(const Core::EntryPoint&, const ViewSpec&,
                                     const std::shared_ptr<ReportReader>&,
                                     Async::ActionHandler& handler) override {
    handler.Completed(Common::NoError);
    return nullptr;
  }

  Units snapshot;
  // A default-constructed error counts as success, so an office succeeds unless a test sets a
  // result.
  Common::Error result;
  bool fillHolder = true;
  std::unique_ptr<FakeSubscription> subscription = std::make_unique<FakeSubscription>();
  Parked parked;

 private:
  Mode mode_;
  std::thread worker_;
};

class SubscribeWithoutReportTest : public ::testing::Test {
 protected:
  // Opens through `office` and waits for the outer handler.
  Common::Error Open(FakePostOffice& office, std::shared_ptr<Async::Action> extra = nullptr) {
    // Taken before the opening, because a successful Subscribe moves the subscription out of the
    // office. From then on the pointer is valid as long as holder_ keeps the decorated
    // subscription that owns it.
    base_ = office.subscription.get();
    job_ = SubscribeWithoutReport(entry_, office, Factory(), query_, holder_, std::move(extra),
                                  *opened_);
    EXPECT_NE(job_, nullptr);
    // The wait is bounded so that a lost completion fails the test instead of hanging it. This
    // function returns a value, which rules out the ASSERT macros, so a timeout is turned into the
    // nonzero code 0xdead and the callers' checks for success fail too.
    std::optional<Common::Error> result = opened_->Wait(10s);
    EXPECT_TRUE(result.has_value());
    return result.value_or(Common::Error(0xdead, "not completed", Common::LineTag{}));
  }

  // A new opening: the previous job is let go and a fresh handler waits.
  void Restart() {
    // The job goes first because it holds a plain pointer to the handler that the next line
    // destroys.
    job_.reset();
    opened_ = std::make_unique<Handler>();
  }

  Core::EntryPoint entry_{Common::MakeLineTag("subscribe_without_report_test", "Open", 1)};
  ViewSpec query_{Text(u"pattern"), nullptr};
  std::unique_ptr<Subscription> holder_;
  FakeSubscription* base_ = nullptr;
  std::unique_ptr<Handler> opened_ = std::make_unique<Handler>();
  // Declared last and so destroyed first: the job points into holder_ and opened_.
  std::shared_ptr<Async::Job> job_;
};

TEST_F(SubscribeWithoutReportTest, FirstReadHandsOutTheSnapshotOnceThenReadsForward) {
  for (auto mode : {FakePostOffice::Mode::kInline, FakePostOffice::Mode::kThread}) {
    SCOPED_TRACE(static_cast<int>(mode));
    // The second round must start without the first round's subscription, or a holder that was not
    // filled again would go unnoticed.
    holder_.reset();
    Restart();
    FakePostOffice office(mode);
    office.snapshot = {Text(u"a"), Text(u"b"), Text(u"c")};
    ASSERT_EQ(Open(office).GetCode(), 0u);
    ASSERT_NE(holder_, nullptr);

    RecordingSubscriptionReader reader;
    Handler first;
    EXPECT_EQ(holder_->Read(reader, first), nullptr);
    // Completed before Read returned, without asking the source.
    EXPECT_EQ(first.Calls(), 1u);
    // A wait of zero is enough, since the completion happened inside Read; it just fetches the
    // recorded result.
    EXPECT_EQ(first.Wait(0ms)->GetCode(), 0u);
    EXPECT_EQ(base_->reads, 0);
    EXPECT_EQ(reader.calls, (std::vector<std::string>{"created a", "created b", "created c"}));

    base_->updates = {{u"a", u"x"}};
    Handler second;
    // The first Read moved a, b and c out of the kept objects. This one finds them empty and goes
    // to the source, so reads rises from 0 to 1 and the single update follows the three creations.
    holder_->Read(reader, second);
    EXPECT_EQ(second.Wait(0ms)->GetCode(), 0u);
    EXPECT_EQ(base_->reads, 1);
    EXPECT_EQ(reader.calls,
              (std::vector<std::string>{"created a", "created b", "created c", "updated a x"}));
  }
}

TEST_F(SubscribeWithoutReportTest, EmptySnapshotFirstReadGoesToTheSource) {
  FakePostOffice office(FakePostOffice::Mode::kInline);
  ASSERT_EQ(Open(office).GetCode(), 0u);
  base_->updates = {{u"k", u"d"}};
  RecordingSubscriptionReader reader;
  Handler read;
  // With nothing kept, Read passes straight to the source instead of completing a first Read that
  // brings no event.
  holder_->Read(reader, read);
  EXPECT_EQ(read.Wait(0ms)->GetCode(), 0u);
  EXPECT_EQ(base_->reads, 1);
  EXPECT_EQ(reader.calls, std::vector<std::string>{"updated k d"});
}

TEST_F(SubscribeWithoutReportTest, HolderIsReplacedOnSuccessAndLeftAsItWasOnFailure) {
  std::atomic<int> destroyed{0};
  {
    // A subscription that the caller held before is destroyed when the new one arrives.
    holder_ = std::make_unique<FakeSubscription>(&destroyed);
    FakePostOffice office(FakePostOffice::Mode::kInline);
    ASSERT_EQ(Open(office).GetCode(), 0u);
    // Assigning the new subscription to the holder destroys the one it held, which raises the
    // counter from 0 to 1.
    EXPECT_EQ(destroyed, 1);
    EXPECT_NE(holder_, nullptr);
  }
  {
    auto previous = std::make_unique<FakeSubscription>(&destroyed);
    Subscription* const kept = previous.get();
    holder_ = std::move(previous);
    FakePostOffice office(FakePostOffice::Mode::kThread);
    office.snapshot = {Text(u"a")};
    office.result = Common::Error(0x42, "subscribe refused", Common::LineTag{});
    // Open waits on opened_, which still holds the first opening's success; without a fresh
    // handler that old result would be returned.
    Restart();
    const Common::Error result = Open(office);
    // The code is looked for along the cause chain, so the check holds whether or not the error
    // was wrapped on its way out.
    EXPECT_TRUE(Common::ChainHasCode(result, 0x42));
    // The job copied object a before the refusal came, but on failure it passes the error on
    // without writing to the holder.
    EXPECT_EQ(holder_.get(), kept);
    EXPECT_EQ(destroyed, 1);
  }
}

// Mend: the post office says the subscribe succeeded but handed nothing over. That is a failure
// of the opening, not an assertion or a decorated subscription over nothing.
TEST_F(SubscribeWithoutReportTest, SuccessWithoutSubscriptionIsAFailure) {
  FakePostOffice office(FakePostOffice::Mode::kThread);
  office.snapshot = {Text(u"a")};
  office.fillHolder = false;
  const Common::Error result = Open(office);
  EXPECT_EQ(result.GetCode(), ERROR_SUBSCRIPTION_NOT_HANDED_OVER);
  EXPECT_EQ(MessageOf(result),
            "DML: The subscription was reported open, but none was handed over.");
  EXPECT_EQ(holder_, nullptr);
  EXPECT_EQ(opened_->Calls(), 1u);
}

// Mend: a source whose Read throws completes that Read with a failure and frees the
// subscription for the next Read, instead of leaving the Read's claim set for ever.
TEST_F(SubscribeWithoutReportTest, SourceThatThrowsFailsTheReadAndTheNextReadGoesThrough) {
  FakePostOffice office(FakePostOffice::Mode::kInline);
  ASSERT_EQ(Open(office).GetCode(), 0u);
  RecordingSubscriptionReader reader;

  base_->mode = FakeSubscription::Mode::kThrowError;
  Handler failed;
  // Null although the source threw: ReadBase catches the error, completes the handler itself and
  // has no job to return.
  EXPECT_EQ(holder_->Read(reader, failed), nullptr);
  ASSERT_EQ(failed.Calls(), 1u);
  const Common::Error result = *failed.Wait(0ms);
  EXPECT_EQ(result.GetCode(), ERROR_SUBSCRIPTION_READ_FAILED);
  EXPECT_EQ(MessageOf(result), "DML: The subscription cannot be read.");
  EXPECT_TRUE(Common::ChainHasCode(result, 0x55));

  // Anything else passes through, and also frees the subscription.
  base_->mode = FakeSubscription::Mode::kThrowStd;
  Handler thrown;
  EXPECT_THROW(holder_->Read(reader, thrown), std::runtime_error);
  // The caller learns of this failure through the exception alone; completing the handler as well
  // would report it twice.
  EXPECT_EQ(thrown.Calls(), 0u);

  base_->mode = FakeSubscription::Mode::kDeliver;
  base_->updates = {{u"k", u"d"}};
  Handler next;
  // Had either earlier Read left its claim set, this one would be refused with
  // ERROR_INVALID_RESULT and the source would not be asked.
  holder_->Read(reader, next);
  EXPECT_EQ(next.Wait(0ms)->GetCode(), 0u);
  EXPECT_EQ(reader.calls, std::vector<std::string>{"updated k d"});
}

TEST_F(SubscribeWithoutReportTest, ReaderErrorIsTracedAndTheNextObjectFollows) {
  FakePostOffice office(FakePostOffice::Mode::kInline);
  office.snapshot = {Text(u"a"), Text(u"bad"), Text(u"c")};
  ASSERT_EQ(Open(office).GetCode(), 0u);
  RecordingSubscriptionReader reader;
  Handler read;
  // Created after the opening, so the count of one trace below covers the Read alone.
  Testing::TraceCapture capture;
  holder_->Read(reader, read);
  // An error from the reader costs that one object and not the Read, which still completes with
  // success.
  EXPECT_EQ(read.Wait(0ms)->GetCode(), 0u);
  EXPECT_EQ(reader.calls, (std::vector<std::string>{"created a", "created c"}));
  ASSERT_EQ(capture.traces.size(), 1u);
  EXPECT_EQ(capture.traces[0].first, Common::TraceErrorLevel);
  EXPECT_EQ(capture.traces[0].second.GetCode(), 0x77u);
}

// A reader that throws a non-Common::Error leaves Read; the subscription is not left claimed.
TEST_F(SubscribeWithoutReportTest, ReaderStdExceptionLeavesReadAndFreesTheSubscription) {
  FakePostOffice office(FakePostOffice::Mode::kInline);
  office.snapshot = {Text(u"a"), Text(u"std"), Text(u"c")};
  ASSERT_EQ(Open(office).GetCode(), 0u);
  RecordingSubscriptionReader reader;
  Handler thrown;
  EXPECT_THROW(holder_->Read(reader, thrown), std::runtime_error);
  EXPECT_EQ(reader.calls, std::vector<std::string>{"created a"});
  Handler next;
  // The kept objects were moved out before the loop began, so c is dropped with the exception.
  // This Read finds nothing kept and goes to the source, which is why reads becomes 1.
  holder_->Read(reader, next);
  EXPECT_EQ(next.Wait(0ms)->GetCode(), 0u);
  EXPECT_EQ(base_->reads, 1);
}

TEST(TraceSubscriptionCallbackError, CancellationsAtDebugLevelOthersAtErrorLevel) {
  const Common::LineTag tag = Common::MakeLineTag("test", "Trace", 1);
  // The outer code 0x99 is not one of the quiet codes, so a debug level can come only from
  // following the cause chain to the inner code.
  auto wrapped = [&](unsigned code) {
    Common::Error outer(0x99, "outer", tag);
    outer.SetCause(Common::Error(code, "inner", tag));
    return outer;
  };
  const struct {
    Common::Error error;
    // No value means that nothing may be traced.
    std::optional<int> level;
  } cases[] = {
      {Common::NoError, std::nullopt},
      {Common::Error(), std::nullopt},
      {wrapped(Async::ERROR_CANCELED), Common::TraceDebug},
      {wrapped(0xf9000a), Common::TraceDebug},
      {Common::Error(0xf90017, "stopped", tag), Common::TraceDebug},
      {wrapped(0x1234), Common::TraceErrorLevel},
      {Common::Error(0x77, "reader failed", tag), Common::TraceErrorLevel},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.GetCode());
    Testing::TraceCapture capture;
    TraceSubscriptionCallbackError(c.error);
    if (!c.level) {
      EXPECT_TRUE(capture.traces.empty());
      continue;
    }
    ASSERT_EQ(capture.traces.size(), 1u);
    EXPECT_EQ(capture.traces[0].first, *c.level);
    // The error is traced as it was passed in: a wrapped 0xf9000a appears with the outer code
    // 0x99, not with the code that set the level.
    EXPECT_EQ(capture.traces[0].second.GetCode(), c.error.GetCode());
  }
}

TEST_F(SubscribeWithoutReportTest, SecondReadWhileOneIsParkedIsRefusedAndThePendingOneGoesOn) {
  FakePostOffice office(FakePostOffice::Mode::kInline);
  ASSERT_EQ(Open(office).GetCode(), 0u);
  base_->mode = FakeSubscription::Mode::kPark;
  RecordingSubscriptionReader reader;
  Handler pending;
  EXPECT_NE(holder_->Read(reader, pending), nullptr);
  ASSERT_TRUE(base_->parked.IsParked());

  Handler refused;
  // The claim is tested before the source is asked, so the refusal leaves reads at 1 and the
  // parked handler untouched.
  EXPECT_EQ(holder_->Read(reader, refused), nullptr);
  ASSERT_EQ(refused.Calls(), 1u);
  EXPECT_EQ(refused.Wait(0ms)->GetCode(), Async::ERROR_INVALID_RESULT);
  EXPECT_EQ(pending.Calls(), 0u);
  EXPECT_EQ(base_->reads, 1);

  std::thread source([&] { base_->parked.Complete(Common::NoError); });
  source.join();
  ASSERT_EQ(pending.Calls(), 1u);
  EXPECT_EQ(pending.Wait(0ms)->GetCode(), 0u);
}

// Reads started together from several threads: exactly one reaches the source.
TEST_F(SubscribeWithoutReportTest, ConcurrentReadsAdmitExactlyOne) {
  FakePostOffice office(FakePostOffice::Mode::kInline);
  ASSERT_EQ(Open(office).GetCode(), 0u);
  // Parking keeps the winner's claim set until all threads have joined. If the source completed at
  // once, the claim would be free again and a later thread could rightly get in as well.
  base_->mode = FakeSubscription::Mode::kPark;
  constexpr int kThreads = 8;
  RecordingSubscriptionReader readers[kThreads];
  // Every thread has its own reader and handler, because refusals complete on several threads at
  // the same time.
  Handler handlers[kThreads];
  // The threads spin on this flag so that their Reads start close together rather than in the
  // order of creation.
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // The index is captured by value, since the loop changes it while the threads are starting.
    threads.emplace_back([&, i] {
      while (!go) std::this_thread::yield();
      holder_->Read(readers[i], handlers[i]);
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(base_->reads, 1);
  int refused = 0;
  for (auto& h : handlers) {
    if (h.Calls() == 1 && h.Wait(0ms)->GetCode() == Async::ERROR_INVALID_RESULT) ++refused;
  }
  // Of 8 threads one holds the claim and has no completion yet, so 7 handlers carry the refusal.
  EXPECT_EQ(refused, kThreads - 1);
  base_->parked.Complete(Common::NoError);
  int succeeded = 0;
  for (auto& h : handlers) {
    // The 7 refused handlers also have one call, but with a nonzero code, so the count reaches 1
    // through the parked Read alone.
    if (h.Calls() == 1 && h.Wait(0ms)->GetCode() == 0) ++succeeded;
  }
  EXPECT_EQ(succeeded, 1);
}

TEST_F(SubscribeWithoutReportTest, CancelWhileTheSubscribeRunsFailsAsCanceledAndKeepsTheHolder) {
  FakePostOffice office(FakePostOffice::Mode::kPark);
  office.snapshot = {Text(u"a")};
  // Called directly and not through Open, which would wait for a completion that here comes only
  // from the cancel.
  job_ = SubscribeWithoutReport(entry_, office, Factory(), query_, holder_, *opened_);
  ASSERT_NE(job_, nullptr);
  ASSERT_TRUE(office.parked.IsParked());
  EXPECT_EQ(opened_->Calls(), 0u);
  std::thread canceler([&] { job_->Cancel(); });
  canceler.join();
  std::optional<Common::Error> result = opened_->Wait(10s);
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(Async::IsCanceled(*result));
  EXPECT_EQ(holder_, nullptr);
  // A cancel after the completion changes nothing.
  job_->Cancel();
  // The first cancel already took the parked handler out of its slot, so the second finds nothing
  // to complete.
  EXPECT_EQ(opened_->Calls(), 1u);
}

TEST_F(SubscribeWithoutReportTest, CancelAfterTheOpeningChangesNothing) {
  FakePostOffice office(FakePostOffice::Mode::kInline);
  ASSERT_EQ(Open(office).GetCode(), 0u);
  job_->Cancel();
  EXPECT_EQ(opened_->Calls(), 1u);
  EXPECT_NE(holder_, nullptr);
}

TEST_F(SubscribeWithoutReportTest, CancelOfAParkedReadFailsItAndTheNextReadGoesThrough) {
  FakePostOffice office(FakePostOffice::Mode::kInline);
  office.snapshot = {Text(u"a")};
  ASSERT_EQ(Open(office).GetCode(), 0u);
  RecordingSubscriptionReader reader;
  Handler snapshot;
  // Uses up the kept object; otherwise the next Read would deliver it and complete at once instead
  // of parking at the source.
  holder_->Read(reader, snapshot);
  ASSERT_EQ(snapshot.Calls(), 1u);

  base_->mode = FakeSubscription::Mode::kPark;
  Handler parked;
  // ReadBase returns the source's own job, so cancelling it completes the decorated subscription,
  // which frees the claim and then passes the cancellation on to this handler.
  std::shared_ptr<Async::Job> read = holder_->Read(reader, parked);
  ASSERT_NE(read, nullptr);
  std::thread canceler([&] { read->Cancel(); });
  canceler.join();
  std::optional<Common::Error> result = parked.Wait(10s);
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(Async::IsCanceled(*result));

  base_->mode = FakeSubscription::Mode::kDeliver;
  base_->updates = {{u"a", u"b"}};
  Handler next;
  holder_->Read(reader, next);
  EXPECT_EQ(next.Wait(0ms)->GetCode(), 0u);
  EXPECT_EQ(reader.calls, (std::vector<std::string>{"created a", "updated a b"}));
}

// An action that records when it ran and completes with its result.
class ExtraAction : public Async::Action {
 public:
  ExtraAction(std::unique_ptr<Subscription>& holder, Common::Error result)
      : holder_(&holder), result_(std::move(result)) {}
  std::shared_ptr<Async::Job> Execute(Async::ActionHandler& handler) override {
    ++runs;
    // Recorded before the completion, because completing lets the sequence finish and the job fill
    // the holder.
    holderEmptyWhenRun = *holder_ == nullptr;
    handler.Completed(result_);
    return nullptr;
  }
  int runs = 0;
  bool holderEmptyWhenRun = false;

 private:
  std::unique_ptr<Subscription>* holder_;
  Common::Error result_;
};

TEST_F(SubscribeWithoutReportTest, ExtraActionRunsAfterTheSubscribeAndItsFailureFailsTheOpening) {
  {
    FakePostOffice office(FakePostOffice::Mode::kThread);
    auto extra = std::make_shared<ExtraAction>(holder_, Common::NoError);
    ASSERT_EQ(Open(office, extra).GetCode(), 0u);
    EXPECT_EQ(extra->runs, 1);
    // It runs before the caller's holder is filled.
    EXPECT_TRUE(extra->holderEmptyWhenRun);
    EXPECT_NE(holder_, nullptr);
  }
  // Emptied so that the null check after the failing opening shows that nothing new was stored,
  // rather than meeting the first subscription.
  holder_.reset();
  Restart();
  {
    FakePostOffice office(FakePostOffice::Mode::kInline);
    auto extra = std::make_shared<ExtraAction>(
        holder_, Common::Error(0x43, "extra failed", Common::LineTag{}));
    const Common::Error result = Open(office, extra);
    EXPECT_TRUE(Common::ChainHasCode(result, 0x43));
    // The subscribe itself succeeded, so the job owns a subscription at this point. The extra
    // action's failure keeps it from the caller, and it goes away with the job.
    EXPECT_EQ(holder_, nullptr);
  }
}

}  // namespace
}  // namespace Dml
