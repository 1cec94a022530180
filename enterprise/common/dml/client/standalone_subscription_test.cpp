// The standalone subscription against a scripted access point that answers AcquireUpdates with
// canned reply packets and CloseView with a scripted result: delivery, failures, cancel races,
// refusal of a second Read and the closing of the view.
#include "enterprise/common/dml/client/standalone_subscription.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "enterprise/common/async/error.h"
#include "enterprise/common/dml/check_not_null.h"
#include "enterprise/common/dml/client/remote_subscription.h"
#include "enterprise/common/dml/dml_errors.h"
#include "enterprise/common/dml/trace_capture.h"
#include "enterprise/common/ipc/request.h"
#include "enterprise/common/por/test_units.h"
#include "enterprise/serialize/xml_serializer.h"

namespace Dml::Client {
namespace {

using std::chrono::seconds;

const Common::Error kFailure(0x7e0301, "pull failed", Common::LineTag{});
const Common::Error kCloseFailure(0x7e0302, "close failed", Common::LineTag{});
constexpr uint32_t kView = 7;
constexpr uint32_t kAcquireUpdates = 3;

const char kDWordOne[] = "<is_empty>0</is_empty><value>VQYBAAAARQ==</value>";
const char kStringHi[] = "<is_empty>0</is_empty><value>VQ0EAAAAaABpAEU=</value>";
const char kNull[] = "<is_empty>1</is_empty>";

std::string Item(uint32_t type, const char* key, const char* diff) {
  return "<item version=\"2\"><Type>" + std::to_string(type) + "</Type><Key>" + key +
         "</Key><PackedUpdate>" + diff +
         "</PackedUpdate><traits><trait  name=\"Is\" type=\"StringValue\">"
         "Dml::ViewManagement::ViewUpdate</trait></traits></item>";
}

// The text inside "result" for success, as a service writes it.
std::string SuccessText() {
  auto out = Serialization::XMLPacketSerializer::Create(2, 0);
  out->Write(Serialization::Tag("result"), Common::Error());
  Serialization::ByteVector bytes;
  out->Finish(bytes);
  const std::string packet(bytes.begin(), bytes.end());
  const size_t begin = packet.find("<result>") + 8;
  return packet.substr(begin, packet.find("</result>") - begin);
}

std::string AcquireReply(const std::string& items) {
  return "\xEF\xBB\xBF<XML_SERIALIZER><reply_ViewManager_AcquireUpdates><result>" + SuccessText() +
         "</result><updates><vector>" + items +
         "</vector></updates></reply_ViewManager_AcquireUpdates></XML_SERIALIZER>";
}

// The view id a request sends.
uint32_t SentViewId(Binding::Request& request) {
  auto out =
      Serialization::XMLPacketSerializer::Create(2, static_cast<uint32_t>(request.GetFilter()));
  request.WriteRequest(*out);
  Serialization::ByteVector bytes;
  out->Finish(bytes);
  const std::string packet(bytes.begin(), bytes.end());
  const size_t begin = packet.find("<viewID>");
  if (begin == std::string::npos) return 0;
  return static_cast<uint32_t>(std::stoul(packet.substr(begin + 8)));
}

// What happened, in order, across threads: "acquire 7", "close 7", "done <code>".
class Log {
 public:
  void Add(const std::string& entry) {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.push_back(entry);
    changed_.notify_all();
  }
  std::vector<std::string> Entries() {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_;
  }
  // True when `entry` was logged within 10 s.
  bool WaitFor(const std::string& entry) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, seconds(10), [&] {
      for (const std::string& e : entries_) {
        if (e == entry) return true;
      }
      return false;
    });
  }
  int Count(const std::string& entry) {
    int count = 0;
    for (const std::string& e : Entries()) count += e == entry ? 1 : 0;
    return count;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> entries_;
};

// How an AcquireUpdates call ends.
enum class Mode {
  kInline,  // inside Attach
  kThread,  // on a library thread soon after Attach
  kManual,  // when the test calls Finish; Cancel ends it on a library thread
};

// One AcquireUpdates call; the first of Finish and Cancel ends it.
struct Call {
  std::unique_ptr<Binding::Request> request;
  std::mutex mutex;  // guards handler
  JobManagement::JobHandler* handler = nullptr;
  std::atomic<bool> ended{false};
};

class Library {
 public:
  ~Library() { JoinAll(); }

  // Reads `reply` into the request on success, then reports the end.
  void End(const std::shared_ptr<Call>& call, Common::Error result, const std::string& reply) {
    if (call->ended.exchange(true)) return;
    JobManagement::JobHandler* handler;
    {
      std::lock_guard<std::mutex> lock(call->mutex);
      handler = call->handler;
    }
    if (Async::IsSuccess(result)) {
      try {
        auto in = Serialization::XMLPacketDeserializer::Create(reply.data(), reply.size(), 2);
        call->request->ReadReply(*in);
      } catch (const Common::Error& error) {
        result = error;
      }
    }
    if (Async::IsSuccess(result)) {
      handler->OnSuccess();
    } else {
      handler->OnFailure(result);
    }
    handler->OnFinished();
  }
  void Spawn(std::function<void()> work) {
    std::lock_guard<std::mutex> lock(mutex_);
    threads_.emplace_back(std::move(work));
  }
  void JoinAll() {
    std::vector<std::thread> threads;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      threads.swap(threads_);
    }
    for (std::thread& thread : threads) thread.join();
  }

 private:
  std::mutex mutex_;  // guards threads_
  std::vector<std::thread> threads_;
};

class PullCall : public Binding::PendingCall {
 public:
  PullCall(Library& library, std::shared_ptr<Call> call, Mode mode, Common::Error result,
           std::string reply)
      : library_(library),
        call_(std::move(call)),
        mode_(mode),
        result_(result),
        reply_(std::move(reply)) {}
  Common::Error Wait(uint32_t) override { return Common::Error(); }
  Common::Error Attach(JobManagement::JobHandler* handler) override {
    {
      std::lock_guard<std::mutex> lock(call_->mutex);
      call_->handler = handler;
    }
    if (mode_ == Mode::kInline) {
      library_.End(call_, result_, reply_);
    } else if (mode_ == Mode::kThread) {
      Library& library = library_;
      auto call = call_;
      auto result = result_;
      auto reply = reply_;
      library.Spawn([&library, call, result, reply] { library.End(call, result, reply); });
    }
    return Common::Error();
  }
  Common::Error Cancel() override {
    Library& library = library_;
    auto call = call_;
    library.Spawn([&library, call] { library.End(call, Async::GetCanceledError(), ""); });
    return Common::Error();
  }

 private:
  Library& library_;
  const std::shared_ptr<Call> call_;
  const Mode mode_;
  const Common::Error result_;
  const std::string reply_;
};

// CloseView is waited for: it ends in Wait with the scripted result.
class CloseCall : public Binding::PendingCall {
 public:
  explicit CloseCall(Common::Error result) : result_(result) {}
  Common::Error Wait(uint32_t) override { return result_; }
  Common::Error Attach(JobManagement::JobHandler*) override { return result_; }
  Common::Error Cancel() override { return Common::Error(); }

 private:
  const Common::Error result_;
};

class Point : public Binding::AccessPoint {
 public:
  Point(Library& library, Log& log) : library_(library), log_(log) {}

  Common::Error Execute(std::unique_ptr<Binding::Request>& request,
                        Binding::PendingCall** pending) override {
    const bool acquire = request->GetMethodNumber() == kAcquireUpdates;
    log_.Add((acquire ? "acquire " : "close ") + std::to_string(SentViewId(*request)));
    if (!acquire) {
      request.reset();
      *pending = new CloseCall(closeResult);
      return Common::Error();
    }
    if (!Async::IsSuccess(refusal)) return refusal;
    auto call = std::make_shared<Call>();
    call->request = std::move(request);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      calls_.push_back(call);
    }
    *pending = new PullCall(library_, call, mode, result, reply);
    return Common::Error();
  }
  uint32_t GetConnectionId() override { return 1; }
  Common::Error GetComponentVersion(uint32_t, uint32_t*, uint32_t*) override {
    return Common::Error();
  }

  // Ends the latest manual call with the scripted result and reply.
  void Finish() {
    std::shared_ptr<Call> call;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      call = calls_.back();
    }
    library_.End(call, result, reply);
  }

  Mode mode = Mode::kThread;
  Common::Error refusal;  // Execute of AcquireUpdates fails with it
  Common::Error result;   // the pull's end
  std::string reply = AcquireReply("");
  Common::Error closeResult;  // CloseView's end

 private:
  Library& library_;
  Log& log_;
  std::mutex mutex_;  // guards calls_
  std::vector<std::shared_ptr<Call>> calls_;
};

class Handler : public Async::ActionHandler {
 public:
  explicit Handler(Log& log) : log_(log) {}
  void Completed(const Common::Error& result) override {
    if (inside) {
      const std::function<void()> work = inside;  // the work may replace `inside`
      work();
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      codes_.push_back(result.GetCode());
    }
    log_.Add("done " + std::to_string(result.GetCode()));
  }
  std::vector<unsigned> Codes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return codes_;
  }

  std::function<void()> inside;

 private:
  Log& log_;
  std::mutex mutex_;  // guards codes_
  std::vector<unsigned> codes_;
};

class Reader : public SubscriptionReader {
 public:
  void OnCreated(const Por::View::Unit& object) override {
    Add("created " + Por::Testing::Describe(object));
  }
  void OnUpdated(const Por::View::Unit& key, const Por::View::Unit& diff) override {
    Add("updated " + Por::Testing::Describe(key) + " " + Por::Testing::Describe(diff));
  }
  void OnDeleted(const Por::View::Unit& key) override {
    Add("deleted " + Por::Testing::Describe(key));
  }
  std::vector<std::string> calls;
  bool throwOnUpdated = false;

 private:
  void Add(const std::string& call) {
    calls.push_back(call);
    if (throwOnUpdated && call.rfind("updated", 0) == 0) {
      throw Common::Error(0x7e0303, "reader broke", Common::LineTag{});
    }
  }
};

std::string Done(unsigned code) { return "done " + std::to_string(code); }
const std::string kAcquire = "acquire 7";
const std::string kClose = "close 7";

struct Fixture {
  Log log;
  Library library;
  std::shared_ptr<Point> point = std::make_shared<Point>(library, log);
  Handler handler{log};
  Reader reader;
  std::unique_ptr<StandaloneRemoteSubscription> subscription =
      std::make_unique<StandaloneRemoteSubscription>(point, kView);
};

TEST(StandaloneSubscriptionTest, ReplyUpdatesReachTheReaderInOrder) {
  const std::string items = Item(0, kDWordOne, kNull) + Item(1, kDWordOne, kStringHi) +
                            Item(2, kDWordOne, kNull) + Item(7, kDWordOne, kNull) +
                            // A null key from the tolerant read: skipped with a trace.
                            Item(2, kNull, kNull);
  for (Mode mode : {Mode::kInline, Mode::kThread}) {
    SCOPED_TRACE(static_cast<int>(mode));
    Testing::TraceCapture capture;
    Fixture f;
    f.point->mode = mode;
    f.point->reply = AcquireReply(items);
    auto job = f.subscription->Read(f.reader, f.handler);
    ASSERT_TRUE(f.log.WaitFor(Done(0)));
    f.library.JoinAll();
    EXPECT_EQ(f.log.Entries(), (std::vector<std::string>{kAcquire, Done(0)}));  // no close
    EXPECT_EQ(f.reader.calls,
              (std::vector<std::string>{"created Begin DWord(1) End",
                                        "updated Begin DWord(1) End Begin String(hi) End",
                                        "deleted Begin DWord(1) End"}));
    EXPECT_EQ(capture.traces.size(), 1u);
    job.reset();
    f.subscription.reset();  // closes the view
    EXPECT_EQ(f.log.Entries(), (std::vector<std::string>{kAcquire, Done(0), kClose}));
  }
}

TEST(StandaloneSubscriptionTest, ReaderFailureCostsOnlyItsUpdate) {
  Testing::TraceCapture capture;
  Fixture f;
  f.point->mode = Mode::kInline;
  f.point->reply = AcquireReply(Item(1, kDWordOne, kStringHi) + Item(0, kDWordOne, kNull));
  f.reader.throwOnUpdated = true;
  f.subscription->Read(f.reader, f.handler);
  EXPECT_EQ(f.log.Entries(), (std::vector<std::string>{kAcquire, Done(0)}));
  EXPECT_EQ(f.reader.calls.size(), 2u);
  ASSERT_EQ(capture.traces.size(), 1u);
  EXPECT_EQ(capture.traces[0].second.GetCode(), ERROR_CALLBACK_EXCEPTION);
}

// Every failed pull closes the view once, before the caller hears the pull's own failure; a
// failing CloseView changes nothing for the caller.
TEST(StandaloneSubscriptionTest, FailedPullClosesTheViewFirst) {
  const struct {
    const char* name;
    Mode mode;
    Common::Error refusal;
    Common::Error result;
    std::string reply;
    Common::Error closeResult;
    unsigned code;
  } cases[] = {
      {"refused", Mode::kInline, kFailure, {}, AcquireReply(""), {}, kFailure.GetCode()},
      {"failed inline", Mode::kInline, {}, kFailure, AcquireReply(""), {}, kFailure.GetCode()},
      {"failed", Mode::kThread, {}, kFailure, AcquireReply(""), {}, kFailure.GetCode()},
      {"close fails",
       Mode::kThread,
       {},
       kFailure,
       AcquireReply(""),
       kCloseFailure,
       kFailure.GetCode()},
      {"unreadable reply", Mode::kThread, {}, {}, "\xEF\xBB\xBF<XML_SERIALIZER><bad", {}, ~0u},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.point->mode = c.mode;
    f.point->refusal = c.refusal;
    f.point->result = c.result;
    f.point->reply = c.reply;
    f.point->closeResult = c.closeResult;
    auto job = f.subscription->Read(f.reader, f.handler);
    ASSERT_TRUE(f.log.Entries().size() >= 3 || f.log.WaitFor(kClose));
    for (int i = 0; i < 1000 && f.handler.Codes().empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    f.library.JoinAll();
    const auto entries = f.log.Entries();
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0], kAcquire);
    EXPECT_EQ(entries[1], kClose);
    ASSERT_EQ(f.handler.Codes().size(), 1u);
    EXPECT_NE(f.handler.Codes()[0], 0u);
    if (c.code != ~0u) {
      EXPECT_EQ(f.handler.Codes()[0], c.code);
    }
    EXPECT_TRUE(f.reader.calls.empty());

    // The subscription keeps no state of the closed view: the next Read pulls again.
    f.point->refusal = Common::Error();
    f.point->result = Common::Error();
    f.point->reply = AcquireReply("");
    f.point->mode = Mode::kInline;
    job = f.subscription->Read(f.reader, f.handler);
    EXPECT_EQ(f.handler.Codes().size(), 2u);
    EXPECT_EQ(f.handler.Codes().back(), 0u);
    // Destruction closes the view once more.
    job.reset();
    f.subscription.reset();
    EXPECT_EQ(f.log.Count(kClose), 2);
  }
}

TEST(StandaloneSubscriptionTest, CancelClosesTheViewAndReportsCanceled) {
  Fixture f;
  f.point->mode = Mode::kManual;
  auto job = f.subscription->Read(f.reader, f.handler);
  job->Cancel();  // blocks until the call has ended
  ASSERT_TRUE(f.log.WaitFor(Done(Async::ERROR_CANCELED)));
  f.library.JoinAll();
  EXPECT_EQ(f.log.Entries(),
            (std::vector<std::string>{kAcquire, kClose, Done(Async::ERROR_CANCELED)}));

  // Canceling after the completion does nothing more.
  job->Cancel();
  f.library.JoinAll();
  EXPECT_EQ(f.log.Entries().size(), 3u);
}

// A cancel racing the reply: the caller hears exactly one result, and the view is closed
// exactly when that result is the canceled one.
TEST(StandaloneSubscriptionTest, CancelRacingTheReplyEndsOnce) {
  for (int round = 0; round < 50; ++round) {
    Fixture f;
    f.point->mode = Mode::kManual;
    f.point->reply = AcquireReply(Item(0, kDWordOne, kNull));
    auto job = f.subscription->Read(f.reader, f.handler);
    std::thread finisher([&] { f.point->Finish(); });
    job->Cancel();
    finisher.join();
    f.library.JoinAll();
    ASSERT_EQ(f.handler.Codes().size(), 1u);
    const bool canceled = f.handler.Codes()[0] == Async::ERROR_CANCELED;
    EXPECT_TRUE(canceled || f.handler.Codes()[0] == 0u) << f.handler.Codes()[0];
    EXPECT_EQ(f.log.Count(kClose), canceled ? 1 : 0);
    EXPECT_EQ(f.reader.calls.size(), canceled ? 0u : 1u);
  }
}

TEST(StandaloneSubscriptionTest, SecondReadWhileOneRunsIsRefused) {
  Fixture f;
  f.point->mode = Mode::kManual;
  auto first = f.subscription->Read(f.reader, f.handler);
  Log otherLog;
  Handler other(otherLog);
  Reader otherReader;
  f.subscription->Read(otherReader, other);
  ASSERT_EQ(other.Codes().size(), 1u);
  EXPECT_EQ(other.Codes()[0], ERROR_ALREADY_RUNNING);
  // The running Read goes on untouched and nothing was sent for the refused one.
  EXPECT_EQ(f.log.Entries(), (std::vector<std::string>{kAcquire}));
  f.point->reply = AcquireReply(Item(0, kDWordOne, kNull));
  f.point->Finish();
  EXPECT_EQ(f.handler.Codes(), (std::vector<unsigned>{0}));
  EXPECT_EQ(f.reader.calls.size(), 1u);

  // Once it has completed, the next Read may start, also from inside the completion.
  std::shared_ptr<Async::Job> next;
  Handler chained(otherLog);
  f.point->mode = Mode::kInline;
  f.handler.inside = [&] {
    f.handler.inside = nullptr;
    next = f.subscription->Read(f.reader, chained);
  };
  first = f.subscription->Read(f.reader, f.handler);
  EXPECT_EQ(chained.Codes(), (std::vector<unsigned>{0}));
  first.reset();
  next.reset();
}

// The caller may let go of the Read's job from inside its completion, and may drop a job whose
// pull is still running: the failure handler outlives the call either way.
TEST(StandaloneSubscriptionTest, JobReleasedInsideOrBeforeTheCompletion) {
  {
    Fixture f;
    f.point->mode = Mode::kThread;
    f.point->result = kFailure;
    std::shared_ptr<Async::Job> job;
    std::mutex mutex;
    f.handler.inside = [&] {
      std::lock_guard<std::mutex> lock(mutex);
      job.reset();
    };
    {
      std::lock_guard<std::mutex> lock(mutex);
      job = f.subscription->Read(f.reader, f.handler);
    }
    ASSERT_TRUE(f.log.WaitFor(Done(kFailure.GetCode())));
    f.library.JoinAll();
    EXPECT_EQ(f.log.Count(kClose), 1);
  }
  {
    Fixture f;
    f.point->mode = Mode::kManual;
    f.point->result = kFailure;
    auto job = f.subscription->Read(f.reader, f.handler);
    std::thread finisher([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      f.point->Finish();
    });
    job.reset();  // waits for the call, whose failure still closes the view
    finisher.join();
    EXPECT_EQ(f.log.Entries(),
              (std::vector<std::string>{kAcquire, kClose, Done(kFailure.GetCode())}));
  }
}

// The holder may destroy the subscription from inside a Read's completion: the view is closed
// there and the pull, which needs nothing of the subscription, ends cleanly.
TEST(StandaloneSubscriptionTest, SubscriptionDestroyedInsideItsReadsCompletion) {
  for (Mode mode : {Mode::kInline, Mode::kThread}) {
    SCOPED_TRACE(static_cast<int>(mode));
    Fixture f;
    f.point->mode = mode;
    std::recursive_mutex mutex;  // guards f.subscription; an inline completion nests
    f.handler.inside = [&] {
      std::lock_guard<std::recursive_mutex> lock(mutex);
      f.subscription.reset();
    };
    std::shared_ptr<Async::Job> job;
    {
      std::lock_guard<std::recursive_mutex> lock(mutex);
      job = f.subscription->Read(f.reader, f.handler);
    }
    ASSERT_TRUE(f.log.WaitFor(Done(0)));
    f.library.JoinAll();
    EXPECT_EQ(f.log.Entries(), (std::vector<std::string>{kAcquire, kClose, Done(0)}));
  }
}

TEST(StandaloneSubscriptionTest, CloseNeedsALiveAccessPointAndAnOpenedView) {
  Log log;
  Library library;
  auto point = std::make_shared<Point>(library, log);
  CloseRemoteView(kView, point);
  EXPECT_EQ(log.Entries(), (std::vector<std::string>{kClose}));
  point->closeResult = kCloseFailure;
  CloseRemoteView(kView, point);  // its failure is dropped
  EXPECT_EQ(log.Count(kClose), 2);

  CloseRemoteView(kView, std::weak_ptr<Binding::AccessPoint>());  // empty: nothing
  std::weak_ptr<Binding::AccessPoint> expired;
  {
    auto gone = std::make_shared<Point>(library, log);
    expired = gone;
  }
  CloseRemoteView(kView, expired);  // the access point is gone: nothing
  EXPECT_EQ(log.Entries().size(), 2u);

  // A view id of 0 was never opened: a Read fails at once and nothing is sent, not even on
  // destruction.
  {
    Handler handler(log);
    Reader reader;
    StandaloneRemoteSubscription unopened(point, 0);
    auto job = unopened.Read(reader, handler);
    EXPECT_EQ(handler.Codes(), (std::vector<unsigned>{ERROR_MISSING_ARGUMENT}));
  }
  EXPECT_EQ(log.Entries().size(), 3u);  // the handler's own entry

  // Without an access point the Read fails instead of crashing, and so does nothing else.
  {
    Handler handler(log);
    Reader reader;
    StandaloneRemoteSubscription unconnected(nullptr, kView);
    auto job = unconnected.Read(reader, handler);
    EXPECT_EQ(handler.Codes(), (std::vector<unsigned>{ERROR_MISSING_ARGUMENT}));
  }
  EXPECT_EQ(log.Entries().size(), 4u);
}

}  // namespace
}  // namespace Dml::Client
