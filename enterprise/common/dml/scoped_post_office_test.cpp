// Tests of the in-process post office over a fake core library.
#include "enterprise/common/dml/scoped_post_office.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "enterprise/common/async/base_job.h"
#include "enterprise/common/async/waiting_handler.h"
#include "enterprise/common/dml/dml_errors.h"
#include "enterprise/common/dml/trace_capture.h"
#include "enterprise/common/por/unit_factory.h"

namespace Dml {
namespace {

// Stands for the core's job by identity: the tests compare its pointer and never run or cancel it.
class FakeJob : public Async::BaseJob {
 public:
  void Cancel() override {}
};

// The addresses of the arguments a call received.
struct Received {
  const void* entry = nullptr;
  // These are addresses of the caller's own variables, not of what they point to, so a match
  // proves that the reference was passed on without a copy.
  const void* query = nullptr;
  const void* reader = nullptr;
  const void* subscription = nullptr;
  const void* handler = nullptr;
};

// What the fake core does and what happened to it, reset by each test.
struct FakeCoreState {
  Common::Error createError;  // DML_Create's answer
  // With a nonzero createError, makes FakeCreate hand out a core as well as the error.
  bool makeCoreDespiteError = false;
  bool makeNoCore = false;
  // This and the next flag give the two ways CreatePostOffice can fail: by throwing 0x5d0007 or by
  // returning null.
  bool throwFromCreatePostOffice = false;
  bool noPostOffice = false;
  Common::Error deleteError;  // DML_Delete's answer
  std::vector<std::string> events;
  std::u16string connection;  // as DML_Create received it
  std::u16string resolved;    // what the customizer resolved it to
  // Borrowed from the office under test. FakeDelete calls through both pointers, so they must
  // outlive the core.
  const StoreCustomizer* customizer = nullptr;
  const Por::Construction::UnitFactory* factory = nullptr;
  int deletes = 0;
  Received received;
  // Both fake operations return this job, so the caller's result can be compared with it.
  std::shared_ptr<Async::Job> job = std::make_shared<FakeJob>();
};
// Global because the library's entry points are plain functions, with no object to carry the
// test's settings.
FakeCoreState state;

class FakePostOffice : public PostOffice {
 public:
  ~FakePostOffice() override { state.events.push_back("post office destroyed"); }
  std::shared_ptr<Async::Job> Subscribe(const Core::EntryPoint& entry, const ViewSpec& query,
                                        const std::shared_ptr<ReportReader>& reader,
                                        std::unique_ptr<Subscription>& subscription,
                                        Async::ActionHandler& handler) override {
    // Stores the address of the shared_ptr `reader` itself; its target would tell nothing in a
    // test that passes a null reader.
    state.received = {&entry, &query, &reader, &subscription, &handler};
    return state.job;
  }
  std::shared_ptr<Async::Job> Report(const Core::EntryPoint& entry, const ViewSpec& query,
                                     const std::shared_ptr<ReportReader>& reader,
                                     Async::ActionHandler& handler) override {
    state.received = {&entry, &query, &reader, nullptr, &handler};
    return state.job;
  }
};

class FakeCore : public CoreDispatcher {
 public:
  std::unique_ptr<PostOffice> CreatePostOffice() override {
    if (state.throwFromCreatePostOffice) {
      throw Common::Error(0x5d0007, "no post office", Common::LineTag{});
    }
    if (state.noPostOffice) return nullptr;
    // Recorded after both failure exits, so a failed creation leaves no post office event in the
    // list.
    state.events.push_back("post office created");
    return std::make_unique<FakePostOffice>();
  }
};

// Kept outside `state`, because SetUp overwrites that whole structure and would lose the pointer.
FakeCore* strayCore = nullptr;  // a core made beside a failure, freed by the test

void FakeCreate(const std::u16string& connection, StoreCustomizer& customizer,
                const Por::Construction::UnitFactory& factory, CoreDispatcher** core,
                Common::Error& error) {
  state.events.push_back("create");
  state.connection = connection;
  // Resolved through the customizer while the core is being made, which shows that the customizer
  // is already usable and knows the connection at that point.
  state.resolved = customizer.ResolveConnectionString()->GetConnectionString();
  state.customizer = &customizer;
  state.factory = &factory;
  // What the dispatcher must pass in: an empty core slot and an error without a code, so that
  // whatever stands there afterwards is this function's answer.
  EXPECT_EQ(*core, nullptr);
  EXPECT_EQ(error.GetCode(), 0u);
  error = state.createError;
  // An error alone leaves the core slot null. With makeCoreDespiteError the function goes on and
  // fills both.
  if (state.createError.GetCode() != 0 && !state.makeCoreDespiteError) return;
  if (state.makeNoCore) return;
  *core = new FakeCore;
  // The dispatcher throws on the error before it stores the core, so no one else would free this
  // one; TearDown does.
  if (state.createError.GetCode() != 0) strayCore = static_cast<FakeCore*>(*core);
}

void FakeDelete(CoreDispatcher** core, Common::Error& error) {
  state.events.push_back("delete");
  ++state.deletes;
  EXPECT_EQ(error.GetCode(), 0u);
  // The customizer and the factory must still be alive here (AddressSanitizer checks the calls).
  EXPECT_EQ(const_cast<StoreCustomizer*>(state.customizer)
                ->ResolveConnectionString()
                ->GetConnectionString(),
            state.connection);
  EXPECT_NE(state.factory->CreateNil(), nullptr);
  delete *core;
  *core = nullptr;
  // Set after the core is deleted, so a reported failure does not leak the fake core.
  error = state.deleteError;
}

const CoreLibrary kFakeLibrary{&FakeCreate, &FakeDelete};

class ScopedPostOfficeTest : public ::testing::Test {
 protected:
  void SetUp() override { state = FakeCoreState(); }
  // Runs after a failed test too. Deleting a null pointer does nothing, so tests that make no
  // stray core need no special case.
  void TearDown() override {
    delete strayCore;
    strayCore = nullptr;
  }
};

TEST_F(ScopedPostOfficeTest, DestroysPostOfficeThenCoreOnce) {
  auto office = CreateScopedPostOffice(u"/var/stores/demo.db", kFakeLibrary);
  ASSERT_NE(office, nullptr);
  EXPECT_EQ(state.connection, u"/var/stores/demo.db");
  EXPECT_EQ(state.resolved, u"/var/stores/demo.db");
  office.reset();
  // The post office runs on the core, so it must be destroyed first. ScopedPostOffice's destructor
  // resets it before the dispatcher member calls the library's release function.
  EXPECT_EQ(state.events, (std::vector<std::string>{"create", "post office created",
                                                    "post office destroyed", "delete"}));
  EXPECT_EQ(state.deletes, 1);
}

TEST_F(ScopedPostOfficeTest, CoreErrorPassesUnchangedAndNothingIsDeleted) {
  state.createError = Common::Error(0x5d0001, "Store /nowhere.db does not exist.",
                                    Common::MakeLineTag("platform/storrow/store", "Open", 12));
  try {
    CreateScopedPostOffice(u"/nowhere.db", kFakeLibrary);
    FAIL() << "no error";
  } catch (const Common::Error& error) {
    // Comparing the record pointers, not just the codes, rules out an error that was rebuilt or
    // wrapped on the way.
    EXPECT_EQ(error.GetRecord(), state.createError.GetRecord());  // the very same chain
  }
  // Create threw before storing a core, so the dispatcher's destructor finds null and skips the
  // release.
  EXPECT_EQ(state.deletes, 0);
}

TEST_F(ScopedPostOfficeTest, CoreMadeBesideAFailureIsNotHandedToDelete) {
  state.createError = Common::Error(0x5d0002, "half open", Common::LineTag{});
  state.makeCoreDespiteError = true;
  EXPECT_THROW(CreateScopedPostOffice(u"x", kFakeLibrary), Common::Error);
  // The core existed but came with error 0x5d0002. Create checks the error first and never stores
  // that core, so there is nothing to release.
  EXPECT_EQ(state.deletes, 0);
}

TEST_F(ScopedPostOfficeTest, SuccessWithoutACoreIsAMissingArgument) {
  // createError keeps its default here, so FakeCreate reports success with a null core and Create
  // has to notice the null itself.
  state.makeNoCore = true;
  try {
    CreateScopedPostOffice(u"x", kFakeLibrary);
    FAIL() << "no error";
  } catch (const Common::Error& error) {
    EXPECT_EQ(error.GetCode(), ERROR_MISSING_ARGUMENT);
    EXPECT_EQ(error.GetRecord()->Message(), u"DML: Unproper use. Missing CoreDispatcher.");
  }
  EXPECT_EQ(state.deletes, 0);
}

TEST_F(ScopedPostOfficeTest, FailingPostOfficeReleasesTheCore) {
  // `code` is the error expected by the caller: the core's own 0x5d0007 when it throws, the
  // missing-argument error when it returns null.
  struct Case {
    bool throws;
    unsigned code;
  };
  for (const Case c : {Case{true, 0x5d0007}, Case{false, ERROR_MISSING_ARGUMENT}}) {
    // The framework calls SetUp once per test, so the second case needs its own reset; otherwise
    // the events of the first would still be in the list.
    SetUp();
    state.throwFromCreatePostOffice = c.throws;
    state.noPostOffice = !c.throws;
    try {
      CreateScopedPostOffice(u"x", kFakeLibrary);
      ADD_FAILURE() << "no error";
    } catch (const Common::Error& error) {
      EXPECT_EQ(error.GetCode(), c.code);
    }
    // The core was already stored when the post office failed, so unwinding destroys the
    // half-built office and releases the core once.
    EXPECT_EQ(state.events, (std::vector<std::string>{"create", "delete"}));
  }
}

TEST_F(ScopedPostOfficeTest, FailedDeleteIsTracedAsAnErrorAndDropped) {
  state.deleteError = Common::Error(0x5d0003, "cannot close", Common::LineTag{});
  Testing::TraceCapture capture;
  auto office = CreateScopedPostOffice(u"x", kFakeLibrary);
  // The destructor cannot pass the error to its caller, so the trace is its one outlet.
  EXPECT_NO_THROW(office.reset());
  ASSERT_EQ(capture.traces.size(), 1u);
  EXPECT_EQ(capture.traces[0].first, Common::TraceErrorLevel);
  // The delete error is traced as it is, without a callback error around it.
  EXPECT_EQ(capture.traces[0].second.GetRecord(), state.deleteError.GetRecord());
}

TEST_F(ScopedPostOfficeTest, ForwardsEveryArgumentAndReturnsTheCoresJob) {
  auto office = CreateScopedPostOffice(u"x", kFakeLibrary);
  const Core::EntryPoint entry(Common::LineTag{});
  const ViewSpec query;
  // Reader and subscription stay null: the fake merely notes where they are, and forwarding must
  // not read them.
  const std::shared_ptr<ReportReader> reader;
  std::unique_ptr<Subscription> subscription;
  Async::WaitingHandler handler(true);

  EXPECT_EQ(office->Report(entry, query, reader, handler), state.job);
  EXPECT_EQ(state.received.entry, &entry);
  EXPECT_EQ(state.received.query, &query);
  EXPECT_EQ(state.received.reader, &reader);
  EXPECT_EQ(state.received.handler, &handler);

  // Cleared so that the addresses noted by Report cannot satisfy the checks on Subscribe.
  state.received = Received();
  EXPECT_EQ(office->Subscribe(entry, query, reader, subscription, handler), state.job);
  EXPECT_EQ(state.received.entry, &entry);
  EXPECT_EQ(state.received.query, &query);
  EXPECT_EQ(state.received.reader, &reader);
  EXPECT_EQ(state.received.subscription, &subscription);
  EXPECT_EQ(state.received.handler, &handler);
}

TEST_F(ScopedPostOfficeTest, NullCustomizerHandsObjectsBack) {
  struct Thing : CoreObject {};
  auto thing = std::make_unique<Thing>();
  // Noted before the move, after which `thing` is null and could no longer be compared.
  CoreObject* address = thing.get();
  NullStoreCustomizer customizer(u"db");
  EXPECT_EQ(customizer.Customize(std::move(thing)).get(), address);
  EXPECT_EQ(customizer.ResolveConnectionString()->GetConnectionString(), u"db");
}

}  // namespace
}  // namespace Dml
