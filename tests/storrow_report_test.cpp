// The tool reading a store with the selector DB: the demo report, a pattern scan, and the errors
// of a missing store, a damaged object and a query without a pattern.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/common/testing/scratch_dir.h"
#include "tests/demo_store.h"
#include "tests/run_tool.h"

namespace EndToEnd {
namespace {

namespace fs = std::filesystem;

// An unreadable file gives an empty string rather than an error, so a caller has to check the
// content before comparing against it.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A store holding the demo objects, put in the order of their file names.
class StoreReportTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so a test may damage or alter its store without
  // affecting the others.
  void SetUp() override { MakeStore(store_, DemoObjects()); }

  // Runs the statements over a connection of its own and closes it before returning, so no lock of
  // this helper is left when the tool opens the store. A failed ASSERT here leaves only the
  // helper; the calling test goes on.
  void Sql(const char* sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(store_.c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
  }

  const Testing::ScratchDir scratch_{"storrow_report_test"};
  // Must stay below scratch_: members are initialized in declaration order, and this path is built
  // from it.
  const std::string store_ = scratch_.Path("demo.db");
};

TEST_F(StoreReportTest, TheDemoReportPrintsTheTasks) {
  const std::string expected =
      ReadFile(SourcePath("platform/storrow/testdata/demo_task_report.txt"));
  // Stops the test if the expected file was missing or empty; otherwise an empty report could pass
  // as equal.
  ASSERT_EQ(Count(expected, "<object id="), 3u);
  // With DB the tool reports once, with or without the word "report".
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{store_, "u", "p", "DB", "Task", "report"},
        std::vector<std::string>{store_, "u", "p", "DB", "Task"}}) {
    // The qualification is needed: inside a test body, plain Run would find the private member of
    // testing::Test first.
    RunResult r = EndToEnd::Run(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output, expected);
    EXPECT_EQ(r.errors, "");
  }
}

TEST_F(StoreReportTest, APatternScansEveryType) {
  RunResult r =
      EndToEnd::Run({store_, "u", "p", "DB", "pattern",
                     ".Composite().Property('Owner').String('Mira Holt').End().End()", "report"});
  EXPECT_EQ(r.status, 0) << r.output;
  // With a start position of 0, rfind can match only at the very beginning, so this tests for a
  // prefix.
  EXPECT_EQ(r.output.rfind("Interpret trace: ", 0), 0u);
  // Two tasks; the note and the person name her as Author and Name, not as Owner.
  EXPECT_EQ(Count(r.output, "<object id="), 2u) << r.output;
  EXPECT_EQ(Count(r.output, "Owner (Common::String) = Mira Holt"), 2u);
}

TEST_F(StoreReportTest, FailuresPrintTheStoreErrorAndEndWithItsStatus) {
  const std::string missing = scratch_.Path("missing.db");
  struct Case {
    const char* what;
    std::string location;
    std::string query;
    int status;
    std::vector<std::string> lines;  // in this order in the output
  };
  // The last task's encoding gets a byte that is no marker and no value tag.
  Sql("UPDATE objects SET data = X'55430F45' WHERE id = (SELECT max(id) FROM objects)");
  const Case cases[] = {
      {"missing store",
       missing,
       "Task",
       1,
       {"Error 0x5d0001: STORE: The store '" + missing + "' does not exist."}},
      {"damaged object",
       store_,
       "Task",
       5,
       {"Error 0x5: Report from data source has failed.",
        "| error 0x5d0007: STORE: The object in row 6",
        "| error 0xfa0021: POR: Unit object '55430f45' is corrupted at position '2'."}},
      {"no pattern",
       store_,
       "",
       5,
       {"Error 0x5: Report from data source has failed.",
        "| error 0x5d0008: STORE: The query has no pattern."}},
  };
  for (const Case& c : cases) {
    RunResult r = EndToEnd::Run({c.location, "u", "p", "DB", c.query, "report"});
    EXPECT_EQ(r.status, c.status) << c.what;
    size_t at = 0;
    for (const std::string& line : c.lines) {
      // Each search starts where the previous line was found, which is what enforces the order.
      at = r.output.find(line, at);
      EXPECT_NE(at, std::string::npos) << c.what << ": " << line << "\n" << r.output;
      if (at == std::string::npos) break;
    }
  }
  // SQLite creates a missing database file by default, so the failed report must also leave none
  // behind.
  EXPECT_FALSE(fs::exists(missing));
}

TEST_F(StoreReportTest, AStoreNameThatIsNotUtf8ReachesSqliteByteForByte) {
  // The bytes FF and FE never occur in valid UTF-8.
  const std::string odd = scratch_.Path("bad\xff\xfe.db");
  MakeStore(odd, {DemoObject("task-backup-check.txt")});
  // Listed after the store is made and before the tool runs. Directory iteration has no fixed
  // order, so both listings are sorted before they are compared.
  const std::vector<fs::path> before = [&] {
    std::vector<fs::path> names;
    for (const auto& entry : fs::directory_iterator(scratch_.Path(""))) names.push_back(entry);
    std::sort(names.begin(), names.end());
    return names;
  }();
  RunResult r = EndToEnd::Run({odd, "u", "p", "DB", "Task"});
  EXPECT_EQ(r.status, 0) << r.output;
  // The one object identifies the store that was read, since the fixture's demo store would give
  // three tasks.
  EXPECT_EQ(Count(r.output, "<object id="), 1u) << r.output;
  // Nothing was opened or made under a name with replacement characters instead.
  std::vector<fs::path> after;
  for (const auto& entry : fs::directory_iterator(scratch_.Path(""))) after.push_back(entry);
  std::sort(after.begin(), after.end());
  EXPECT_EQ(after, before);
}

TEST_F(StoreReportTest, AStoreWhoseTableIsAnEndlessViewIsRefusedAtOnce) {
  // The view offers the columns id, key, type and data, but its recursion has no limit, so reading
  // it to the end would never finish.
  Sql("ALTER TABLE objects RENAME TO kept;"
      "CREATE VIEW objects AS WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n) "
      "SELECT x AS id, x AS key, 'Task' AS type, x'00' AS data FROM n");
  // The time limit turns a hang into a failed check.
  RunResult r = EndToEnd::Run({store_, "u", "p", "DB", "Task"}, {}, {}, std::chrono::seconds(20));
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.status, 3);
  // Only the first line is really compared, because the rest is copied from the output itself.
  // Without any newline, find gives npos, npos + 1 wraps to 0, and the whole output is appended,
  // so the check fails.
  EXPECT_EQ(r.output, "Error 0x5d0003: STORE: '" + store_ +
                          "' is not a store: its 'objects' is a view, not a table.\n" +
                          r.output.substr(r.output.find('\n') + 1));
}

TEST_F(StoreReportTest, ReportsNeverWaitForAWriterWhileWritersWaitForEachOther) {
  const std::string expected =
      ReadFile(SourcePath("platform/storrow/testdata/demo_task_report.txt"));
  // Another program writes, and holds its transaction open with pages already in the files.
  sqlite3* writer = nullptr;
  ASSERT_EQ(sqlite3_open(store_.c_str(), &writer), SQLITE_OK);
  // BEGIN IMMEDIATE takes the write lock at once. The 64 rows of 4000 bytes come to 256000 bytes,
  // far beyond a cache of two pages, so SQLite has to spill pages to disk before any commit.
  ASSERT_EQ(sqlite3_exec(writer,
                         "PRAGMA cache_size = 2; BEGIN IMMEDIATE;"
                         "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n LIMIT 64) "
                         "INSERT INTO objects(key, type, data) "
                         "SELECT randomblob(16), 'Bulk', zeroblob(4000) FROM n",
                         nullptr, nullptr, nullptr),
            SQLITE_OK)
      << sqlite3_errmsg(writer);

  const auto start = std::chrono::steady_clock::now();
  RunResult report = EndToEnd::Run({store_, "u", "p", "DB", "Task"});
  // The bound covers the whole run of the tool, including its start.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  EXPECT_EQ(report.status, 0) << report.output;
  EXPECT_EQ(report.output, expected);

  // The writer's transaction is still open here, so this put cannot get the write lock. The 200
  // set through the environment must come back in the message as the time waited.
  RunResult put = RunProgram(
      BinaryPath("storrow-store"),
      {"put", store_,
       scratch_.Write("n.txt",
                      ".Composite().Property('ID').Guid(6F9619FF-8B86-4011-B42D-00C04FC964EE)"
                      ".Trait('PrimaryKey').Nil().End().End().End()\n")},
      {{"TARNWICK_STORE_WRITER_WAIT_MS", "200"}});
  EXPECT_EQ(put.status, 1);
  EXPECT_EQ(put.errors.rfind("Error 0x5d0015: STORE: The store '" + store_ +
                                 "' is being written by another program; waited 200 ms for it.\n",
                             0),
            0u)
      << put.errors;
  // Comes after both runs, because ending the transaction earlier would release the lock they are
  // tested against.
  sqlite3_exec(writer, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(writer);
}

}  // namespace
}  // namespace EndToEnd
