// The remote post offices against a scripted view manager service: the choice of post office,
// the completed options, the delivery of a reply's snapshot, the filling of the holder, the
// shared dispatcher of channelled subscriptions, failures of the call and of its reply, and
// cancel races.
#include "enterprise/common/dml/client/remoting.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/common/plain_mutex.h"
#include "enterprise/common/async/error.h"
#include "enterprise/common/dml/check_not_null.h"
#include "enterprise/common/dml/client/call_deadlines.h"
#include "enterprise/common/dml/client/channel.h"
#include "enterprise/common/dml/client/request_options.h"
#include "enterprise/common/dml/client/standalone_subscription.h"
#include "enterprise/common/dml/client/testing/fake_view_service.h"
#include "enterprise/common/dml/dml_errors.h"
#include "enterprise/common/dml/test_handler.h"
#include "enterprise/common/dml/test_readers.h"
#include "enterprise/common/ipc/request.h"
#include "enterprise/common/por/test_units.h"
#include "enterprise/serialize/containers.h"
#include "enterprise/serialize/xml_serializer.h"
#include "platform/parvel/ipc_error.h"
#include "xidl/dml_view_common.h"
#include "xidl/view_management_serialization.h"

namespace Dml::Client {
namespace {

using namespace std::chrono_literals;
using Dml::Testing::ReadReply;
using Dml::Testing::RecordingReportReader;
using Dml::Testing::ReplyPacket;
using Dml::Testing::Text;
using Por::Testing::Composite;
using Por::Testing::Describe;
using Por::Testing::DWord;
using Por::Testing::Named;
using Por::Testing::Str;
using ViewManagement::UnitVector;

// Runs the remote post offices against a service scripted in the same process and checks what
// reaches the reader, the handler, the holder and the wire. A call of a post office arrives at the
// fake as a request, is recorded with its method name and becomes a pending call; its end lets the
// request read a serialized reply and then tells the job handler. The script is plain fields that
// a test sets before it makes the call they concern. The fixture makes the post office only after
// the version is scripted and takes everything down in the order subscription, office, service.
constexpr auto kPatience = 20s;  // a bound for every wait in these tests

// Builds an error that is told apart by its code alone, so each failing case uses a code of its
// own and the tests compare only that.
Common::Error Failure(unsigned code) {
  return Common::Error(code, u"service failed", Common::LineTag{});
}

// How an attached OpenStaticView, OpenDynamicView or AddInterest ends.
enum class Mode {
  kInline,  // inside Attach
  kThread,  // on a thread of the service soon after Attach
  kManual,  // when the test calls Answer, or as canceled when the call is canceled
};

// The service side. Synchronous calls (CloseView, Subscribe, RemoveInterest, Unsubscribe) are
// answered in Wait; ReadSubscription waits until it is canceled or the service closes.
class FakeService : public Testing::FakeViewService {
 public:
  // Closing belongs here and not only in the base: the spawned threads hold a plain reference to
  // this object and use its scripted fields and manual_, which are destroyed before the base
  // destructor runs.
  ~FakeService() override { Close(); }

  // Ends the oldest manual call that is still open with the scripted answer.
  void Answer() {
    // The wait lets a test thread call Answer before the client has attached its call. If no call
    // turns up within kPatience the function returns without ending one.
    std::shared_ptr<CallState> state;
    {
      Common::PlainLock lock(mutex_);
      changed_.WaitFor(lock, kPatience, [&]() REQUIRES(mutex_) { return !manual_.empty(); });
      if (manual_.empty()) return;
      // The entry is taken out under the lock but ended after it is released, because End runs the
      // client's handler and Cancel, for one, locks the same mutex.
      state = manual_.front();
      manual_.erase(manual_.begin());
    }
    End(state, false);
  }

  // The scripted answers.
  uint32_t version = 1;
  Common::Error versionResult;
  // The channelled post office keys its dispatcher on this number, so a test that changes it gets
  // another dispatcher.
  uint32_t connection = 1;
  Mode mode = Mode::kInline;
  // Success by default. With a failure here End builds no reply at all, so a scripted snapshot is
  // then never sent.
  Common::Error result;  // of the asynchronous calls
  UnitVector snapshot;
  // With 0 the reply to OpenDynamicView names no view, which the client reports as
  // ERROR_MISSING_REPLY_ID.
  uint32_t viewID = 7;
  // Subscription and interest, in this order. The 21 agrees with subscribeId below; an interest of
  // 0 counts as no channel and fails the call.
  ViewManagement::TopicID topic{21, 3};
  uint32_t subscribeId = 21;
  Common::Error subscribeResult;
  int versionQueries = 0;
  uint32_t askedComponent = 0;

  Common::Error Execute(std::unique_ptr<Binding::Request>& request,
                        Binding::PendingCall** call) override;
  uint32_t GetConnectionId() override { return connection; }
  // The version is handed out even when versionResult is a failure, so a caller that looked only
  // at the number would go on as if the query had worked.
  Common::Error GetComponentVersion(uint32_t component, uint32_t* v, uint32_t* second) override {
    ++versionQueries;
    askedComponent = component;
    *v = version;
    *second = 0;
    return versionResult;
  }

 private:
  // Shared by the pending call, manual_ and the spawned threads, so the request and the handler
  // pointer stay reachable when the client lets go of its call while an end is still on its way.
  struct CallState {
    std::unique_ptr<Binding::Request> request;
    std::string method;
    Common::PlainMutex mutex;  // guards handler and ended
    JobManagement::JobHandler* handler = nullptr;
    // Set by the first End to arrive; later ones see it and leave.
    bool ended = false;
    // Guarded by the service's mutex_ and not by the one above, because the ReadSubscription
    // thread waits for it on changed_ together with closing_.
    bool canceled = false;
  };
  class FakeCall;

  // Builds the packet from the scripted fields as they are when the call ends, not as they were
  // when it was sent.
  std::string Reply(const std::string& method) {
    if (method == "OpenStaticView") {
      return ReplyPacket(method, Common::Error(), [&](Serialization::Serializer& out) {
        Serialization::WriteValue(out, Serialization::Tag("snapshot"), snapshot);
      });
    }
    if (method == "OpenDynamicView") {
      return ReplyPacket(method, Common::Error(), [&](Serialization::Serializer& out) {
        out.Write(Serialization::Tag("viewID"), viewID);
        Serialization::WriteValue(out, Serialization::Tag("snapshot"), snapshot);
      });
    }
    if (method == "AddInterest") {
      // The topic and the first objects travel in one reply, so the client learns its interest and
      // its snapshot together.
      const ViewManagement::Topic answer{topic, snapshot};
      return ReplyPacket(method, Common::Error(), [&](Serialization::Serializer& out) {
        out.BeginTag(Serialization::Tag("topic"));
        Serialization::WriteValue(out, answer);
        out.EndTag(Serialization::Tag("topic"));
      });
    }
    if (method == "Subscribe") {
      return ReplyPacket(method, Common::Error(), [&](Serialization::Serializer& out) {
        out.BeginTag(Serialization::Tag("subscription"));
        out.Write(Serialization::Tag("ID"), subscribeId);
        out.EndTag(Serialization::Tag("subscription"));
      });
    }
    // Calls without a scripted result, such as AcquireUpdates, CloseView or RemoveInterest, get a
    // bare success.
    return ReplyPacket(method, Common::Error(), nullptr);
  }

  // Reports the end of an attached call once: canceled, or the scripted answer.
  void End(const std::shared_ptr<CallState>& state, bool canceled) {
    JobManagement::JobHandler* handler;
    {
      // This lock decides the races. If Cancel's thread and Answer both come here, the first sets
      // ended and reports; the second returns without touching the handler, which may be gone by
      // then.
      Common::PlainLock lock(state->mutex);
      if (state->ended) return;
      state->ended = true;
      handler = state->handler;
    }
    Common::Error outcome = canceled ? Async::MakeCanceledError(Common::LineTag{}) : result;
    // The request takes in the reply before the handler is told, so OnSuccess finds the results in
    // place. An error while reading goes to OnFailure just as a failed call does.
    if (Async::IsSuccess(outcome)) outcome = ReadReply(*state->request, Reply(state->method));
    if (Async::IsSuccess(outcome)) {
      handler->OnSuccess();
    } else {
      handler->OnFailure(outcome);
    }
    handler->OnFinished();  // nothing of the call is touched after this
  }

  // Kept in the order of attaching. Cancel does not remove an entry, so a later Answer may pick up
  // a call that has already ended, and End then ignores it.
  std::vector<std::shared_ptr<CallState>> manual_;  // guarded by mutex_
};

// The client's end of one call: Wait answers it synchronously, Attach hands its end to a handler.
// The service is held by reference and must outlive it, the state is shared.
class FakeService::FakeCall : public Binding::PendingCall {
 public:
  FakeCall(FakeService& service, std::shared_ptr<CallState> state)
      : service_(service), state_(std::move(state)) {}

  // Answers at once and ignores the time bound. Only Subscribe can be made to fail here; the field
  // result has no say, so a CloseView still succeeds in a test that scripts failing calls.
  Common::Error Wait(uint32_t) override {
    if (state_->method == "Subscribe" && !Async::IsSuccess(service_.subscribeResult)) {
      return service_.subscribeResult;
    }
    return ReadReply(*state_->request, service_.Reply(state_->method));
  }

  Common::Error Attach(JobManagement::JobHandler* handler) override {
    {
      Common::PlainLock lock(state_->mutex);
      // Stored before any of the branches below, because End reads it and in the inline case does
      // so before Attach returns.
      state_->handler = handler;
    }
    FakeService& service = service_;
    // The lambdas capture these locals and not this object, so a spawned thread does not depend on
    // the FakeCall still being there.
    auto state = state_;
    // Ignores the mode: a pull has no scripted answer. It ends as canceled whether the cause is
    // Cancel, the closing of the service or the end of kPatience.
    if (state->method == "ReadSubscription") {
      service.Spawn([&service, state] {
        {
          Common::PlainLock lock(service.mutex_);
          service.changed_.WaitFor(lock, kPatience, [&]() REQUIRES(service.mutex_) {
            return state->canceled || service.closing_;
          });
        }
        // Outside the block above, so the service's mutex is free again while the handler runs.
        service.End(state, true);
      });
    } else if (service.mode == Mode::kInline) {
      // The handler has heard the outcome and OnFinished before Attach returns, which tests the
      // client's code for being called back that early.
      service.End(state, false);
    } else if (service.mode == Mode::kThread) {
      service.Spawn([&service, state] { service.End(state, false); });
    } else {
      {
        Common::PlainLock lock(service.mutex_);
        // Pushed under the lock and announced after it, which wakes an Answer that began to wait
        // before the call existed.
        service.manual_.push_back(state);
      }
      service.changed_.NotifyAll();
    }
    // Success says only that the handler was attached; the outcome of the call itself reaches the
    // client through the handler.
    return Common::Error();
  }

  Common::Error Cancel() override {
    {
      // The flag changes under the mutex of the waiting thread. Without it the change could fall
      // between that thread's check and its sleep, and the wakeup would be lost.
      Common::PlainLock lock(service_.mutex_);
      state_->canceled = true;
    }
    service_.changed_.NotifyAll();
    // A ReadSubscription already has a thread that wakes up and ends it. Other calls get one here,
    // so that the handler does not run inside Cancel; if the call has ended before, that thread
    // finds ended set and does nothing.
    if (state_->method != "ReadSubscription") {
      FakeService& service = service_;
      auto state = state_;
      service.Spawn([&service, state] { service.End(state, true); });
    }
    return Common::Error();
  }

 private:
  FakeService& service_;
  std::shared_ptr<CallState> state_;
};

Common::Error FakeService::Execute(std::unique_ptr<Binding::Request>& request,
                                   Binding::PendingCall** call) {
  // Refused before anything is recorded, and the caller's call pointer is left as it was.
  if (!request) return Failure(0x5e);
  auto state = std::make_shared<CallState>();
  // Must come before the move below, which leaves the caller's pointer empty. The returned method
  // name later selects the reply.
  state->method = Record(*request);
  state->request = std::move(request);
  *call = new FakeCall(*this, state);
  return Common::Error();
}

// The query sent in a request packet of OpenStaticView or OpenDynamicView.
ViewSpec SentQuery(const std::string& packet, const std::string& method) {
  auto in = Serialization::XMLPacketDeserializer::Create(packet.data(), packet.size(), 2);
  // Opens the tags in the order the packet nests them, for example
  // request_ViewManager_OpenStaticView and then specification; the two readers are destroyed in
  // reverse order on return.
  Serialization::ScopedTagReader request(*in, Serialization::Tag("request_ViewManager_" + method));
  Serialization::ScopedTagReader argument(*in, Serialization::Tag("specification"));
  ViewSpec query;
  Serialization::ReadValue(*in, query);
  return query;
}

// Records completions; waits with this suite's bound.
class Handler : public Dml::Testing::ResultRecorder {
 public:
  // The count is the total since this handler was made: after two calls on one handler a test
  // waits for 1 and then for 2.
  bool Await(size_t count) { return ResultRecorder::Await(count, kPatience); }
};

// A subscription that logs its end into a reader's call list.
class LoggingSubscription : public Subscription {
 public:
  explicit LoggingSubscription(std::vector<std::string>& log) : log_(log) {}
  // Logging into the same list as the reader's objects makes the moment of replacement visible
  // relative to the delivery. The list must outlive this object.
  ~LoggingSubscription() override { log_.push_back("old subscription gone"); }
  std::shared_ptr<Async::Job> Read(SubscriptionReader&, Async::ActionHandler&) override {
    return nullptr;
  }

 private:
  std::vector<std::string>& log_;
};

const Core::EntryPoint kEntry(Common::MakeLineTag("tools/probe", "Run", 12));

// The description of completed options with the given limit, for example DWord(2000). Properties
// show up in the order of their names: File stands before ID although SetEntryPoint stores ID
// first.
std::string ExpectedOptions(const std::string& limit) {
  return "Begin Composite Property(EntryPoint) Begin Composite Property(File) Begin String(" +
         kEntry.File + ") End Property(ID) Begin QWord(" + std::to_string(kEntry.ID) +
         ") End Property(Line) Begin DWord(12) End End Property(LimitOptions) Begin " + limit +
         " End End";
}

// One service, one post office and the objects a call reports to. The post office keeps working
// with reader, holder and handler after Report or Subscribe has returned, so they live beside it
// for the whole test.
struct Office {
  std::shared_ptr<FakeService> service = std::make_shared<FakeService>();
  std::unique_ptr<PostOffice> office;
  std::shared_ptr<RecordingReportReader> reader = std::make_shared<RecordingReportReader>();
  Handler handler;
  std::unique_ptr<Subscription> holder;

  explicit Office(uint32_t version = 1) {
    // Has to precede the next line, since the provider asks for the version while it is being
    // made. Version 1 gives the plain post office, 2 the channelled one.
    service->version = version;
    office = CreateRemoteViewProvider(service);
  }
  ~Office() {
    // The subscription goes first because its end still sends a call, CloseView or RemoveInterest.
    // The service is closed last, when nobody sends any more.
    holder.reset();
    office.reset();
    service->Close();
  }
  // The default query has a pattern and no options, so everything in the sent options comes from
  // the post office.
  std::shared_ptr<Async::Job> Report(const ViewSpec& query = ViewSpec{Text(u"p"), nullptr}) {
    return office->Report(kEntry, query, reader, handler);
  }
  // The holder is passed by reference and filled when the call completes, possibly on another
  // thread. A test reads it only after the handler has been told.
  std::shared_ptr<Async::Job> Subscribe(const ViewSpec& query = ViewSpec{Text(u"p"), nullptr}) {
    return office->Subscribe(kEntry, query, reader, holder, handler);
  }
};

TEST(CreateRemoteViewProviderTest, ChoosesThePostOfficeByTheViewManagerVersion) {
  try {
    CreateRemoteViewProvider(nullptr);
    ADD_FAILURE() << "an empty access point was taken";
  } catch (const Common::Error& error) {
    EXPECT_EQ(error.GetCode(), ERROR_DISPOSED);
    EXPECT_EQ(error.GetRecord()->Message(), u"DML: Cannot access a disposed object.");
    EXPECT_EQ(error.GetRecord()->Tag().line, 41u);
  }
  const struct {
    uint32_t version;
    bool channelled;
  } cases[] = {{1, false}, {0, true}, {2, true}, {3, true}};
  // Of the versions tried only 1 gives the plain post office. 0 is channelled like 2 and 3, so the
  // choice is no simple comparison with a minimum.
  for (const auto& c : cases) {
    auto service = std::make_shared<FakeService>();
    service->version = c.version;
    std::unique_ptr<PostOffice> office = CreateRemoteViewProvider(service);
    EXPECT_NE(dynamic_cast<RemotePostOffice*>(office.get()), nullptr) << c.version;
    EXPECT_EQ(dynamic_cast<ChanneledRemotePostOffice*>(office.get()) != nullptr, c.channelled)
        << c.version;
    // Choosing costs a single version query. No view manager call goes out yet; a channelled
    // office subscribes its connection only when it is first needed.
    EXPECT_EQ(service->versionQueries, 1);
    EXPECT_EQ(service->askedComponent, 271u);
    EXPECT_TRUE(service->Methods().empty());
  }
  auto service = std::make_shared<FakeService>();
  // The version itself stays at 1, a usable value, so the test passes only if the error of the
  // query is looked at.
  service->versionResult = Failure(0x5e0001);
  try {
    CreateRemoteViewProvider(service);
    ADD_FAILURE() << "a failed version query made a post office";
  } catch (const Common::Error& error) {
    EXPECT_EQ(error.GetCode(), 0x5e0001u);
  }
}

TEST(RequestOptionsTest, CompletesACopyOfTheCallersOptions) {
  RemotePostOffice office(std::make_shared<FakeService>());
  // A limit counts as present whatever its kind, so String(all) stays and no 2000 is put in. An
  // entry point of the caller, in contrast, is always replaced.
  const struct {
    const char* name;
    std::shared_ptr<const Por::View::Unit> options;
    std::string expected;
  } cases[] = {
      {"none", nullptr, ExpectedOptions("DWord(2000)")},
      {"own limit", Composite(Named{"LimitOptions", DWord(10)}), ExpectedOptions("DWord(10)")},
      {"limit of another kind", Composite(Named{"LimitOptions", Str(u"all")}),
       ExpectedOptions("String(all)")},
      {"own entry point replaced", Composite(Named{"EntryPoint", DWord(1)}),
       ExpectedOptions("DWord(2000)")},
      {"other options kept", Composite(Named{"Sort", Str(u"up")}),
       "Begin Composite Property(EntryPoint) Begin Composite Property(File) Begin String(" +
           kEntry.File + ") End Property(ID) Begin QWord(" + std::to_string(kEntry.ID) +
           ") End Property(Line) Begin DWord(12) End End Property(LimitOptions) Begin DWord(2000) "
           "End Property(Sort) Begin String(up) End End"},
  };
  for (const auto& c : cases) {
    // The text is taken before the call because the comparison of pointers further down would not
    // notice a change made inside the caller's unit.
    const std::string before = c.options ? Describe(*c.options) : "";
    const ViewSpec query{Text(u"p"), c.options};
    const ViewSpec prepared = office.PrepareViewSpec(query, kEntry);
    EXPECT_EQ(Describe(*prepared.Options), c.expected) << c.name;
    // Compares the pointers: the pattern is passed on as the same unit, only the options are
    // copied.
    EXPECT_EQ(prepared.Pattern, query.Pattern) << c.name;
    EXPECT_EQ(query.Options, c.options) << c.name;
    if (c.options) {
      EXPECT_EQ(Describe(*c.options), before) << c.name;
    }
  }
  // The file text ends at its first NUL.
  Core::EntryPoint cut(Common::MakeLineTag("a", "f", 1));
  // The length 5 is given because the constructor from a literal alone would stop at the NUL and
  // leave nothing to cut. The expected text is ab.
  cut.File = std::string("ab\0cd", 5);
  // Null options start from a fresh composite.
  const auto options = CompleteRequestOptions(office, cut, nullptr);
  EXPECT_NE(Describe(*options).find("String(ab) End"), std::string::npos) << Describe(*options);
  // Options that are no composite leave as the type mismatch.
  try {
    office.PrepareViewSpec(ViewSpec{Text(u"p"), DWord(1)}, kEntry);
    ADD_FAILURE() << "a DWord was taken as options";
  } catch (const Common::Error& error) {
    EXPECT_EQ(error.GetCode(), 0xfa000au);
  }
}

TEST(RemotePostOfficeTest, ReportDeliversTheSnapshotThenCompletes) {
  Office f;
  // Four entries for two deliveries: the reader fails on the unit with the text bad, and the null
  // one never reaches it.
  f.service->snapshot = {Text(u"a"), nullptr, Text(u"bad"), Text(u"b")};
  // Logs the completion into the reader's list, so one comparison proves that it comes after the
  // last object.
  f.handler.inside = [&] { f.reader->calls.push_back("completed"); };
  const std::shared_ptr<const Por::View::Unit> options =
      Composite(Named{"LimitOptions", DWord(10)});
  const std::string before = Describe(*options);
  auto job = f.Report(ViewSpec{Text(u"p"), options});
  ASSERT_TRUE(job);
  ASSERT_TRUE(f.handler.Await(1));
  EXPECT_EQ(f.handler.Codes(), std::vector<unsigned>{0});
  // The null unit is skipped, the reader's failure costs only its object.
  EXPECT_EQ(f.reader->calls, (std::vector<std::string>{"object a", "object b", "completed"}));
  EXPECT_EQ(f.service->Methods(), std::vector<std::string>{"OpenStaticView"});
  const ViewSpec sent = SentQuery(f.service->Sent("OpenStaticView")[0], "OpenStaticView");
  EXPECT_EQ(Describe(*sent.Pattern), "Begin String(p) End");
  // The caller's limit of 10 is on the wire together with the added entry point, while the
  // caller's own unit is shown below to be unchanged.
  EXPECT_EQ(Describe(*sent.Options), ExpectedOptions("DWord(10)"));
  EXPECT_EQ(Describe(*options), before);
  // Canceling after the completion changes nothing.
  job->Cancel();
  EXPECT_EQ(f.handler.Codes(), std::vector<unsigned>{0});
}

TEST(RemotePostOfficeTest, ReportFailuresReachTheHandlerAndNeverTheReader) {
  const struct {
    const char* name;
    Common::Error result;
    UnitVector snapshot;
    unsigned code;
    std::vector<std::string> calls;
  } cases[] = {
      {"empty reply", Common::Error(), {}, 0, {}},
      {"call failed", Failure(0x5e0002), {Text(u"a")}, 0x5e0002, {}},
      // A foreign exception of a reader ends the delivery as a failure, not as success.
      {"reader threw std",
       Common::Error(),
       {Text(u"a"), Text(u"std"), Text(u"b")},
       Async::ERROR_OPERATION_STD_EXCEPTION,
       {"object a"}},
  };
  for (const auto& c : cases) {
    Office f;
    f.service->result = c.result;
    f.service->snapshot = c.snapshot;
    f.service->mode = Mode::kThread;
    // The returned job is dropped at once. The call must complete all the same, here on a thread
    // of the service.
    f.Report();
    ASSERT_TRUE(f.handler.Await(1)) << c.name;
    EXPECT_EQ(f.handler.Codes(), std::vector<unsigned>{c.code}) << c.name;
    EXPECT_EQ(f.reader->calls, c.calls) << c.name;
  }
  // An empty reader is refused before anything is sent.
  Office f;
  try {
    f.office->Report(kEntry, ViewSpec{Text(u"p"), nullptr}, nullptr, f.handler);
    ADD_FAILURE() << "an empty reader was taken";
  } catch (const Common::Error& error) {
    EXPECT_EQ(error.GetCode(), ERROR_MISSING_ARGUMENT);
  }
  // The refusal is thrown to the caller, so the handler must stay silent; otherwise one mistake
  // would be reported twice.
  EXPECT_TRUE(f.service->Methods().empty());
  EXPECT_TRUE(f.handler.Codes().empty());
}

TEST(RemotePostOfficeTest, SubscribeReplacesTheHolderAfterTheNewSnapshot) {
  Office f;
  f.service->snapshot = {Text(u"a")};
  // Stands for an earlier subscription, and its end appears between the objects and the
  // completion.
  f.holder = std::make_unique<LoggingSubscription>(f.reader->calls);
  f.handler.inside = [&] { f.reader->calls.push_back("completed"); };
  f.Subscribe();
  ASSERT_TRUE(f.handler.Await(1));
  EXPECT_EQ(f.handler.Codes(), std::vector<unsigned>{0});
  // The old subscription lives until the new snapshot is delivered, and the holder is already
  // replaced when the handler hears of success.
  EXPECT_EQ(f.reader->calls,
            (std::vector<std::string>{"object a", "old subscription gone", "completed"}));
  auto* made = dynamic_cast<StandaloneRemoteSubscription*>(f.holder.get());
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(made->GetViewId(), 7u);
  const ViewSpec sent = SentQuery(f.service->Sent("OpenDynamicView")[0], "OpenDynamicView");
  EXPECT_EQ(Describe(*sent.Options), ExpectedOptions("DWord(2000)"));
  // Its end closes the view it owns.
  f.holder.reset();
  EXPECT_EQ(f.service->Methods(), (std::vector<std::string>{"OpenDynamicView", "CloseView"}));
}

TEST(RemotePostOfficeTest, ASubscribeThatFailsLeavesTheHolderAlone) {
  const struct {
    const char* name;
    Common::Error result;
    uint32_t viewID;
    UnitVector snapshot;
    unsigned code;
    std::vector<std::string> methods;
  } cases[] = {
      {"call failed", Failure(0x5e0003), 7, {Text(u"a")}, 0x5e0003, {"OpenDynamicView"}},
      // A reply without a view is a failure of the call; nothing is delivered.
      {"view 0", Common::Error(), 0, {Text(u"a")}, ERROR_MISSING_REPLY_ID, {"OpenDynamicView"}},
      // A reader that breaks the delivery fails the call, and the opened view is closed.
      {"reader threw std",
       Common::Error(),
       7,
       {Text(u"std")},
       Async::ERROR_OPERATION_STD_EXCEPTION,
       {"OpenDynamicView", "CloseView"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> log;  // outlives the holder
    Office f;
    f.service->result = c.result;
    f.service->viewID = c.viewID;
    f.service->snapshot = c.snapshot;
    f.holder = std::make_unique<LoggingSubscription>(log);
    // Kept to show that the holder still has the very same object and not just some subscription.
    Subscription* const before = f.holder.get();
    f.Subscribe();
    ASSERT_TRUE(f.handler.Await(1)) << c.name;
    EXPECT_EQ(f.handler.Codes(), std::vector<unsigned>{c.code}) << c.name;
    EXPECT_TRUE(f.reader->calls.empty()) << c.name;
    EXPECT_EQ(f.holder.get(), before) << c.name;
    EXPECT_TRUE(log.empty()) << c.name;
    // Looked at right after the completion, so for a broken delivery CloseView must have gone out
    // before the handler hears of the failure.
    EXPECT_EQ(f.service->Methods(), c.methods) << c.name;
    f.holder.reset();
  }
}

TEST(ChanneledRemotePostOfficeTest, SubscribesOnSharingOneDispatcherPerConnection) {
  Office f(2);
  auto* office = dynamic_cast<ChanneledRemotePostOffice*>(f.office.get());
  ASSERT_NE(office, nullptr);
  f.service->snapshot = {Text(u"a")};
  f.Subscribe();
  ASSERT_TRUE(f.handler.Await(1));
  std::unique_ptr<Subscription> second;
  // The next interest gets the number 4, which lets the two channels be told apart below.
  f.service->topic = {21, 4};
  f.office->Subscribe(kEntry, ViewSpec{Text(u"q"), nullptr}, f.reader, second, f.handler);
  ASSERT_TRUE(f.handler.Await(2));
  EXPECT_EQ(f.handler.Codes(), (std::vector<unsigned>{0, 0}));
  EXPECT_EQ(f.reader->calls, (std::vector<std::string>{"object a", "object a"}));
  // Two subscriptions but one Subscribe: the second uses the dispatcher that the first one made.
  EXPECT_EQ(f.service->Sent("Subscribe").size(), 1u);
  const std::vector<std::string> interests = f.service->Sent("AddInterest");
  ASSERT_EQ(interests.size(), 2u);
  for (const std::string& packet : interests) {
    // The 21 is the ID from the reply to Subscribe, so both interests hang on the one shared
    // subscription.
    EXPECT_NE(packet.find("<Subscription>21</Subscription>"), std::string::npos) << packet;
  }
  auto* first = dynamic_cast<RemoteChannel*>(f.holder.get());
  auto* other = dynamic_cast<RemoteChannel*>(second.get());
  ASSERT_NE(first, nullptr);
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(first->GetTopicId().Interest, 3u);
  EXPECT_EQ(other->GetTopicId().Interest, 4u);
  EXPECT_EQ(office->GetDispatcher(), office->GetDispatcher());
  // A new connection gets a dispatcher of its own.
  const auto old = office->GetDispatcher();
  // The number is asked for again on each use, so the dispatcher of the old connection is not
  // handed out after the change.
  f.service->connection = 2;
  EXPECT_NE(office->GetDispatcher(), old);
  // Ends one of two channels. A count of 1 shows that the other, still in f.holder, has not been
  // touched.
  second.reset();
  EXPECT_EQ(f.service->Sent("RemoveInterest").size(), 1u);
}

TEST(ChanneledRemotePostOfficeTest, FailuresOfTheSubscriptionAndOfTheTopic) {
  {
    // The connection cannot be subscribed: the handler hears it at once, nothing else goes out.
    Office f(2);
    f.service->subscribeResult = Failure(0x5e0004);
    // No job comes back and the handler has been called before Subscribe returns, so there is
    // nothing to wait for.
    EXPECT_FALSE(f.Subscribe());
    EXPECT_EQ(f.handler.Codes(), std::vector<unsigned>{0x5e0004});
    EXPECT_EQ(f.service->Methods(), std::vector<std::string>{"Subscribe"});
    EXPECT_EQ(f.holder, nullptr);
  }
  {
    // A topic without a channel is a failure; the holder stays empty.
    Office f(2);
    // Interest 0 in an otherwise good reply: the objects in it must not be delivered.
    f.service->topic = {21, 0};
    f.service->snapshot = {Text(u"a")};
    f.Subscribe();
    ASSERT_TRUE(f.handler.Await(1));
    EXPECT_EQ(f.handler.Codes(), std::vector<unsigned>{ERROR_MISSING_REPLY_ID});
    EXPECT_TRUE(f.reader->calls.empty());
    EXPECT_EQ(f.holder, nullptr);
  }
  {
    // A reader that breaks the delivery fails the call, and the added interest is removed.
    Office f(2);
    f.service->snapshot = {Text(u"std")};
    f.Subscribe();
    ASSERT_TRUE(f.handler.Await(1));
    EXPECT_EQ(f.handler.Codes(), std::vector<unsigned>{Async::ERROR_OPERATION_STD_EXCEPTION});
    EXPECT_EQ(f.holder, nullptr);
    EXPECT_EQ(f.service->Sent("RemoveInterest").size(), 1u);
  }
}

// Cancel before the reply, racing the reply, and after it: exactly one completion, and the
// holder is filled only by a successful one.
TEST(RemotePostOfficeTest, CancelRaces) {
  for (uint32_t version : {1u, 2u}) {
    {
      Office f(version);
      // In manual mode no reply can come before Cancel, so the outcome is certain to be the
      // cancellation.
      f.service->mode = Mode::kManual;
      f.service->snapshot = {Text(u"a")};
      auto job = f.Subscribe();
      ASSERT_TRUE(job);
      job->Cancel();
      ASSERT_TRUE(f.handler.Await(1));
      EXPECT_EQ(f.handler.Codes(), std::vector<unsigned>{Async::ERROR_CANCELED}) << version;
      EXPECT_EQ(f.holder, nullptr);
      EXPECT_TRUE(f.reader->calls.empty());
      f.service->Answer();  // too late: the call has ended
      // Answer took the canceled call from the list and End saw that it had ended, so there is no
      // second completion.
      EXPECT_EQ(f.handler.Codes().size(), 1u);
    }
    // Which side wins depends on timing, so the race is run repeatedly and either outcome is
    // accepted as long as it is complete.
    for (int round = 0; round < 20; ++round) {
      Office f(version);
      f.service->mode = Mode::kManual;
      f.service->snapshot = {Text(u"a")};
      auto job = f.Subscribe();
      std::thread answer([&] { f.service->Answer(); });
      job->Cancel();
      // Joined before the checks, so that the thread has finished with the service of this round
      // before f is destroyed.
      answer.join();
      ASSERT_TRUE(f.handler.Await(1));
      const std::vector<unsigned> codes = f.handler.Codes();
      ASSERT_EQ(codes.size(), 1u);
      // Success must come with a filled holder and the delivered object, cancellation with
      // neither. A mix of both would be a delivery that was canceled halfway.
      if (codes[0] == 0) {
        EXPECT_NE(f.holder, nullptr);
        EXPECT_EQ(f.reader->calls, std::vector<std::string>{"object a"});
      } else {
        EXPECT_EQ(codes[0], Async::ERROR_CANCELED);
        EXPECT_EQ(f.holder, nullptr);
        EXPECT_TRUE(f.reader->calls.empty());
      }
      job.reset();
    }
    {
      Office f(version);
      f.service->mode = Mode::kThread;
      auto job = f.Report();
      ASSERT_TRUE(f.handler.Await(1));
      job->Cancel();
      EXPECT_EQ(f.handler.Codes(), std::vector<unsigned>{0});
    }
  }
}

// Sets an environment variable (or unsets it, for null) while it lives.
class ScopedSetting {
 public:
  ScopedSetting(const char* name, const char* value) : name_(name) {
    if (value) {
      // The last argument makes the new value replace one that is already set.
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedSetting() { unsetenv(name_); }

 private:
  const char* const name_;
};

TEST(CallDeadlineTest, SettingsOutsideTheirRangeGiveTheDefaults) {
  // The accepted range is 1 to 86400000 milliseconds, which is 24 hours; one more gives the
  // default. The 23 digits do not fit 64 bits and must not wrap into the range, and 15s is refused
  // as a whole, not read as 15.
  const struct {
    const char* value;
    uint32_t report;
    uint32_t pull;
  } cases[] = {
      {nullptr, kDefaultReportDeadlineMs, kDefaultPullDeadlineMs},
      {"", kDefaultReportDeadlineMs, kDefaultPullDeadlineMs},
      {"1", 1, 1},
      {"86400000", 86400000, 86400000},
      {"86400001", kDefaultReportDeadlineMs, kDefaultPullDeadlineMs},
      {"99999999999999999999999", kDefaultReportDeadlineMs, kDefaultPullDeadlineMs},
      {"0", kDefaultReportDeadlineMs, kDefaultPullDeadlineMs},
      {"-5", kDefaultReportDeadlineMs, kDefaultPullDeadlineMs},
      {"15s", kDefaultReportDeadlineMs, kDefaultPullDeadlineMs},
  };
  for (const auto& c : cases) {
    // A null pointer cannot be printed as text, so the unset case gets a name.
    SCOPED_TRACE(c.value ? c.value : "unset");
    ScopedSetting report(kReportDeadlineVariable, c.value);
    ScopedSetting pull(kPullDeadlineVariable, c.value);
    EXPECT_EQ(ReportDeadlineMs(), c.report);
    EXPECT_EQ(PullDeadlineMs(), c.pull);
  }
}

// Each call names the bound of its kind: the report setting for the calls that bring a view's
// objects, the pull setting for pulls, and the short bound of an end for the calls that end a
// view, an interest or a subscription.
TEST(CallDeadlineTest, EveryCallNamesTheBoundOfItsKind) {
  // The two settings differ, so a call that used the wrong one would show up.
  ScopedSetting report(kReportDeadlineVariable, "4321");
  ScopedSetting pull(kPullDeadlineVariable, "1234");
  // The outer key is the version. Subscribe is expected to carry 0 and not one of the settings.
  const std::map<uint32_t, std::map<std::string, uint32_t>> expected = {
      {1,
       {{"OpenStaticView", 4321},
        {"OpenDynamicView", 4321},
        {"AcquireUpdates", 1234},
        {"CloseView", kTeardownDeadlineMs}}},
      {2,
       {{"OpenStaticView", 4321},
        {"Subscribe", 0},
        {"AddInterest", 4321},
        {"ReadSubscription", 1234},
        {"RemoveInterest", kTeardownDeadlineMs},
        {"Unsubscribe", kTeardownDeadlineMs}}},
  };
  for (const auto& [version, bounds] : expected) {
    SCOPED_TRACE(version);
    Office f(version);
    f.Report();
    ASSERT_TRUE(f.handler.Await(1));
    f.Subscribe();
    ASSERT_TRUE(f.handler.Await(2));
    ASSERT_NE(f.holder, nullptr);
    // A standalone subscription pulls only when Read is called. With channels the dispatcher pulls
    // by itself, so the test just waits until that call has gone out.
    if (version == 1) {
      Testing::RecordingSubscriptionReader reader;
      Handler read;
      f.holder->Read(reader, read);
      ASSERT_TRUE(read.Await(1));
    } else {
      ASSERT_TRUE(f.service->AwaitSent("ReadSubscription", 1));
    }
    // Both are ended by hand, before the deadlines are read, so that the closing calls are in the
    // record too.
    f.holder.reset();
    f.office.reset();
    std::map<std::string, uint32_t> seen;
    for (const auto& [method, deadline] : f.service->Deadlines()) {
      // A method may be sent more than once. emplace fails for a known name, and then the deadline
      // must equal the first one seen.
      EXPECT_TRUE(seen.emplace(method, deadline).second || seen[method] == deadline) << method;
    }
    // Comparing whole maps also catches a method that was never sent and one that is not listed.
    EXPECT_EQ(seen, bounds);
  }
}

}  // namespace
}  // namespace Dml::Client
