// Tests of the DML core over a store: opening through DML_Create, reports by type through the
// index and by pattern through a scan, damaged rows, cancel, and the refused requests.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <new>
#include <system_error>
#include <thread>

#include "core/common/utf.h"
#include "enterprise/common/async/error.h"
#include "enterprise/common/dml/dml_core.h"
#include "enterprise/common/dml/scoped_post_office.h"
#include "platform/storrow/failure_guard.h"
#include "platform/storrow/report_job.h"
#include "platform/storrow/store_errors.h"
#include "platform/storrow/store_test_support.h"
#include "platform/storrow/store_writer.h"

namespace Storrow {
namespace {

using namespace Storrow::Testing;

// The unit library's pattern error and its corrupted-encoding error.
constexpr unsigned kPatternError = 0xfa000e;
constexpr unsigned kCorruptedEncoding = 0xfa0021;

// Gives each test a store file of four objects. The core and the office are made on the first call
// of Office(), so a test can change the file first or make a core of its own in core_.
class StoreCoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.Path("store.db");
    // The database is a temporary that lives to the end of this statement, so the writing
    // connection is closed before a test opens the file.
    StoreWriter::Write(*StoreDatabase::Create(path_), [](StoreWriter& writer) {
      writer.Put(*MakeObject(1, u"Task", u"a"));
      writer.Put(*MakeObject(2, u"Note", u"b"));
      writer.Put(*MakeObject(3, u"Task", u"c"));
      // Row 4 is made with a null type: the Task and Note reports below leave it out, while the
      // scans for an empty composite deliver it.
      writer.Put(*MakeObject(4, nullptr, u"d"));
    });
  }

  void TearDown() override {
    // The office goes first, which joins its worker, so no report is running while the core is
    // released.
    office_.reset();
    // Null when the test never made a core here, or has already released it through DML_Delete.
    if (core_ != nullptr) {
      Common::Error error = Common::NoError;
      DML_Delete(&core_, error);
      EXPECT_EQ(error.GetCode(), 0u);
      EXPECT_EQ(core_, nullptr);
    }
  }

  Dml::PostOffice& Office() {
    if (!office_) {
      Common::Error error = Common::NoError;
      Dml::NullStoreCustomizer customizer(Common::Utf8ToUtf16(path_));
      DML_Create(Common::Utf8ToUtf16(path_), customizer, Factory(), &core_, error);
      EXPECT_EQ(error.GetCode(), 0u) << Text(error);
      office_ = core_->CreatePostOffice();
    }
    return *office_;
  }

  // Starts a report of `pattern` (null: none) and returns its job.
  std::shared_ptr<Async::Job> Start(std::shared_ptr<const Por::View::Unit> pattern,
                                    const std::shared_ptr<RecordingReader>& reader,
                                    WaitableHandler& handler) {
    Core::EntryPoint entry(Common::MakeLineTag("store_core_test", "Start", __LINE__));
    Dml::ViewSpec query{std::move(pattern), nullptr};
    return Office().Report(entry, query, reader, handler);
  }

  // Runs a report to its end; the names delivered go to `names`.
  Common::Error Report(std::shared_ptr<const Por::View::Unit> pattern,
                       std::vector<std::string>& names) {
    // A new reader for each report, so `names` is replaced and not added to when a test reports
    // several times.
    auto reader = std::make_shared<RecordingReader>();
    WaitableHandler handler;
    Start(std::move(pattern), reader, handler);
    // The wait also keeps `handler` alive for the worker, which completes it by reference.
    Common::Error result = handler.Wait();
    names = reader->Names();
    // Counts the completions up to this moment; the cancel test checks the count again after the
    // worker has been joined.
    EXPECT_EQ(handler.Calls(), 1);
    return result;
  }

  // Changes the file behind the writer's back, over a connection of its own. Each statement
  // commits by itself, so the next report of an office that is already open sees it.
  void RawSql(const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
        << sqlite3_errmsg(db);
    sqlite3_close(db);
  }

  const ScratchDir dir_{"storrow_core_test"};
  std::string path_;
  // Made by DML_Create and owned by the fixture until DML_Delete sets it to null.
  Dml::CoreDispatcher* core_ = nullptr;
  std::unique_ptr<Dml::PostOffice> office_;
};

using Names = std::vector<std::string>;

// A reader whose first delivery waits for Release; the worker is held there meanwhile.
class FirstObjectGate {
 public:
  FirstObjectGate() {
    // Runs on the worker. `first` lives in the closure, so later objects pass without waiting and
    // entered_ is set just once; a second set_value would throw. The closure also holds `this`, so
    // the gate must live until the report that uses its reader has completed.
    reader->onObject = [this, released = released_, first = true](const std::string&) mutable {
      if (!first) return;
      first = false;
      entered_.set_value();
      released.wait();
    };
  }
  // Returns once the first object has reached the reader.
  void WaitForFirst() { entered_.get_future().wait(); }
  // To be called once per gate. Until then the worker stays blocked in the first delivery, and
  // whatever waits for that worker waits too. If it comes before the first object, that object
  // passes without a stop.
  void Release() { release_.set_value(); }

  const std::shared_ptr<RecordingReader> reader = std::make_shared<RecordingReader>();

 private:
  std::promise<void> entered_;
  std::promise<void> release_;
  // Must stay declared after release_, since members are initialized in the order of their
  // declaration and this one takes its future from that promise.
  std::shared_future<void> released_ = release_.get_future().share();
};

TEST_F(StoreCoreTest, TypeQueryFindsItsObjectsThroughTheIndex) {
  Names names;
  EXPECT_EQ(Report(TypePattern(u"Task"), names).GetCode(), 0u);
  EXPECT_EQ(names, (Names{"a", "c"}));
  // A type that no object has is an empty result, not an error.
  EXPECT_EQ(Report(TypePattern(u"Unknown"), names).GetCode(), 0u);
  EXPECT_EQ(names, Names{});

  // Give object a the type column of a Note: only the index can miss it, and the match still
  // decides over what the index finds.
  RawSql("UPDATE objects SET type = 'Note' WHERE id = 1");
  // For Task the index now yields row 3 alone, so a is missed although its data still says Task.
  EXPECT_EQ(Report(TypePattern(u"Task"), names).GetCode(), 0u);
  EXPECT_EQ(names, Names{"c"});
  // For Note the index yields rows 1 and 2. The object stored in row 1 is still a Task, so the
  // match drops it and b remains.
  EXPECT_EQ(Report(TypePattern(u"Note"), names).GetCode(), 0u);
  EXPECT_EQ(names, Names{"b"});
  // The same question asked so that it is no pure type query scans and finds a again.
  UnitPtr scanned = WithTrait(TypePattern(u"Task"), "AnyValue", Factory().CreateNil());
  EXPECT_EQ(Report(std::move(scanned), names).GetCode(), 0u);
  EXPECT_EQ(names, (Names{"a", "c"}));
}

TEST_F(StoreCoreTest, OtherPatternsScanEveryRow) {
  struct Case {
    const char* what;
    // A function and not a finished unit, so that each case makes its pattern when its turn comes
    // and hands it straight to Report.
    std::function<UnitPtr()> pattern;
    Names expected;
  };
  // A pattern that asks for nothing, empty or nil, matches all four rows. A property also finds d,
  // which has no type, and narrows the two Tasks to c. A string matches no object, yet the report
  // still succeeds.
  const Case cases[] = {
      {"empty composite", [] { return Factory().CreateComposite(); }, {"a", "b", "c", "d"}},
      {"nil", [] { return Factory().CreateNil(); }, {"a", "b", "c", "d"}},
      {"property value",
       [] {
         return WithProperty(Factory().CreateComposite(), "Name", Factory().CreateString(u"d"));
       },
       {"d"}},
      {"type and property",
       [] { return WithProperty(TypePattern(u"Task"), "Name", Factory().CreateString(u"c")); },
       {"c"}},
      {"a string", [] { return Factory().CreateString(u"a"); }, {}},
  };
  for (const Case& c : cases) {
    Names names;
    EXPECT_EQ(Report(c.pattern(), names).GetCode(), 0u) << c.what;
    EXPECT_EQ(names, c.expected) << c.what;
  }
}

TEST_F(StoreCoreTest, ABadPatternFailsTheReport) {
  Names names;
  UnitPtr pattern = WithTrait(Factory().CreateComposite(), "NoSuchOperator", Factory().CreateNil());
  Common::Error result = Report(std::move(pattern), names);
  // The unit library's code arrives as the result itself, not as the cause of a store error as for
  // a damaged row below.
  EXPECT_EQ(result.GetCode(), kPatternError) << Text(result);
  EXPECT_EQ(names, Names{});
}

TEST_F(StoreCoreTest, ADamagedRowFailsTheReportWithTheDecodingErrorAsCause) {
  struct Case {
    const char* data;
    // The code expected beneath the store error: the unit library's for the first case, 0 for the
    // other two.
    unsigned cause;
  };
  // Not an encoding at all; a composite never closed; nothing.
  for (const Case& c : {Case{"X'42'", kCorruptedEncoding}, Case{"X'5543'", 0}, Case{"X''", 0}}) {
    // Each round overwrites the same row, so the cases do not build on each other. The type column
    // keeps its Task, so the index still leads to row 3, after row 1.
    RawSql(std::string("UPDATE objects SET data = ") + c.data + " WHERE id = 3");
    Names names;
    Common::Error result = Report(TypePattern(u"Task"), names);
    EXPECT_EQ(result.GetCode(), ERROR_OBJECT_DAMAGED) << c.data;
    EXPECT_EQ(CauseCode(result), c.cause) << c.data;
    EXPECT_EQ(Text(result), "STORE: The object in row 3 of the store '" + path_ +
                                "' is damaged and cannot be read.");
    EXPECT_EQ(names, Names{"a"}) << "objects before the damaged row stay delivered";
  }
}

TEST_F(StoreCoreTest, AReaderFailingOnOneObjectCostsOnlyThatObject) {
  auto reader = std::make_shared<RecordingReader>();
  reader->onObject = [](const std::string& name) {
    // A failure in the reader leaves b out of the names, but the report goes on to c and d and
    // ends with code 0. A damaged row, by contrast, ends the report.
    if (name == "b") throw Common::Error(0x1234, "reader failed", Common::LineTag{});
  };
  WaitableHandler handler;
  Start(Factory().CreateComposite(), reader, handler);
  EXPECT_EQ(handler.Wait().GetCode(), 0u);
  EXPECT_EQ(reader->Names(), (Names{"a", "c", "d"}));
}

TEST_F(StoreCoreTest, CancelStopsTheScanBetweenRowsAndCompletesOnceAsCanceled) {
  FirstObjectGate gate;
  auto idle = std::make_shared<RecordingReader>();
  WaitableHandler running, queued;
  std::shared_ptr<Async::Job> runningJob = Start(Factory().CreateComposite(), gate.reader, running);
  // An office has one worker, and the gate holds it in the first report, so this one cannot start
  // before the cancel.
  std::shared_ptr<Async::Job> queuedJob = Start(Factory().CreateComposite(), idle, queued);
  ASSERT_TRUE(runningJob && queuedJob);
  // Without this wait the cancel could come before the first row, and the gate's reader would then
  // have no name at all.
  gate.WaitForFirst();
  runningJob->Cancel();
  queuedJob->Cancel();
  // Only after both cancels: a worker released earlier could go on to b, or finish the scan.
  gate.Release();

  for (WaitableHandler* handler : {&running, &queued}) {
    Common::Error result = handler->Wait();
    EXPECT_EQ(result.GetCode(), Async::ERROR_CANCELED) << Text(result);
    EXPECT_EQ(Text(result), "ASYNC: The operation has been canceled.");
  }
  // Object a was already with the reader when the cancel came, so it stays delivered; the scan
  // stops before b.
  EXPECT_EQ(gate.reader->Names(), Names{"a"});
  EXPECT_EQ(idle->Names(), Names{});
  office_.reset();  // joins the worker: no completion can come later
  EXPECT_EQ(running.Calls(), 1);
  EXPECT_EQ(queued.Calls(), 1);
}

TEST_F(StoreCoreTest, DestroyingThePostOfficeCompletesEveryReport) {
  FirstObjectGate gate;
  WaitableHandler running, queued;
  Start(Factory().CreateComposite(), gate.reader, running);
  Start(Factory().CreateComposite(), std::make_shared<RecordingReader>(), queued);
  gate.WaitForFirst();
  // Destroying the office waits for its worker, which waits for the gate. On this thread the reset
  // would block before Release could be reached.
  std::thread destroyer([this] { office_.reset(); });
  // Gives the destroyer time to get into the destructor while the worker is still held. The counts
  // below must hold whichever comes first, so a slow thread does not fail the test.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  gate.Release();
  destroyer.join();
  // The join has ended the worker, so both counts are final without a Wait. The results are left
  // open, since only the completion of each report matters here.
  EXPECT_EQ(running.Calls(), 1);
  EXPECT_EQ(queued.Calls(), 1);
}

TEST_F(StoreCoreTest, ANullPatternIsRefusedAtOnce) {
  auto reader = std::make_shared<RecordingReader>();
  WaitableHandler handler;
  std::shared_ptr<Async::Job> job = Start(nullptr, reader, handler);
  EXPECT_EQ(job, nullptr);
  // An assertion that ends the test, because the waits below could block forever on a handler that
  // was never completed.
  ASSERT_EQ(handler.Calls(), 1) << "completed before Report returned";
  EXPECT_EQ(handler.Wait().GetCode(), ERROR_NO_PATTERN);
  EXPECT_EQ(Text(handler.Wait()), "STORE: The query has no pattern.");
  EXPECT_EQ(reader->Names(), Names{});
}

TEST_F(StoreCoreTest, SubscribeDeliversTheSnapshotAndThenHandsOutTheSubscription) {
  Core::EntryPoint entry(Common::MakeLineTag("store_core_test", "Subscribe", __LINE__));
  Dml::ViewSpec query{TypePattern(u"Task"), nullptr};
  std::unique_ptr<Dml::Subscription> subscription;
  auto reader = std::make_shared<RecordingReader>();
  bool heldOnCompletion = false;
  // Runs `first` ahead of the base class's Completed, so heldOnCompletion is written before Wait
  // can return to the test.
  struct Handler : WaitableHandler {
    std::function<void()> first;
    void Completed(const Common::Error& result) override {
      first();
      WaitableHandler::Completed(result);
    }
  } handler;
  // Looks at the subscription from within the completion: it must be set by then, not some time
  // after.
  handler.first = [&] { heldOnCompletion = subscription != nullptr; };
  Office().Subscribe(entry, query, reader, subscription, handler);
  EXPECT_EQ(handler.Wait().GetCode(), 0u) << Text(handler.Wait());
  EXPECT_TRUE(heldOnCompletion);
  EXPECT_EQ(reader->Names(), (Names{"a", "c"}));

  Dml::ViewSpec none{nullptr, nullptr};
  std::unique_ptr<Dml::Subscription> refused;
  WaitableHandler refusal;
  // A null pattern is refused as in Report: no job, one completion before the call returns, and
  // the subscription stays null.
  EXPECT_EQ(Office().Subscribe(entry, none, reader, refused, refusal), nullptr);
  ASSERT_EQ(refusal.Calls(), 1);
  EXPECT_EQ(refusal.Wait().GetCode(), ERROR_NO_PATTERN);
  EXPECT_EQ(refused, nullptr);
}

TEST_F(StoreCoreTest, CreateReportsAMissingStoreOnlyThroughTheErrorAndCreatesNothing) {
  std::string missing = dir_.Path("missing.db");
  std::string text = dir_.Path("notes.txt");
  // The stream is a temporary, so the text is flushed and the file closed at the end of this
  // statement.
  std::ofstream(text) << "no store\n";
  struct Case {
    std::string location;
    unsigned code;
  };
  // The missing file already fails in SQLite's open. The text file gets past that, since SQLite
  // does not read it yet, and is refused when the schema check first reads it.
  for (const Case& c : {Case{missing, ERROR_STORE_MISSING}, Case{text, ERROR_NOT_A_STORE}}) {
    Dml::NullStoreCustomizer customizer(Common::Utf8ToUtf16(c.location));
    Dml::CoreDispatcher* core = nullptr;
    Common::Error error = Common::NoError;
    DML_Create(Common::Utf8ToUtf16(c.location), customizer, Factory(), &core, error);
    EXPECT_EQ(error.GetCode(), c.code) << c.location;
    EXPECT_NE(Text(error).find("'" + c.location + "'"), std::string::npos) << Text(error);
    // A failed creation leaves the pointer null, so there is nothing for DML_Delete to release.
    EXPECT_EQ(core, nullptr);
  }
  EXPECT_FALSE(std::filesystem::exists(missing));
}

TEST_F(StoreCoreTest, PostOfficesOwnTheirConnectionsAndOutliveTheCore) {
  Common::Error error = Common::NoError;
  Dml::NullStoreCustomizer customizer(Common::Utf8ToUtf16(path_));
  DML_Create(Common::Utf8ToUtf16(path_), customizer, Factory(), &core_, error);
  ASSERT_EQ(error.GetCode(), 0u) << Text(error);
  std::unique_ptr<Dml::PostOffice> first = core_->CreatePostOffice();
  // The first office took the connection the core was checked with, so this one opens a second.
  std::unique_ptr<Dml::PostOffice> second = core_->CreatePostOffice();
  // Sets core_ to null, so TearDown has nothing left to release; the two offices are locals and
  // live on.
  DML_Delete(&core_, error);
  ASSERT_EQ(error.GetCode(), 0u);

  // Both workers scan at the same time, each over its own connection.
  FirstObjectGate gate;
  WaitableHandler held;
  Core::EntryPoint entry(Common::MakeLineTag("store_core_test", "Offices", __LINE__));
  first->Report(entry, Dml::ViewSpec{TypePattern(u"Task"), nullptr}, gate.reader, held);
  gate.WaitForFirst();
  auto reader = std::make_shared<RecordingReader>();
  WaitableHandler handler;
  second->Report(entry, Dml::ViewSpec{TypePattern(u"Task"), nullptr}, reader, handler);
  // Returns although the first office is still held at its gate; with a shared worker this wait
  // would never end.
  EXPECT_EQ(handler.Wait().GetCode(), 0u);
  EXPECT_EQ(reader->Names(), (Names{"a", "c"}));
  gate.Release();
  // Also needed for the lifetimes: `gate` and `held` are destroyed before the offices, so the
  // report that uses them must have ended.
  EXPECT_EQ(held.Wait().GetCode(), 0u);
  EXPECT_EQ(gate.reader->Names(), (Names{"a", "c"}));
}

TEST_F(StoreCoreTest, AStepThatFailsMidScanFailsTheReportOnceAfterTheObjectsBefore) {
  // The job is run directly, without an office, because the test needs the connection itself to
  // set a progress handler on it.
  auto db = StoreDatabase::Open(path_, OpenMode::ReadOnly);
  auto reader = std::make_shared<RecordingReader>();
  // Interrupts SQLite's next step once the second object has been delivered.
  sqlite3_progress_handler(
      db->Handle(), 1,
      [](void* names) -> int { return static_cast<RecordingReader*>(names)->Names().size() >= 2; },
      reader.get());
  WaitableHandler handler;
  ReportJob job(*db, Factory(), Dml::ViewSpec{Factory().CreateComposite(), nullptr}, reader,
                handler);
  // Runs on this thread, so the handler has been completed when the call returns. With a and b
  // delivered the callback returns nonzero, SQLite interrupts the step to row 3, and c is never
  // read.
  job.Run();
  ASSERT_EQ(handler.Calls(), 1);
  Common::Error result = handler.Wait();
  EXPECT_EQ(result.GetCode(), ERROR_STORE_ACCESS) << Text(result);
  EXPECT_EQ(CauseCode(result), ERROR_SQLITE);
  EXPECT_EQ(reader->Names(), (Names{"a", "b"}));
  // Takes the callback away while the reader still exists: it holds a plain pointer to the reader,
  // which is destroyed before `db`.
  sqlite3_progress_handler(db->Handle(), 0, nullptr, nullptr);
}

TEST(FailureGuardTest, EveryKindOfExceptionBecomesAnError) {
  Common::LineTag tag = Common::MakeLineTag("store_core_test", "Guard", __LINE__);
  Common::Error own(0x1234, u"own failure", tag);
  struct Case {
    const char* what;
    std::function<void()> action;
    unsigned code;
    // What the message must begin with; an empty text leaves the message unchecked.
    std::string text;
  };
  const Case cases[] = {
      {"success", [] {}, 0u, ""},
      {"an error", [&] { throw own; }, 0x1234u, "own failure"},
      {"no memory", [] { throw std::bad_alloc(); },
       Common::Error::Adopt(Common::Error::GetOutOfMemoryRecord()).GetCode(), ""},
      {"no thread",
       [] {
         // The message goes on with the system's own words for the error after "thread: ", so the
         // expected text stops there.
         throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                 "thread");
       },
       ERROR_UNEXPECTED, "STORE: The store failed unexpectedly: thread: "},
      {"no standard exception", [] { throw 42; }, ERROR_UNEXPECTED,
       "STORE: The store failed unexpectedly with a failure of unknown kind."},
  };
  for (const Case& c : cases) {
    Common::Error error = CatchAll(tag, c.action);
    EXPECT_EQ(error.GetCode(), c.code) << c.what;
    if (!c.text.empty()) {
      // A search from position 0 backwards can match only at the start, so this tests for a
      // prefix.
      EXPECT_EQ(Text(error).rfind(c.text, 0), 0u) << c.what << ": " << Text(error);
    }
  }
}

}  // namespace
}  // namespace Storrow
