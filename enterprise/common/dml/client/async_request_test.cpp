// Asynchronous requests and command runners over a scripted IPC library (inline, threaded,
// failing and canceled calls, the cancel races) and over the local transport.
#include "enterprise/common/dml/client/async_request.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/common/testing/scratch_dir.h"
#include "enterprise/common/async/error.h"
#include "enterprise/common/dml/check_not_null.h"
#include "enterprise/common/dml/dml_errors.h"
#include "enterprise/common/dml/trace_capture.h"
#include "enterprise/common/ipc/component_registry.h"
#include "enterprise/serialize/xml_serializer.h"
#include "platform/parvel/server/service_server.h"
#include "platform/parvel/settings.h"
#include "platform/parvel/testing/transport_test_support.h"

namespace Dml {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

const Common::Error kFailure(0x7e0101, "call failed", Common::LineTag{});
const Binding::CallDescriptor kCount(271, 4, "ViewManager", "AcquireUpdates", 2, 1);
const Binding::CallDescriptor kSlowCount(271, ParvelTesting::kSlow, "ViewManager", "Slow", 2, 1);

// Writes "count", reads "total" into the command's field; counts its own destruction.
class CountRequest : public Binding::Detail::RequestBase {
 public:
  CountRequest(const Binding::CallDescriptor& descriptor, uint32_t count, uint32_t* total,
               std::atomic<int>* destroyed)
      : RequestBase(descriptor), count_(count), total_(total), destroyed_(destroyed) {}
  ~CountRequest() override {
    if (destroyed_) destroyed_->fetch_add(1);
  }
  void WriteArguments(Serialization::Serializer& out) override {
    out.Write(Serialization::Tag("count"), count_);
  }
  void ReadResults(Serialization::Deserializer& in) override {
    in.Read(Serialization::Tag("total", true), *total_);
  }

 private:
  const uint32_t count_;
  uint32_t* const total_;
  std::atomic<int>* const destroyed_;
};

// One scripted call: who attached, whether and how it ended.
struct CallState {
  std::mutex mutex;  // guards handler
  JobManagement::JobHandler* handler = nullptr;
  std::atomic<bool> ended{false};  // the first of Finish and Cancel that ends the call wins it
  std::atomic<bool> finishedReported{false};
  std::atomic<int> cancels{0};
  std::atomic<int> released{0};
  std::unique_ptr<Binding::Request> request;  // what the library took over
};

// How the scripted library ends an attached call.
enum class Mode {
  kInline,       // inside Attach, on the starting thread
  kThread,       // on a thread of the library, soon after Attach
  kManual,       // when the test calls Finish; Cancel ends it on a library thread
  kAttachFails,  // Attach refuses
};

// The library behind the fake access point: its calls and its threads, joined at the end.
class FakeLibrary {
 public:
  ~FakeLibrary() { JoinAll(); }

  // Ends the call with `result` (success or failure); false when it had ended already.
  bool End(const std::shared_ptr<CallState>& state, const Common::Error& result) {
    if (state->ended.exchange(true)) return false;
    JobManagement::JobHandler* handler;
    {
      std::lock_guard<std::mutex> lock(state->mutex);
      handler = state->handler;
    }
    if (handler == nullptr) return true;  // not attached: Attach reports it
    if (Async::IsSuccess(result)) {
      handler->OnSuccess();
    } else {
      handler->OnFailure(result);
    }
    state->finishedReported = true;
    handler->OnFinished();  // the handler may release the call: nothing of it is touched now
    return true;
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

  Mode mode = Mode::kThread;
  Common::Error outcome;                          // what a call ends with in kInline and kThread
  std::vector<std::shared_ptr<CallState>> calls;  // touched by the executing thread only

 private:
  std::mutex mutex_;  // guards threads_
  std::vector<std::thread> threads_;
};

class FakeCall : public Binding::PendingCall {
 public:
  FakeCall(FakeLibrary& library, std::shared_ptr<CallState> state)
      : library_(library), state_(std::move(state)) {}
  // The library drops the request with its share of the call.
  ~FakeCall() override {
    state_->request.reset();
    state_->released.fetch_add(1);
  }

  Common::Error Wait(uint32_t) override { return Common::Error(); }

  Common::Error Attach(JobManagement::JobHandler* handler) override {
    if (library_.mode == Mode::kAttachFails) return kFailure;
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      state_->handler = handler;
    }
    FakeLibrary& library = library_;
    std::shared_ptr<CallState> state = state_;
    const Common::Error outcome = library.outcome;
    if (state->ended) {  // canceled before it was attached
      library.Spawn([&library, state] {
        state->ended = false;
        library.End(state, Async::GetCanceledError());
      });
    } else if (library.mode == Mode::kInline) {
      library.End(state, outcome);
    } else if (library.mode == Mode::kThread) {
      library.Spawn([&library, state, outcome] { library.End(state, outcome); });
    }
    return Common::Error();
  }

  Common::Error Cancel() override {
    state_->cancels.fetch_add(1);
    FakeLibrary& library = library_;
    std::shared_ptr<CallState> state = state_;
    library.Spawn([&library, state] { library.End(state, Async::GetCanceledError()); });
    return Common::Error();
  }

 private:
  FakeLibrary& library_;
  const std::shared_ptr<CallState> state_;
};

class FakePoint : public Binding::AccessPoint {
 public:
  explicit FakePoint(FakeLibrary& library) : library_(library) {}

  Common::Error Execute(std::unique_ptr<Binding::Request>& request,
                        Binding::PendingCall** call) override {
    ++executions;
    if (!Async::IsSuccess(executeResult)) {
      if (destroyOnFailure) request.reset();
      return executeResult;
    }
    auto state = std::make_shared<CallState>();
    state->request = std::move(request);
    library_.calls.push_back(state);
    if (withoutCall) {
      state->request.reset();
    } else {
      *call = new FakeCall(library_, state);
    }
    return Common::Error();
  }
  uint32_t GetConnectionId() override { return 1; }
  Common::Error GetComponentVersion(uint32_t, uint32_t*, uint32_t*) override {
    return Common::Error();
  }

  Common::Error executeResult;
  bool destroyOnFailure = false;
  bool withoutCall = false;
  int executions = 0;

 private:
  FakeLibrary& library_;
};

// The caller's handler: every completion with its thread; optional work inside Completed.
class OuterHandler : public Async::ActionHandler {
 public:
  void Completed(const Common::Error& result) override {
    if (inside) inside();
    std::lock_guard<std::mutex> lock(mutex_);
    results.push_back(result);
    threads.push_back(std::this_thread::get_id());
    changed_.notify_all();
  }
  // True when `count` completions came within 10 s.
  bool WaitFor(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, seconds(10), [&] { return results.size() >= count; });
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return results.size();
  }
  unsigned FirstCode() {
    std::lock_guard<std::mutex> lock(mutex_);
    return results.empty() ? ~0u : results.front().GetCode();
  }

  std::function<void()> inside;
  std::vector<Common::Error> results;  // guarded by mutex_
  std::vector<std::thread::id> threads;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
};

// A command whose reply field must not be 0; OnReply may be made to throw.
class CountCommand : public SmartRequestRunner {
 public:
  enum class Reply { kCheck, kThrowStd, kThrowInt };

  CountCommand(const std::shared_ptr<Binding::AccessPoint>& point, Async::ActionHandler& outer,
               uint32_t count, const Binding::CallDescriptor& descriptor = kCount)
      : SmartRequestRunner(point, outer), count_(count), descriptor_(descriptor) {}
  ~CountCommand() override { ReleaseRequest(); }

  uint32_t total = 0;
  Reply reply = Reply::kCheck;
  std::atomic<int> replies{0};
  std::atomic<int> requestsDestroyed{0};
  bool failCreate = false;

 private:
  std::unique_ptr<Binding::Request> CreateRequest() override {
    if (failCreate) throw kFailure;
    return std::make_unique<CountRequest>(descriptor_, count_, &total, &requestsDestroyed);
  }
  void OnReply() override {
    replies.fetch_add(1);
    switch (reply) {
      case Reply::kCheck:
        if (total == 0) {
          throw MakeMissingArgumentError(u"total", Common::MakeLineTag("test", "OnReply", 1));
        }
        break;
      case Reply::kThrowStd:
        throw std::runtime_error("reader broke");
      case Reply::kThrowInt:
        throw 7;
    }
  }

  const uint32_t count_;
  const Binding::CallDescriptor& descriptor_;
};

struct Fixture {
  FakeLibrary library;
  std::shared_ptr<FakePoint> point = std::make_shared<FakePoint>(library);
  OuterHandler outer;

  std::shared_ptr<CountCommand> Make(uint32_t count = 1) {
    return std::make_shared<CountCommand>(point, outer, count);
  }
  // The reply the library reads into the request before it reports success.
  void SetTotal(CountCommand& command, uint32_t total) { command.total = total; }
};

TEST(SafeCompleteTest, HandlerFailuresOfEveryKindAreTracedAndGoNoFurther) {
  SafeComplete(nullptr, kFailure);  // nothing to call

  struct Throwing : Async::ActionHandler {
    void Completed(const Common::Error& result) override {
      seen = result.GetCode();
      if (kind == 0) throw Common::Error(0x7e0202, "handler broke", Common::LineTag{});
      if (kind == 1) throw std::logic_error("handler broke");
      throw 3;
    }
    int kind = 0;
    unsigned seen = 0;
  };
  const struct {
    int kind;
    unsigned cause;
  } cases[] = {{0, 0x7e0202},
               {1, Async::ERROR_OPERATION_STD_EXCEPTION},
               {2, Async::ERROR_OPERATION_UNKNOWN_EXCEPTION}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    Testing::TraceCapture capture;
    Throwing handler;
    handler.kind = c.kind;
    SafeComplete(&handler, kFailure);
    EXPECT_EQ(handler.seen, kFailure.GetCode());
    ASSERT_EQ(capture.traces.size(), 1u);
    EXPECT_EQ(capture.traces[0].second.GetCode(), ERROR_CALLBACK_EXCEPTION);
    EXPECT_TRUE(Common::ChainHasCode(capture.traces[0].second, c.cause));
  }
}

TEST(SafeCompleteTest, TakeHandlerGivesTheStoredHandlerOnce) {
  OuterHandler handler;
  std::atomic<Async::ActionHandler*> stored{&handler};
  std::atomic<int> winners{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      if (TakeHandler(&stored) != nullptr) winners.fetch_add(1);
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(winners.load(), 1);
  EXPECT_EQ(stored.load(), nullptr);
}

// Every end of a call reaches the caller once, with OnReply only after a success.
TEST(SmartRequestRunnerTest, CallOutcomesReachTheCallerOnce) {
  const struct {
    Mode mode;
    Common::Error outcome;
    uint32_t total;
    unsigned code;
    bool onStartingThread;
    int replies;
  } cases[] = {
      {Mode::kInline, Common::Error(), 5, 0, true, 1},
      {Mode::kThread, Common::Error(), 5, 0, false, 1},
      {Mode::kInline, kFailure, 5, kFailure.GetCode(), true, 0},
      {Mode::kThread, kFailure, 5, kFailure.GetCode(), false, 0},
      {Mode::kAttachFails, Common::Error(), 5, kFailure.GetCode(), true, 0},
      // The reply lacks what the call must return: a failure, not a success.
      {Mode::kThread, Common::Error(), 0, ERROR_MISSING_ARGUMENT, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    Fixture f;
    f.library.mode = c.mode;
    f.library.outcome = c.outcome;
    auto command = f.Make();
    f.SetTotal(*command, c.total);
    command->Start();
    if (c.onStartingThread) {
      EXPECT_EQ(f.outer.Count(), 1u);  // before Start returned
    }
    ASSERT_TRUE(f.outer.WaitFor(1));
    f.library.JoinAll();
    ASSERT_EQ(f.outer.Count(), 1u);
    EXPECT_EQ(f.outer.FirstCode(), c.code);
    EXPECT_EQ(f.outer.threads[0] == std::this_thread::get_id(), c.onStartingThread);
    EXPECT_EQ(command->replies.load(), c.replies);
    command.reset();
    EXPECT_EQ(f.library.calls.at(0)->released.load(), 1);  // the pending call was given back
  }
}

TEST(SmartRequestRunnerTest, FailedExecutionIsDeliveredInsideStart) {
  for (bool destroyed : {false, true}) {
    Fixture f;
    f.point->executeResult = kFailure;
    f.point->destroyOnFailure = destroyed;
    auto command = f.Make();
    command->Start();
    ASSERT_EQ(f.outer.Count(), 1u);
    EXPECT_EQ(f.outer.FirstCode(), kFailure.GetCode());
    EXPECT_EQ(f.outer.threads[0], std::this_thread::get_id());
    EXPECT_EQ(command->replies.load(), 0);
    EXPECT_EQ(command->requestsDestroyed.load(), 1);  // a request left with us is destroyed
    command->Cancel();                                // after completion: nothing more
    EXPECT_EQ(f.outer.Count(), 1u);
  }

  // A success that gives no pending call leaves nothing to follow: a failure.
  Fixture f;
  f.point->withoutCall = true;
  auto command = f.Make();
  command->Start();
  ASSERT_EQ(f.outer.Count(), 1u);
  EXPECT_EQ(f.outer.FirstCode(), Binding::kErrorNoPendingCall);

  // Without an access point there is nothing to execute on: a failure, not a crash.
  OuterHandler outer;
  CountCommand unconnected(nullptr, outer, 1);
  unconnected.Start();
  ASSERT_EQ(outer.Count(), 1u);
  EXPECT_EQ(outer.FirstCode(), ERROR_MISSING_ARGUMENT);
}

TEST(SmartRequestRunnerTest, ReaderExceptionsBecomeFailuresOfTheCall) {
  const struct {
    CountCommand::Reply reply;
    unsigned code;
  } cases[] = {{CountCommand::Reply::kThrowStd, Async::ERROR_OPERATION_STD_EXCEPTION},
               {CountCommand::Reply::kThrowInt, Async::ERROR_OPERATION_UNKNOWN_EXCEPTION}};
  for (const auto& c : cases) {
    for (Mode mode : {Mode::kInline, Mode::kThread}) {
      Fixture f;
      f.library.mode = mode;
      auto command = f.Make();
      command->reply = c.reply;
      command->Start();
      ASSERT_TRUE(f.outer.WaitFor(1));
      f.library.JoinAll();
      EXPECT_EQ(f.outer.Count(), 1u);
      EXPECT_EQ(f.outer.FirstCode(), c.code);
    }
  }
}

TEST(SmartRequestRunnerTest, CreateRequestFailureLeavesStartWithoutCompletion) {
  Fixture f;
  auto command = f.Make();
  command->failCreate = true;
  EXPECT_THROW(command->Start(), Common::Error);
  EXPECT_EQ(f.outer.Count(), 0u);
  EXPECT_EQ(f.point->executions, 0);
  command->Cancel();  // no request held: nothing to cancel
  EXPECT_EQ(f.outer.Count(), 0u);
}

TEST(SmartRequestRunnerTest, HandlerErrorsAreTracedAndCompletionReturns) {
  for (bool cancel : {false, true}) {
    Testing::TraceCapture capture;
    Fixture f;
    f.library.mode = cancel ? Mode::kManual : Mode::kInline;
    f.outer.inside = [] { throw Common::Error(0x7e0303, "outer broke", Common::LineTag{}); };
    auto command = f.Make();
    f.SetTotal(*command, 3);
    command->Start();
    if (cancel) command->Cancel();
    f.library.JoinAll();
    EXPECT_EQ(f.outer.Count(), 0u);  // its Completed threw before it recorded
    ASSERT_EQ(capture.traces.size(), 1u);
    EXPECT_TRUE(Common::ChainHasCode(capture.traces[0].second, 0x7e0303));
  }
}

TEST(AsyncRequestTest, CancelBeforeRunDeliversTheCanceledErrorOnce) {
  Fixture f;
  f.library.mode = Mode::kManual;
  auto request = std::make_shared<AsyncRequest>(
      f.point, std::make_unique<CountRequest>(kCount, 1, nullptr, nullptr), f.outer);
  request->Cancel();
  ASSERT_EQ(f.outer.Count(), 1u);
  EXPECT_TRUE(Async::IsCanceled(f.outer.results[0]));
  EXPECT_EQ(f.library.calls.at(0)->cancels.load(), 1);
  request->Run();  // the library ends the canceled call; nobody hears of it again
  f.library.JoinAll();
  EXPECT_TRUE(f.library.calls[0]->finishedReported);
  EXPECT_EQ(f.outer.Count(), 1u);
  request.reset();
  EXPECT_EQ(f.library.calls[0]->released.load(), 1);
}

TEST(AsyncRequestTest, CancelDuringTheCallWaitsForTheLibrary) {
  Fixture f;
  f.library.mode = Mode::kManual;
  auto command = f.Make();
  command->Start();
  std::thread canceller([&] { command->Cancel(); });
  canceller.join();
  // Cancel returned only after the library reported the end of the call.
  EXPECT_TRUE(f.library.calls.at(0)->finishedReported);
  ASSERT_EQ(f.outer.Count(), 1u);
  EXPECT_TRUE(Async::IsCanceled(f.outer.results[0]));
  EXPECT_EQ(command->replies.load(), 0);
  EXPECT_FALSE(f.library.End(f.library.calls[0], Common::Error()));  // it is over
  f.library.JoinAll();
  EXPECT_EQ(f.outer.Count(), 1u);
}

TEST(AsyncRequestTest, CancelAfterCompletionChangesNothing) {
  Fixture f;
  f.library.mode = Mode::kManual;
  auto command = f.Make();
  f.SetTotal(*command, 2);
  command->Start();
  ASSERT_TRUE(f.library.End(f.library.calls.at(0), Common::Error()));
  command->Cancel();
  EXPECT_EQ(f.library.calls[0]->cancels.load(), 0);
  ASSERT_EQ(f.outer.Count(), 1u);
  EXPECT_EQ(f.outer.FirstCode(), 0u);
}

// Completion on the library's thread against a cancel from a third thread: one result, either.
TEST(AsyncRequestTest, CompletionAndCancelRaceToOneResult) {
  for (int i = 0; i < 200; ++i) {
    Fixture f;
    f.library.mode = Mode::kManual;
    auto command = f.Make();
    f.SetTotal(*command, 4);
    command->Start();
    std::shared_ptr<CallState> state = f.library.calls.at(0);
    std::thread finisher([&] { f.library.End(state, Common::Error()); });
    std::thread canceller([&] { command->Cancel(); });
    finisher.join();
    canceller.join();
    f.library.JoinAll();
    ASSERT_EQ(f.outer.Count(), 1u);
    const Common::Error result = f.outer.results[0];
    EXPECT_TRUE(Async::IsSuccess(result) || Async::IsCanceled(result));
    EXPECT_EQ(command->replies.load(), Async::IsSuccess(result) ? 1 : 0);
  }
}

TEST(AsyncRequestTest, DestroyingARunningRunnerWaitsForTheCall) {
  Fixture f;
  f.library.mode = Mode::kManual;
  auto command = f.Make();
  f.SetTotal(*command, 6);
  command->Start();
  std::shared_ptr<CallState> state = f.library.calls.at(0);
  std::atomic<bool> destroyed{false};
  std::thread destroyer([&] {
    command.reset();
    destroyed = true;
  });
  std::this_thread::sleep_for(milliseconds(30));
  EXPECT_FALSE(destroyed.load());
  f.library.End(state, Common::Error());
  destroyer.join();
  EXPECT_EQ(f.outer.Count(), 1u);
  EXPECT_EQ(state->released.load(), 1);
}

// The runner's destruction on one thread while its delivery still runs on the library's thread
// waits until the delivery has returned: the runner is never destroyed under it.
TEST(AsyncRequestTest, DestructionWaitsForADeliveryInProgress) {
  Fixture f;
  f.library.mode = Mode::kManual;
  std::atomic<bool> entered{false};
  std::atomic<bool> returned{false};
  f.outer.inside = [&] {
    entered = true;
    std::this_thread::sleep_for(milliseconds(50));
    returned = true;
  };
  auto command = f.Make();
  f.SetTotal(*command, 6);
  command->Start();
  std::thread library([&] { f.library.End(f.library.calls.at(0), Common::Error()); });
  for (int i = 0; i < 1000 && !entered; ++i) std::this_thread::sleep_for(milliseconds(1));
  ASSERT_TRUE(entered.load());
  command.reset();
  EXPECT_TRUE(returned.load());
  library.join();
}

// A caller that drops the last reference to the job from its Completed, on every thread that
// can deliver: the delivery returns normally and the job goes away.
TEST(AsyncRequestTest, CallerMayReleaseTheJobFromItsCompletion) {
  const struct {
    Mode mode;
    bool failExecution;
    bool cancel;
  } cases[] = {{Mode::kInline, false, false},
               {Mode::kThread, false, false},
               {Mode::kThread, true, false},
               {Mode::kManual, false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    Fixture f;
    f.library.mode = c.mode;
    if (c.failExecution) f.point->executeResult = kFailure;
    std::mutex mutex;
    std::shared_ptr<Async::Job> held;
    std::weak_ptr<CountCommand> watch;
    f.outer.inside = [&] {
      std::shared_ptr<Async::Job> last;
      {
        std::lock_guard<std::mutex> lock(mutex);
        last.swap(held);
      }
      last.reset();  // destroys the runner here
    };
    CountCommand* runner;
    {
      auto command = f.Make();
      watch = command;
      runner = command.get();
      f.SetTotal(*command, 8);
      std::lock_guard<std::mutex> lock(mutex);
      held = command;  // the only reference from here on
    }
    runner->Start();
    if (c.cancel) runner->Cancel();  // the canceled delivery destroys the runner
    ASSERT_TRUE(f.outer.WaitFor(1));
    f.library.JoinAll();
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(f.outer.Count(), 1u);
  }
}

// Doubles "count" into "total"; a count of 13 fails; 0 gives a reply whose total is 0.
class DoublingHandler : public ParvelTesting::TestHandler {
 public:
  Parvel::Server::CallResult HandleCall(const Parvel::Server::CallContext& call) override {
    if (call.method == ParvelTesting::kSlow) return TestHandler::HandleCall(call);
    Parvel::Server::CallResult result;
    uint32_t count = 0;
    try {
      auto in =
          Serialization::XMLPacketDeserializer::Create(call.packet.data(), call.packet.size(), 2);
      in->EnterChild(Serialization::Tag("request_ViewManager_AcquireUpdates", true));
      in->Read(Serialization::Tag("count", true), count);
    } catch (const Common::Error& error) {
      result.result = error;
      return result;
    }
    if (count == 13) result.result = kFailure;
    auto out = Serialization::XMLPacketSerializer::Create(2, 0);
    const Serialization::Tag tag("reply_ViewManager_AcquireUpdates");
    out->BeginTag(tag);
    out->Write(Serialization::Tag("result"), result.result);
    out->Write(Serialization::Tag("total"), count * 2);
    out->EndTag(tag);
    Serialization::ByteVector bytes;
    out->Finish(bytes);
    result.packet.assign(bytes.begin(), bytes.end());
    return result;
  }
};

TEST(AsyncRequestRoadTest, CommandsRunOverTheLocalTransport) {
  ::Testing::ScratchDir dir("dml_client_test");
  const std::string sockets = dir.Path("sockets");
  setenv(Parvel::kSocketDirVariable, sockets.c_str(), 1);
  DoublingHandler service;
  Parvel::Server::ServerOptions options;
  options.socketDirectory = sockets;
  options.localServices = {ParvelTesting::kService};
  std::unique_ptr<Parvel::Server::ServiceServer> server;
  ASSERT_EQ(Parvel::Server::ServiceServer::Start(options, service, server).GetCode(), 0u);
  std::unique_ptr<Binding::AccessPoint> connected;
  ASSERT_EQ(ParvelTesting::ConnectLocal(ParvelTesting::kService, connected).GetCode(), 0u);
  std::shared_ptr<Binding::AccessPoint> point(std::move(connected));

  const struct {
    uint32_t count;
    unsigned code;
    uint32_t total;
  } cases[] = {{21, 0, 42}, {13, kFailure.GetCode(), 0}, {0, ERROR_MISSING_ARGUMENT, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.count);
    OuterHandler outer;
    auto command = std::make_shared<CountCommand>(point, outer, c.count);
    command->Start();
    ASSERT_TRUE(outer.WaitFor(1));
    EXPECT_EQ(outer.FirstCode(), c.code);
    EXPECT_EQ(command->total, c.total);
    EXPECT_NE(outer.threads[0], std::this_thread::get_id());
  }

  // A call the service holds until it sees the cancel: the caller hears of it promptly.
  OuterHandler outer;
  auto slow = std::make_shared<CountCommand>(point, outer, 5, kSlowCount);
  slow->Start();
  for (int i = 0; i < 1000 && service.slowStarted.load() == 0; ++i) {
    std::this_thread::sleep_for(milliseconds(5));
  }
  EXPECT_EQ(service.slowStarted.load(), 1);
  const auto before = std::chrono::steady_clock::now();
  slow->Cancel();
  EXPECT_LT(std::chrono::steady_clock::now() - before, seconds(5));
  ASSERT_EQ(outer.Count(), 1u);
  EXPECT_TRUE(Async::IsCanceled(outer.results[0]));
  EXPECT_EQ(slow->replies.load(), 0);
  slow.reset();

  point.reset();
  server.reset();
  unsetenv(Parvel::kSocketDirVariable);
}

}  // namespace
}  // namespace Dml
