// One open store: an SQLite connection over a file that holds the store's schema, and the
// prepared statements run on it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "core/common/error.h"
#include "core/common/line_tag.h"

struct sqlite3;
struct sqlite3_stmt;

namespace Storrow {

enum class OpenMode { ReadOnly, ReadWrite };

// The setting that bounds how long a writer waits for another writer, and its default.
inline constexpr char kWriterWaitSetting[] = "TARNWICK_STORE_WRITER_WAIT_MS";
inline constexpr int kDefaultWriterWaitMs = 5000;
inline constexpr int kMaxWriterWaitMs = 3600000;

// Owns the connection. One thread at a time: whoever owns it (a post office's worker, a writer)
// is the only one that uses it, and nothing hands it to a second thread.
//
class Statement;

// Stores are kept in SQLite's write-ahead log mode, so a reader never waits for a writer or for
// the recovery of a crashed one, and a writer never waits for a reader.
class StoreDatabase {
 public:
  // Opens an existing store: `location` is a file path or an SQLite "file:" URI. Never creates a
  // file. Throws ERROR_STORE_MISSING for a path that names no file, ERROR_STORE_IN_MEMORY,
  // ERROR_STORE_NOT_A_FILE, ERROR_STORE_CANNOT_OPEN, ERROR_NOT_A_STORE and
  // ERROR_UNKNOWN_SCHEMA_VERSION, each naming `location`. Opened for writing, a store switches to
  // the write-ahead log (ERROR_STORE_READ_ONLY when it cannot be written, ERROR_BAD_SETTING for a
  // bad kWriterWaitSetting) and a version-1 store gains the change log.
  static std::unique_ptr<StoreDatabase> Open(const std::string& location, OpenMode mode);
  // Creates a new empty store in the write-ahead log mode. Throws ERROR_STORE_EXISTS when
  // `location` already holds a file with content, ERROR_STORE_CANNOT_CREATE, and the errors of
  // Open. The store is made beside its name and moved there whole, never over anything: of two
  // creators at the same moment one succeeds and the other gets ERROR_STORE_EXISTS. A failed
  // creation removes only what it made; an empty file that was there becomes the store in place.
  static std::unique_ptr<StoreDatabase> Create(const std::string& location);

  ~StoreDatabase();
  StoreDatabase(const StoreDatabase&) = delete;
  StoreDatabase& operator=(const StoreDatabase&) = delete;

  const std::string& Location() const { return location_; }
  sqlite3* Handle() const { return db_; }
  // How long this connection waits for another writer, in milliseconds.
  int WriterWaitMs() const { return writerWaitMs_; }
  // The schema version found on opening: a store opened for writing is always of the newest.
  int64_t SchemaVersion() const { return schemaVersion_; }

  // ERROR_STORE_ACCESS naming the store, with SQLite's report of `result` as its cause.
  Common::Error AccessError(int result, Common::LineTag tag) const;
  // Runs statements that return no rows. Throws AccessError.
  void Execute(const char* sql, Common::LineTag tag);

  // The statement of the constant text `sql` that this connection kept from its last use, or a
  // new one while that is in use: preparing costs more than a short read. Throws as Statement.
  std::unique_ptr<Statement> TakeStatement(const char* sql, Common::LineTag tag);
  // Resets `statement` of the text `sql` and keeps it for the next TakeStatement.
  void GiveStatement(const char* sql, std::unique_ptr<Statement> statement);

 private:
  StoreDatabase(std::string location, sqlite3* db) : location_(std::move(location)), db_(db) {}
  static std::unique_ptr<StoreDatabase> Connect(const std::string& location, int flags);
  // Writes the schema into the empty file this connection holds (ERROR_STORE_EXISTS when it is
  // not empty, also when another creator filled it first); errors name `location`.
  void MakeSchema(const std::string& location);
  void CheckSchema();
  void CheckTables();
  void UseWriteAheadLog();
  // Adds the change log to a version-1 store in one transaction (ERROR_STORE_BUSY as a writer).
  void Upgrade();

  std::string location_;
  sqlite3* db_;  // owned
  int writerWaitMs_ = kDefaultWriterWaitMs;
  int64_t schemaVersion_ = 0;
  std::map<std::string_view, std::unique_ptr<Statement>> kept_;  // keyed by the constant texts
};

// The value of kWriterWaitSetting: kDefaultWriterWaitMs when it is not set, ERROR_BAD_SETTING
// when it is not a whole number from 0 to kMaxWriterWaitMs. Any thread.
int ReadWriterWaitSetting();
// The whole number from `min` to `max` that the setting `name` holds, `fallback` when it is not
// set, otherwise ERROR_BAD_SETTING with catalogue `message` (name, max, value). Any thread.
int64_t ReadNumberSetting(const char* name, int64_t fallback, int64_t min, int64_t max,
                          unsigned message);

// Rolls back unless committed. Borrows the database.
class Transaction {
 public:
  // BEGIN IMMEDIATE: takes the write lock at once, so a conflict shows before any work. Waits for
  // another writer as long as kWriterWaitSetting says, then throws ERROR_STORE_BUSY.
  explicit Transaction(StoreDatabase& db);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  void Commit();

 private:
  StoreDatabase& db_;
  bool open_ = true;
};

// A prepared statement of a constant SQL text. Borrows the database, which must outlive it.
class Statement {
 public:
  // Throws the database's AccessError when the text does not prepare.
  Statement(StoreDatabase& db, const char* sql, Common::LineTag tag);
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Bindings of parameter ?`index`; the bytes are copied.
  void BindBlob(int index, const void* data, size_t size);
  void BindText(int index, const std::string& utf8);
  void BindNull(int index);
  void BindInt64(int index, int64_t value);

  // True with a row at hand, false once the statement is done. Throws AccessError.
  bool Step();
  // SQLite's own result of one step (SQLITE_ROW, SQLITE_DONE or the failure), for callers that
  // tell failures apart.
  int StepResult();
  // Ready for new bindings and another run.
  void Reset();

  // Columns of the current row; a blob stays valid until the next Step or Reset.
  int64_t ColumnInt64(int column) const;
  const void* ColumnBlob(int column) const;
  size_t ColumnBytes(int column) const;
  sqlite3_stmt* Handle() const { return stmt_; }

 private:
  void CheckBind(int result);

  StoreDatabase& db_;
  sqlite3_stmt* stmt_ = nullptr;  // owned
  Common::LineTag tag_;
};

}  // namespace Storrow
