// Tests of the store's SQLite layer: creation, the refusal to create on open, the schema check,
// the rows and the type index.
#include "platform/storrow/store_database.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>

#include "platform/storrow/object_table.h"
#include "platform/storrow/store_errors.h"
#include "platform/storrow/store_schema.h"
#include "platform/storrow/store_test_support.h"

namespace Storrow {
namespace {

namespace fs = std::filesystem;

using Testing::ErrorOf;
using Testing::Text;

// GoogleTest constructs the fixture anew for each test, so a test shares no scratch_ object with
// another. Tests may therefore reuse plain file names, and AFailedCreateLeavesNothingBehind can
// demand that the whole directory is empty.
class StoreDatabaseTest : public ::testing::Test {
 protected:
  // Runs raw SQL on a file with the plain SQLite API, as a damaged or foreign file would be made.
  static void RawSql(const std::string& path, const char* sql) {
    sqlite3* db = nullptr;
    // ASSERT_EQ returns from RawSql alone, not from the test that called it, so after a failed
    // open the test runs on with the file as it was.
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    // sqlite3_exec runs every statement of the semicolon-separated text, so one call can build a
    // whole schema. The message is read from `db` and so has to be fetched before the close.
    EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
  }

  static ObjectRow Row(uint8_t id, const char* type, std::vector<uint8_t> data) {
    ObjectRow row;
    // The id goes into the last byte of an otherwise zero key: Row(1, ...) has the key
    // 00000000-0000-0000-0000-000000000001, the text that the duplicate-insert test expects.
    row.key.data4[7] = id;
    // A null `type` leaves the field as ObjectRow sets it up, which makes a row without a type;
    // assigning a null pointer to a string would be undefined.
    if (type != nullptr) row.type = type;
    row.data = std::move(data);
    return row;
  }

  const Testing::ScratchDir scratch_{"storrow_database_test"};
};

// Sets an environment variable for its own lifetime and then restores it.
class ScopedSetting {
 public:
  // Keeps the pointer `name` without copying it, so the name must outlive this object; the callers
  // pass the constant kWriterWaitSetting. The environment belongs to the whole process, so the
  // setting also reaches connections opened elsewhere during this lifetime.
  ScopedSetting(const char* name, const char* value) : name_(name) {
    const char* old = std::getenv(name);
    // The old value is copied before setenv runs, because setenv may overwrite or release the
    // memory that getenv pointed to.
    if (old != nullptr) old_ = old;
    setenv(name, value, 1);
  }
  ~ScopedSetting() {
    // An unset variable and one set to an empty text are different states: the first gives the
    // default wait, the second is a bad setting. The optional keeps them apart, so an unset
    // variable is removed again rather than set to "".
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Adds rows to the open transaction of `db` until SQLite must write pages into the store's
// files before the commit, as a large or slow writer does.
void FillPastTheCache(StoreDatabase& db, uint8_t first) {
  // Two pages of cache against 64 rows of 4000 bytes, 256000 bytes in all, force SQLite to spill
  // changed pages before the commit. The setting stays on this connection after the function
  // returns.
  db.Execute("PRAGMA cache_size = 2", Common::MakeLineTag("store_database_test", "Fill", 0));
  ObjectTable table(db);
  for (int i = 0; i < 64; ++i) {
    ObjectRow row;
    // With `first` 10 the keys end in 10 to 73, clear of the ids 1 and 2 that the callers insert
    // themselves. A `first` above 192 would wrap past 255 and could meet such a small id.
    row.key.data4[7] = static_cast<uint8_t>(first + i);
    row.type = "Bulk";
    row.data.assign(4000, static_cast<uint8_t>(i));
    table.Insert(row);
  }
}

using Clock = std::chrono::steady_clock;

// Runs the cursor to its end and returns the row ids in the order they came, so a comparison
// checks order as well as content. The cursor is used up afterwards. The bytes are copied into
// `data` because a blob does not outlast the step to the next row.
std::vector<int64_t> Rows(ObjectCursor& cursor, std::vector<std::string>* data = nullptr) {
  std::vector<int64_t> rows;
  while (cursor.Next()) {
    rows.push_back(cursor.RowId());
    if (data != nullptr)
      data->emplace_back(reinterpret_cast<const char*>(cursor.Data()), cursor.Size());
  }
  return rows;
}

TEST_F(StoreDatabaseTest, CreatedStoreOpensInBothModes) {
  std::string path = scratch_.Path("new.db");
  // The returned connection is dropped at the end of this statement, so the store is closed here
  // and the loop below reads what really reached the file.
  StoreDatabase::Create(path);
  for (OpenMode mode : {OpenMode::ReadOnly, OpenMode::ReadWrite}) {
    auto store = StoreDatabase::Open(path, mode);
    EXPECT_EQ(store->Location(), path);
    ObjectCursor cursor(*store);
    EXPECT_FALSE(cursor.Next());
  }
}

TEST_F(StoreDatabaseTest, OpeningAMissingStoreNamesItAndCreatesNothing) {
  struct Case {
    std::string location;
    unsigned code;
  };
  std::string missing = scratch_.Path("missing.db");
  // A plain path is found missing as a path, while a URI gets its refusal as a failed open. The
  // last case asks SQLite through mode=rwc to create the file; a URI may narrow the access its
  // opener asked for but not widen it, so this must fail too.
  for (const Case& c :
       {Case{missing, ERROR_STORE_MISSING}, Case{"file:" + missing, ERROR_STORE_CANNOT_OPEN},
        Case{"file:" + missing + "?mode=rwc", ERROR_STORE_CANNOT_OPEN}}) {
    for (OpenMode mode : {OpenMode::ReadOnly, OpenMode::ReadWrite}) {
      Common::Error error = ErrorOf([&] { StoreDatabase::Open(c.location, mode); });
      EXPECT_EQ(error.GetCode(), c.code) << c.location;
      EXPECT_NE(Text(error).find("'" + c.location + "'"), std::string::npos) << Text(error);
      // Checked after each attempt, because a file made by one case would turn the following cases
      // into opens of an existing file.
      EXPECT_FALSE(fs::exists(missing)) << c.location;
    }
  }
  Common::Error error = ErrorOf([&] { StoreDatabase::Open(missing, OpenMode::ReadOnly); });
  EXPECT_EQ(Text(error), "STORE: The store '" + missing + "' does not exist.");
}

TEST_F(StoreDatabaseTest, FilesWithoutTheSchemaAreNoStores) {
  // SQLite itself takes a file of zero bytes for a valid empty database, so it is the schema check
  // that has to turn this one down.
  std::string empty = scratch_.Write("empty.db", "");
  std::string text = scratch_.Write(
      "text.db", "this is no database, just some text that is long enough to be read\n");
  std::string foreign = scratch_.Path("foreign.db");
  RawSql(foreign, "CREATE TABLE people(name TEXT)");
  // Holds an acceptable version number but no objects table, so a check that stopped at the
  // version would let it through.
  std::string noObjects = scratch_.Path("no_objects.db");
  RawSql(noObjects,
         "CREATE TABLE store_meta(name TEXT PRIMARY KEY, value);"
         "INSERT INTO store_meta VALUES('schema_version', 1)");
  std::string noVersion = scratch_.Path("no_version.db");
  RawSql(noVersion, "CREATE TABLE store_meta(name TEXT PRIMARY KEY, value)");
  for (const std::string& path : {empty, text, foreign, noObjects, noVersion}) {
    // Opening for writing may change a file by switching it to the write-ahead log or upgrading
    // it. The size taken before and compared after shows that the refusal comes ahead of such
    // writes.
    uintmax_t size = fs::file_size(path);
    Common::Error error = ErrorOf([&] { StoreDatabase::Open(path, OpenMode::ReadWrite); });
    EXPECT_EQ(error.GetCode(), ERROR_NOT_A_STORE) << path << ": " << Text(error);
    EXPECT_EQ(Text(error), "STORE: '" + path + "' is not a store: it holds no store schema.");
    EXPECT_EQ(fs::file_size(path), size) << path;
  }
}

TEST_F(StoreDatabaseTest, AnotherSchemaVersionIsRefusedWithWhatIsStored) {
  struct Case {
    const char* value;
    std::string text;  // after "STORE: "
  };
  std::string path = scratch_.Path("v2.db");
  StoreDatabase::Create(path);
  // All cases change the same store in turn, each UPDATE replacing the value before it. The column
  // keeps the type of what is stored, so '1' stays a text and is refused although it reads like a
  // version number. The number 1 is not listed, since a version-1 store can be read.
  for (const Case& c : {
           Case{"3",
                "The store '" + path + "' has schema version 3; this program reads version 2."},
           Case{"0",
                "The store '" + path + "' has schema version 0; this program reads version 2."},
           Case{"'1'", "The schema version of the store '" + path +
                           "' is the TEXT value '1', not a whole number; this program reads "
                           "version 2."},
           Case{"1.5", "The schema version of the store '" + path +
                           "' is the REAL value '1.5', not a whole number; this program reads "
                           "version 2."},
           Case{"NULL", "The store '" + path +
                            "' holds no schema version (its value is null); this program reads "
                            "version 2."},
       }) {
    RawSql(path, ("UPDATE store_meta SET value = " + std::string(c.value) +
                  " WHERE name = 'schema_version'")
                     .c_str());
    Common::Error error = ErrorOf([&] { StoreDatabase::Open(path, OpenMode::ReadOnly); });
    EXPECT_EQ(error.GetCode(), ERROR_UNKNOWN_SCHEMA_VERSION) << c.value;
    EXPECT_EQ(Text(error), "STORE: " + c.text);
  }
}

// A store of the first version: the same objects table and no change log.
constexpr char kVersionOneStore[] =
    "CREATE TABLE store_meta(name TEXT PRIMARY KEY NOT NULL, value) WITHOUT ROWID;"
    "CREATE TABLE objects(id INTEGER PRIMARY KEY, key BLOB NOT NULL UNIQUE "
    "CHECK(length(key) = 16), type TEXT, data BLOB NOT NULL);"
    "CREATE INDEX objects_by_type ON objects(type);"
    "INSERT INTO store_meta VALUES('schema_version', 1);"
    "INSERT INTO objects(key, type, data) VALUES(x'00000000000000000000000000000001', 'T', x'00')";

TEST_F(StoreDatabaseTest, AVersionOneStoreIsReadAsItIsAndUpgradedByTheFirstWriter) {
  std::string path = scratch_.Path("v1.db");
  RawSql(path, kVersionOneStore);
  // Reads the version with plain SQLite on a connection of its own, so it reports what the file
  // holds and not what a StoreDatabase says of it. The result is -1 when there is no row.
  auto version = [&] {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, "SELECT value FROM store_meta", -1, &stmt, nullptr);
    int64_t value = sqlite3_step(stmt) == SQLITE_ROW ? sqlite3_column_int64(stmt, 0) : -1;
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return value;
  };
  // Reading must leave the file at version 1, as the next line confirms; the upgrade happens with
  // the first open for writing.
  EXPECT_EQ(StoreDatabase::Open(path, OpenMode::ReadOnly)->SchemaVersion(), 1);
  EXPECT_EQ(version(), 1);
  EXPECT_EQ(StoreDatabase::Open(path, OpenMode::ReadWrite)->SchemaVersion(), 2);
  EXPECT_EQ(version(), 2);
  // The upgraded store logs its changes, and opens as version 2 from now on.
  std::unique_ptr<StoreDatabase> db = StoreDatabase::Open(path, OpenMode::ReadWrite);
  db->Execute("DELETE FROM objects", Common::MakeLineTag("test", "upgrade", __LINE__));
  // The store had one object, so the DELETE logs one change, and a deletion has no new value.
  // `count` borrows *db and is declared after it, so it is destroyed first.
  Statement count(*db, "SELECT count(*) FROM changes WHERE new IS NULL",
                  Common::MakeLineTag("test", "upgrade", __LINE__));
  ASSERT_TRUE(count.Step());
  EXPECT_EQ(count.ColumnInt64(0), 1);
}

TEST_F(StoreDatabaseTest, AStoreWhoseChangeLogIsIncompleteIsNoStore) {
  // Numbers the files damaged1.db to damaged3.db, so each kind of damage starts from a whole
  // store. The renamed column leaves every table in place, which a check of table names alone
  // would miss.
  int made = 0;
  for (const char* damage : {"DROP TRIGGER objects_updated", "DROP TABLE subscribers",
                             "ALTER TABLE changes RENAME COLUMN old TO was"}) {
    std::string path = scratch_.Path("damaged" + std::to_string(++made) + ".db");
    StoreDatabase::Create(path);
    RawSql(path, damage);
    for (OpenMode mode : {OpenMode::ReadOnly, OpenMode::ReadWrite}) {
      Common::Error error = ErrorOf([&] { StoreDatabase::Open(path, mode); });
      EXPECT_EQ(error.GetCode(), ERROR_NOT_A_STORE) << damage << ": " << Text(error);
    }
  }
}

TEST_F(StoreDatabaseTest, TablesThatAreViewsAreRefusedAndTheSchemaIsNotTrusted) {
  struct Case {
    const char* name;
    const char* sql;
  };
  // The objects view counts up from 1 without end, so a scan of it would not finish. The
  // store_meta view returns the very rows of the real table, so a version read through it would
  // look right. Both have to be recognised by being views, before their rows are relied on.
  for (const Case& c : {
           Case{"objects",
                "DROP TABLE objects; CREATE VIEW objects AS WITH RECURSIVE n(x) AS (SELECT 1 "
                "UNION ALL SELECT x + 1 FROM n) SELECT x AS id, x AS key, NULL AS type, "
                "x'00' AS data FROM n"},
           Case{"store_meta",
                "ALTER TABLE store_meta RENAME TO meta; CREATE VIEW store_meta AS SELECT * "
                "FROM meta"},
       }) {
    std::string path = scratch_.Path(std::string("view_") + c.name + ".db");
    StoreDatabase::Create(path);
    RawSql(path, c.sql);
    for (OpenMode mode : {OpenMode::ReadOnly, OpenMode::ReadWrite}) {
      Common::Error error = ErrorOf([&] { StoreDatabase::Open(path, mode); });
      EXPECT_EQ(error.GetCode(), ERROR_NOT_A_STORE) << c.name;
      EXPECT_EQ(Text(error), "STORE: '" + path + "' is not a store: its '" + c.name +
                                 "' is a view, not a table.");
    }
  }
  std::string path = scratch_.Path("trust.db");
  auto store = StoreDatabase::Create(path);
  // An argument of -1 asks for the current state without changing it. Starting from -1 keeps a
  // call that wrote nothing from passing as the expected 0.
  int trusted = -1;
  sqlite3_db_config(store->Handle(), SQLITE_DBCONFIG_TRUSTED_SCHEMA, -1, &trusted);
  EXPECT_EQ(trusted, 0);
}

TEST_F(StoreDatabaseTest, LocationsThatKeepNothingOrAreNoFilesAreRefused) {
  std::string kept = scratch_.Path("kept.db");
  std::string fifo = scratch_.Path("fifo.db");
  // Opening a FIFO for reading blocks until a writer comes, and none does here, so a store that
  // opened it before checking its kind could hang the test.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string location;
    unsigned code;
  };
  for (const Case& c : {
           Case{"", ERROR_STORE_IN_MEMORY},
           Case{":memory:", ERROR_STORE_IN_MEMORY},
           Case{"file::memory:", ERROR_STORE_IN_MEMORY},
           Case{"file:", ERROR_STORE_IN_MEMORY},
           Case{"file:" + kept + "?mode=memory", ERROR_STORE_IN_MEMORY},
           Case{"file:" + kept + "?cache=shared&MODE=ro&mode=memory", ERROR_STORE_IN_MEMORY},
           Case{"file:" + kept + "?vfs=memdb", ERROR_STORE_IN_MEMORY},
           Case{fifo, ERROR_STORE_NOT_A_FILE},
           Case{"file:" + fifo, ERROR_STORE_NOT_A_FILE},
           Case{"file://localhost" + fifo + "?mode=ro", ERROR_STORE_NOT_A_FILE},
           Case{"/dev/null", ERROR_STORE_NOT_A_FILE},
           Case{scratch_.Path(""), ERROR_STORE_NOT_A_FILE},
       }) {
    // Create and Open must agree on the code for each location, so the check of a location may not
    // depend on which of them is called.
    Common::Error created = ErrorOf([&] { StoreDatabase::Create(c.location); });
    EXPECT_EQ(created.GetCode(), c.code) << "'" << c.location << "': " << Text(created);
    for (OpenMode mode : {OpenMode::ReadOnly, OpenMode::ReadWrite}) {
      Common::Error opened = ErrorOf([&] { StoreDatabase::Open(c.location, mode); });
      EXPECT_EQ(opened.GetCode(), c.code) << "'" << c.location << "': " << Text(opened);
    }
  }
  // Three of the locations name this path while asking for memory or another file system; refusing
  // them must not leave a file at it.
  EXPECT_FALSE(fs::exists(kept));
  EXPECT_EQ(Text(ErrorOf([] { StoreDatabase::Create("file::memory:"); })),
            "STORE: 'file::memory:' names no store file (an in-memory or temporary database, or "
            "another file system), so nothing would be kept.");
  EXPECT_EQ(Text(ErrorOf([&] { StoreDatabase::Open(fifo, OpenMode::ReadOnly); })),
            "STORE: '" + fifo + "' is not a regular file; a store is kept in a regular file.");
  // A percent escape in a URI names the same file as its byte.
  std::string spaced = scratch_.Path("two words.db");
  StoreDatabase::Create("file:" + scratch_.Path("two%20words.db"));
  EXPECT_TRUE(fs::exists(spaced));
}

TEST_F(StoreDatabaseTest, AFailedCreateLeavesNothingBehind) {
  std::string path = scratch_.Path("frozen.db");
  // SQLite lets a URI narrow the access, so both parameters make the new store unwritable. The
  // error must be the read-only one, and no empty file may stay behind.
  for (const std::string& location :
       {"file:" + path + "?immutable=1", "file:" + path + "?mode=ro"}) {
    Common::Error error = ErrorOf([&] { StoreDatabase::Create(location); });
    EXPECT_EQ(error.GetCode(), ERROR_STORE_READ_ONLY) << location << ": " << Text(error);
    EXPECT_FALSE(fs::exists(path)) << location;
  }
  std::string nowhere = scratch_.Path("nodir/x.db");
  Common::Error error = ErrorOf([&] { StoreDatabase::Create(nowhere); });
  EXPECT_EQ(error.GetCode(), ERROR_STORE_CANNOT_CREATE);
  EXPECT_EQ(Text(error), "STORE: The store '" + nowhere + "' cannot be created.");
  // A cause code other than 0 shows that the underlying failure travels with the error, not just
  // the sentence about the store.
  EXPECT_NE(Testing::CauseCode(error), 0u);
  EXPECT_FALSE(fs::exists(scratch_.Path("nodir")));

  // A failure once the store is being made removes every file the creation made.
  {
    // "soon" is no number, so the creation fails on the setting. The inner block ends the override
    // before the checks.
    ScopedSetting bad(kWriterWaitSetting, "soon");
    error = ErrorOf([&] { StoreDatabase::Create(path); });
  }
  EXPECT_EQ(error.GetCode(), ERROR_BAD_SETTING) << Text(error);
  // Looks at the whole directory and not just at `path`, because a store is made under another
  // name beside it and SQLite may add side files.
  EXPECT_TRUE(fs::is_empty(scratch_.Root()));
}

// Two processes that create one store at the same moment: one makes it, the other is told that
// it exists, and the store stays whole with nothing else beside it.
TEST_F(StoreDatabaseTest, OfTwoCreatorsAtOnceOneMakesTheStoreAndTheOtherIsToldItExists) {
  // Which child gets ahead depends on the scheduler, so one round proves little; repeating it
  // gives the two creations more chances to overlap.
  constexpr int kRounds = 25;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    const std::string path = scratch_.Path("race" + std::to_string(round) + ".db");
    // Works as a starting gate: both children block reading it, and nothing is ever written. Their
    // reads return 0 once the last write end is closed, which releases them together.
    int start[2];
    ASSERT_EQ(pipe(start), 0);
    int results[2];
    ASSERT_EQ(pipe(results), 0);
    pid_t children[2];
    for (pid_t& child : children) {
      child = fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        alarm(60);  // a child that hangs ends itself
        // Each child inherits a copy of the write end. Left open, that copy would keep the pipe
        // alive and the child would wait for itself until the alarm.
        close(start[1]);
        char go;
        if (read(start[0], &go, 1) != 0) _exit(3);  // the parent closing the pipe is the start
        const unsigned code = ErrorOf([&] { StoreDatabase::Create(path); }).GetCode();
        // Writes this small reach a pipe in one piece, so the two codes cannot mix. _exit skips
        // destructors and GoogleTest's own ending, which belong to the parent, as scratch_ does.
        _exit(write(results[1], &code, sizeof code) == sizeof code ? 0 : 4);
      }
    }
    close(start[0]);
    close(start[1]);
    // Without this the parent would hold a write end itself, and its read would block rather than
    // report the end of the pipe when a child died without answering.
    close(results[1]);
    // Neither 0 nor an error code expected here, so a missing answer cannot pass for a success.
    unsigned codes[2] = {~0u, ~0u};
    for (unsigned& code : codes) {
      EXPECT_EQ(read(results[0], &code, sizeof code), static_cast<ssize_t>(sizeof code));
    }
    close(results[0]);
    for (pid_t child : children) {
      int status = 0;
      EXPECT_EQ(waitpid(child, &status, 0), child);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    // The codes arrive in the order the children finish. Sorting puts the 0 of the creator first,
    // so {ERROR_STORE_EXISTS, 0} and {0, ERROR_STORE_EXISTS} pass the same two checks.
    std::sort(std::begin(codes), std::end(codes));
    EXPECT_EQ(codes[0], 0u);
    EXPECT_EQ(codes[1], ERROR_STORE_EXISTS);
    int64_t version = 0;
    Common::Error opened =
        ErrorOf([&] { version = StoreDatabase::Open(path, OpenMode::ReadOnly)->SchemaVersion(); });
    EXPECT_EQ(opened.GetCode(), 0u) << Text(opened);
    EXPECT_EQ(version, Sql::kSchemaVersion);
    // The stores and their side files; no file of a creation is left behind.
    for (const fs::directory_entry& entry : fs::directory_iterator(scratch_.Root())) {
      // SQLite names its side files after the store, such as race0.db-wal, so they share the
      // prefix, as do the stores of earlier rounds.
      const std::string name = entry.path().filename().string();
      EXPECT_EQ(name.rfind("race", 0), 0u) << name;
    }
    // Stops at the first bad round, so its files and trace are not buried under later ones.
    if (HasFailure()) break;
  }
}

TEST_F(StoreDatabaseTest, AStoreThatCanOnlyBeReadIsNoWriterStore) {
  std::string path = scratch_.Path("ro.db");
  StoreDatabase::Create(path);
  // The file itself is writable; the URI alone narrows the access. SQLite accepts such an open, so
  // the store has to notice that it cannot write.
  std::string location = "file:" + path + "?mode=ro";
  Common::Error error = ErrorOf([&] { StoreDatabase::Open(location, OpenMode::ReadWrite); });
  EXPECT_EQ(error.GetCode(), ERROR_STORE_READ_ONLY);
  EXPECT_EQ(Text(error), "STORE: The store '" + location +
                             "' can only be read here; nothing can be written to it.");
  StoreDatabase::Open(location, OpenMode::ReadOnly);
}

TEST_F(StoreDatabaseTest, CreateRefusesAnExistingFileAndLeavesItAlone) {
  std::string store = scratch_.Path("store.db");
  StoreDatabase::Create(store);
  std::string text = scratch_.Write("notes.txt", "keep me\n");
  // The URI names the same file as the first path, so the check for an existing file must look at
  // the file meant and not at the text of the location.
  for (const std::string& location : {store, text, "file:" + store}) {
    Common::Error error = ErrorOf([&] { StoreDatabase::Create(location); });
    EXPECT_EQ(error.GetCode(), ERROR_STORE_EXISTS) << location << ": " << Text(error);
    EXPECT_EQ(Text(error),
              "STORE: '" + location + "' already exists; a new store needs a new file.");
  }
  std::ifstream in(text);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "keep me\n");
  StoreDatabase::Open(store, OpenMode::ReadOnly);
}

TEST_F(StoreDatabaseTest, ReadersAndWritersDoNotWaitForEachOther) {
  std::string path = scratch_.Path("shared.db");
  // The temporary store lives until the end of the full statement, long enough for the table that
  // borrows it, and is closed before the writer opens.
  ObjectTable(*StoreDatabase::Create(path)).Insert(Row(1, "Task", {1}));
  ScopedSetting wait(kWriterWaitSetting, "1000");

  auto writer = StoreDatabase::Open(path, OpenMode::ReadWrite);
  Transaction transaction(*writer);
  // With uncommitted pages already written out, the reader below has something it could wrongly
  // see or wait for.
  FillPastTheCache(*writer, 10);
  Clock::time_point start = Clock::now();
  auto reader = StoreDatabase::Open(path, OpenMode::ReadOnly);
  {
    ObjectCursor cursor(*reader);
    // Just the committed row 1 shows; the 64 rows of the open transaction do not.
    EXPECT_EQ(Rows(cursor), (std::vector<int64_t>{1}));
  }
  // The limit lies below the 1000 ms set above, so a wait that ran for the full setting could not
  // pass unnoticed.
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(900));

  // A reader in the middle of its scan does not hold up the commit either.
  {
    ObjectCursor slow(*reader);
    ASSERT_TRUE(slow.Next());
    transaction.Commit();
    EXPECT_FALSE(slow.Next());  // it goes on reading what it began with
  }
  ObjectCursor after(*reader);
  // The committed row and the 64 bulk rows make 65: a new cursor starts from the store as it is
  // after the commit.
  EXPECT_EQ(Rows(after).size(), 65u);
}

// A connection keeps its cursors' statements for the next cursor: one left in the middle of its
// scan must neither hold on to what it read nor hand its binding on.
TEST_F(StoreDatabaseTest, ACursorLeftMidScanLeavesTheNextOneTheStoreAsItIsNow) {
  std::string path = scratch_.Path("kept.db");
  {
    auto store = StoreDatabase::Create(path);
    ObjectTable table(*store);
    table.Insert(Row(1, "Task", {1}));
    table.Insert(Row(2, "Task", {2}));
  }
  auto reader = StoreDatabase::Open(path, OpenMode::ReadOnly);
  auto writer = StoreDatabase::Open(path, OpenMode::ReadWrite);
  // The second round runs on the statements that the cursors of the first round gave back, which
  // is where a forgotten reset or an old binding would show.
  for (int round = 0; round < 2; ++round) {
    {
      ObjectCursor left(*reader, "Task");
      ASSERT_TRUE(left.Next());
      ObjectCursor beside(*reader, "Plan");  // the kept statement is in use: a second one
      EXPECT_FALSE(beside.Next());
    }
    // Adds id 3 in the first round and 4 in the second. A statement left unreset in mid-scan would
    // pin the reader to the state before this insert, and the count below would stay behind round
    // + 1.
    ObjectTable(*writer).Insert(Row(static_cast<uint8_t>(3 + round), "Note", {3}));
    ObjectCursor notes(*reader, "Note");
    EXPECT_EQ(Rows(notes).size(), static_cast<size_t>(round + 1));
    ObjectCursor tasks(*reader, "Task");
    // The kept statement was last bound to other types; getting rows 1 and 2 shows that "Task"
    // replaced them.
    EXPECT_EQ(Rows(tasks), (std::vector<int64_t>{1, 2}));
  }
}

TEST_F(StoreDatabaseTest, ACrashedWriterLeavesTheStoreReadableAndWritable) {
  std::string path = scratch_.Path("crash.db");
  ObjectTable(*StoreDatabase::Create(path)).Insert(Row(1, "Task", {1}));
  pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    // Dies in the middle of its transaction, with pages of it already in the files.
    auto writer = StoreDatabase::Open(path, OpenMode::ReadWrite);
    // Allocated and not released, so nothing rolls back. The child uses a connection it opened
    // itself, as an SQLite connection must not be carried across a fork; the parent's was closed
    // before it.
    new Transaction(*writer);
    FillPastTheCache(*writer, 10);
    _exit(0);
  }
  int status = -1;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // An exit status of 0 shows that the child reached its _exit after filling the store; an earlier
  // failure would make the checks below meaningless.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  auto reader = StoreDatabase::Open(path, OpenMode::ReadOnly);
  ObjectCursor cursor(*reader);
  EXPECT_EQ(Rows(cursor), (std::vector<int64_t>{1}));
  auto writer = StoreDatabase::Open(path, OpenMode::ReadWrite);
  // The system drops a process's file locks when it ends, so the dead writer does not stand in the
  // way of this one.
  ObjectTable(*writer).Insert(Row(2, "Task", {2}));
  ObjectCursor again(*reader);
  EXPECT_EQ(Rows(again).size(), 2u);
}

// Opens the store at `path` in a child whose descriptors are used up but for `spare`, and gives
// back the text of the error (empty when it opened).
std::string OpenWithoutDescriptors(const std::string& path, OpenMode mode, int spare) {
  int out[2];
  if (::pipe(out) != 0) return "pipe";
  const pid_t child = fork();
  if (child == 0) {
    ::close(out[0]);
    // Lowers the limit in the child alone; the parent keeps its own. Descriptor numbers must then
    // stay below 64, and since out[1] is already open, fewer than 64 others fit.
    const rlimit low{64, 64};
    ::setrlimit(RLIMIT_NOFILE, &low);
    std::vector<int> used;
    // Takes descriptors until open fails at the limit; the bound on the size ends the loop even if
    // the limit did not take hold.
    for (int fd; used.size() < 64 && (fd = ::open("/dev/null", O_RDONLY)) >= 0;) used.push_back(fd);
    for (int i = 0; i < spare && !used.empty(); ++i) {
      ::close(used.back());
      used.pop_back();
    }
    const std::string text = Text(ErrorOf([&] { StoreDatabase::Open(path, mode); }));
    (void)!::write(out[1], text.data(), text.size());
    _exit(0);
  }
  ::close(out[1]);
  std::string text;
  char buffer[512];
  // Reads until the child's exit closes the last write end. Reading before waitpid means that the
  // child cannot get stuck on a full pipe while the parent waits for it.
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  ::close(out[0]);
  int status = -1;
  ::waitpid(child, &status, 0);
  return text;
}

TEST_F(StoreDatabaseTest, RunningOutOfDescriptorsIsNamedAsSuch) {
  const std::string path = scratch_.Path("descriptors.db");
  ObjectTable(*StoreDatabase::Create(path)).Insert(Row(1, "Task", {1}));
  // None left for the store's file; one for it but none for its log.
  for (const int spare : {0, 1}) {
    for (OpenMode mode : {OpenMode::ReadOnly, OpenMode::ReadWrite}) {
      SCOPED_TRACE(spare);
      const std::string text = OpenWithoutDescriptors(path, mode, spare);
      EXPECT_NE(text.find("'" + path + "' cannot be opened: no file descriptor is left"),
                std::string::npos)
          << text;
      // The message must also state the limit in force, which is the 64 set in the child.
      EXPECT_NE(text.find("64"), std::string::npos) << text;
    }
  }
  // The counter-check: with eight descriptors to spare the same open succeeds, so the failures
  // above come from the shortage and not from the way the child is set up.
  EXPECT_EQ(OpenWithoutDescriptors(path, OpenMode::ReadOnly, 8), "");
}

TEST_F(StoreDatabaseTest, AWriterWaitsForAnotherWriterAsLongAsTheSettingSays) {
  std::string path = scratch_.Path("busy.db");
  StoreDatabase::Create(path);
  {
    ScopedSetting wait(kWriterWaitSetting, "300");
    auto first = StoreDatabase::Open(path, OpenMode::ReadWrite);
    Transaction holding(*first);
    // Opening for writing must succeed while `first` holds the write lock; the wait belongs to the
    // start of a transaction.
    auto second = StoreDatabase::Open(path, OpenMode::ReadWrite);
    EXPECT_EQ(second->WriterWaitMs(), 300);
    Clock::time_point start = Clock::now();
    Common::Error error = ErrorOf([&] { Transaction waiting(*second); });
    Clock::duration waited = Clock::now() - start;
    EXPECT_EQ(error.GetCode(), ERROR_STORE_BUSY) << Text(error);
    EXPECT_EQ(Text(error), "STORE: The store '" + path +
                               "' is being written by another program; waited 300 ms for it.");
    // The lower bound leaves some room under 300 ms for timer differences. The upper one stays
    // below the default of 5000 ms, so a connection that ignored the setting would fail here.
    EXPECT_GE(waited, std::chrono::milliseconds(250));
    EXPECT_LT(waited, std::chrono::milliseconds(3000));
  }
  // The override has ended with its block, so the default applies again, provided the test run
  // itself does not set the variable.
  EXPECT_EQ(StoreDatabase::Open(path, OpenMode::ReadWrite)->WriterWaitMs(), kDefaultWriterWaitMs);
  // 3600001 is one above the maximum, and the twenty-digit number does not fit in 64 bits, so it
  // must be refused rather than wrapped or cut. The empty text counts as set and therefore as bad.
  for (const char* bad : {"soon", "-1", "", "3600001", "99999999999999999999"}) {
    ScopedSetting wait(kWriterWaitSetting, bad);
    Common::Error error = ErrorOf([&] { StoreDatabase::Open(path, OpenMode::ReadWrite); });
    EXPECT_EQ(error.GetCode(), ERROR_BAD_SETTING) << bad;
    EXPECT_EQ(Text(error), std::string("STORE: The setting TARNWICK_STORE_WRITER_WAIT_MS must be a "
                                       "whole number of milliseconds from 0 to 3600000, not '") +
                               bad + "'.");
    StoreDatabase::Open(path, OpenMode::ReadOnly);  // reading waits for no writer
  }
}

TEST_F(StoreDatabaseTest, RowsAreInsertedReplacedAndDeletedByKey) {
  std::string path = scratch_.Path("rows.db");
  auto store = StoreDatabase::Create(path);
  ObjectTable table(*store);
  table.Insert(Row(1, "Task", {1}));
  table.Insert(Row(2, "Note", {2}));
  table.Insert(Row(3, nullptr, {3}));

  EXPECT_EQ(ErrorOf([&] { table.Insert(Row(1, "Task", {9})); }).GetCode(), ERROR_OBJECT_EXISTS);
  EXPECT_EQ(ErrorOf([&] { table.Update(Row(7, "Task", {9})); }).GetCode(), ERROR_OBJECT_MISSING);
  // Row is used here just to build the key that ends in 7; its type and data play no part in a
  // delete.
  EXPECT_EQ(ErrorOf([&] { table.Delete(Row(7, nullptr, {}).key); }).GetCode(),
            ERROR_OBJECT_MISSING);
  Common::Error exists = ErrorOf([&] { table.Insert(Row(1, "Task", {9})); });
  EXPECT_EQ(Text(exists),
            "STORE: An object with the id 00000000-0000-0000-0000-000000000001 is already stored; "
            "use replace to change it.");

  // A replaced object keeps its place and may change its type.
  table.Update(Row(1, "Note", {4}));
  table.Delete(Row(2, nullptr, {}).key);
  std::vector<std::string> data;
  ObjectCursor all(*store);
  // Row 1 keeps its row id through the update and row 2 is gone, which leaves 1 and 3. Their data,
  // 4 and 3, shows that the new bytes took the place of the old.
  EXPECT_EQ(Rows(all, &data), (std::vector<int64_t>{1, 3}));
  EXPECT_EQ(data, (std::vector<std::string>{"\x04", "\x03"}));
  ObjectCursor notes(*store, "Note");
  // Row 1 is now found under its new type and, as the next check shows, no longer under "Task".
  // Row 3 has no type and matches neither query.
  EXPECT_EQ(Rows(notes), (std::vector<int64_t>{1}));
  ObjectCursor tasks(*store, "Task");
  EXPECT_EQ(Rows(tasks), (std::vector<int64_t>{}));
}

TEST_F(StoreDatabaseTest, AnUncommittedTransactionLeavesNothing) {
  std::string path = scratch_.Path("tx.db");
  auto store = StoreDatabase::Create(path);
  {
    // The block ends without a Commit, so the destructor rolls back the insert, and the cursor on
    // the same connection finds nothing.
    Transaction transaction(*store);
    ObjectTable(*store).Insert(Row(1, "Task", {1}));
  }
  ObjectCursor cursor(*store);
  EXPECT_FALSE(cursor.Next());
}

TEST_F(StoreDatabaseTest, TypeQueryIsAnIndexSearchInRowOrder) {
  auto store = StoreDatabase::Create(scratch_.Path("plan.db"));
  std::string plan;
  sqlite3_stmt* stmt = nullptr;
  // EXPLAIN QUERY PLAN describes the query without running it, so the type parameter can stay
  // unbound.
  std::string sql = std::string("EXPLAIN QUERY PLAN ") + Sql::kSelectByType;
  ASSERT_EQ(sqlite3_prepare_v2(store->Handle(), sql.c_str(), -1, &stmt, nullptr), SQLITE_OK);
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    // Column 3 of each plan row is the readable description of a step.
    plan += reinterpret_cast<const char*>(sqlite3_column_text(stmt, 3));
    plan += "\n";
  }
  sqlite3_finalize(stmt);
  EXPECT_NE(plan.find("SEARCH objects USING INDEX objects_by_type (type=?)"), std::string::npos)
      << plan;
  // SQLite would report a temporary b-tree if it had to sort. Entries of equal type lie in row id
  // order within the index, so none is needed, and a query by type can hand out its first row
  // without reading them all.
  EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << plan;
}

}  // namespace
}  // namespace Storrow
