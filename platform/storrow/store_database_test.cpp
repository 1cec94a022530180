// Tests of the store's SQLite layer: creation, the refusal to create on open, the schema check,
// the rows and the type index.
#include "platform/storrow/store_database.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>

#include "platform/storrow/object_table.h"
#include "platform/storrow/store_errors.h"
#include "platform/storrow/store_schema.h"
#include "platform/storrow/store_test_support.h"

namespace Storrow {
namespace {

namespace fs = std::filesystem;

using Testing::ErrorOf;
using Testing::Text;

class StoreDatabaseTest : public ::testing::Test {
 protected:
  // Runs raw SQL on a file with the plain SQLite API, as a damaged or foreign file would be made.
  static void RawSql(const std::string& path, const char* sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
  }

  static ObjectRow Row(uint8_t id, const char* type, std::vector<uint8_t> data) {
    ObjectRow row;
    row.key.data4[7] = id;
    if (type != nullptr) row.type = type;
    row.data = std::move(data);
    return row;
  }

  const Testing::ScratchDir scratch_{"storrow_database_test"};
};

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
  for (const Case& c :
       {Case{missing, ERROR_STORE_MISSING}, Case{"file:" + missing, ERROR_STORE_CANNOT_OPEN},
        Case{"file:" + missing + "?mode=rwc", ERROR_STORE_CANNOT_OPEN}}) {
    for (OpenMode mode : {OpenMode::ReadOnly, OpenMode::ReadWrite}) {
      Common::Error error = ErrorOf([&] { StoreDatabase::Open(c.location, mode); });
      EXPECT_EQ(error.GetCode(), c.code) << c.location;
      EXPECT_NE(Text(error).find("'" + c.location + "'"), std::string::npos) << Text(error);
      EXPECT_FALSE(fs::exists(missing)) << c.location;
    }
  }
  Common::Error error = ErrorOf([&] { StoreDatabase::Open(missing, OpenMode::ReadOnly); });
  EXPECT_EQ(Text(error), "STORE: The store '" + missing + "' does not exist.");
}

TEST_F(StoreDatabaseTest, FilesWithoutTheSchemaAreNoStores) {
  std::string empty = scratch_.Write("empty.db", "");
  std::string text = scratch_.Write(
      "text.db", "this is no database, just some text that is long enough to be read\n");
  std::string foreign = scratch_.Path("foreign.db");
  RawSql(foreign, "CREATE TABLE people(name TEXT)");
  std::string noObjects = scratch_.Path("no_objects.db");
  RawSql(noObjects,
         "CREATE TABLE store_meta(name TEXT PRIMARY KEY, value);"
         "INSERT INTO store_meta VALUES('schema_version', 1)");
  std::string noVersion = scratch_.Path("no_version.db");
  RawSql(noVersion, "CREATE TABLE store_meta(name TEXT PRIMARY KEY, value)");
  for (const std::string& path : {empty, text, foreign, noObjects, noVersion}) {
    uintmax_t size = fs::file_size(path);
    Common::Error error = ErrorOf([&] { StoreDatabase::Open(path, OpenMode::ReadWrite); });
    EXPECT_EQ(error.GetCode(), ERROR_NOT_A_STORE) << path << ": " << Text(error);
    EXPECT_EQ(Text(error), "STORE: '" + path + "' is not a store: it holds no store schema.");
    EXPECT_EQ(fs::file_size(path), size) << path;
  }
}

TEST_F(StoreDatabaseTest, AnotherSchemaVersionIsRefused) {
  std::string path = scratch_.Path("v2.db");
  StoreDatabase::Create(path);
  RawSql(path, "UPDATE store_meta SET value = 2 WHERE name = 'schema_version'");
  Common::Error error = ErrorOf([&] { StoreDatabase::Open(path, OpenMode::ReadOnly); });
  EXPECT_EQ(error.GetCode(), ERROR_UNKNOWN_SCHEMA_VERSION);
  EXPECT_EQ(Text(error),
            "STORE: The store '" + path + "' has schema version 2; this program reads version 1.");
}

TEST_F(StoreDatabaseTest, CreateRefusesAnExistingFileAndLeavesItAlone) {
  std::string store = scratch_.Path("store.db");
  StoreDatabase::Create(store);
  std::string text = scratch_.Write("notes.txt", "keep me\n");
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

TEST_F(StoreDatabaseTest, RowsAreInsertedReplacedAndDeletedByKey) {
  std::string path = scratch_.Path("rows.db");
  auto store = StoreDatabase::Create(path);
  ObjectTable table(*store);
  table.Insert(Row(1, "Task", {1}));
  table.Insert(Row(2, "Note", {2}));
  table.Insert(Row(3, nullptr, {3}));

  EXPECT_EQ(ErrorOf([&] { table.Insert(Row(1, "Task", {9})); }).GetCode(), ERROR_OBJECT_EXISTS);
  EXPECT_EQ(ErrorOf([&] { table.Update(Row(7, "Task", {9})); }).GetCode(), ERROR_OBJECT_MISSING);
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
  EXPECT_EQ(Rows(all, &data), (std::vector<int64_t>{1, 3}));
  EXPECT_EQ(data, (std::vector<std::string>{"\x04", "\x03"}));
  ObjectCursor notes(*store, "Note");
  EXPECT_EQ(Rows(notes), (std::vector<int64_t>{1}));
  ObjectCursor tasks(*store, "Task");
  EXPECT_EQ(Rows(tasks), (std::vector<int64_t>{}));
}

TEST_F(StoreDatabaseTest, AnUncommittedTransactionLeavesNothing) {
  std::string path = scratch_.Path("tx.db");
  auto store = StoreDatabase::Create(path);
  {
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
  std::string sql = std::string("EXPLAIN QUERY PLAN ") + Sql::kSelectByType;
  ASSERT_EQ(sqlite3_prepare_v2(store->Handle(), sql.c_str(), -1, &stmt, nullptr), SQLITE_OK);
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    plan += reinterpret_cast<const char*>(sqlite3_column_text(stmt, 3));
    plan += "\n";
  }
  sqlite3_finalize(stmt);
  EXPECT_NE(plan.find("SEARCH objects USING INDEX objects_by_type (type=?)"), std::string::npos)
      << plan;
  EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << plan;
}

}  // namespace
}  // namespace Storrow
