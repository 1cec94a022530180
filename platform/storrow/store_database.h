// One open store: an SQLite connection over a file that holds the store's schema, and the
// prepared statements run on it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "core/common/error.h"
#include "core/common/line_tag.h"

struct sqlite3;
struct sqlite3_stmt;

namespace Storrow {

enum class OpenMode { ReadOnly, ReadWrite };

// Owns the connection. Used by one thread at a time (the connection is in SQLite's serialized
// mode, so a handover between threads needs no lock of ours).
class StoreDatabase {
 public:
  // Opens an existing store: `location` is a file path or an SQLite "file:" URI. Never creates a
  // file. Throws ERROR_STORE_MISSING for a path that names no file, ERROR_STORE_CANNOT_OPEN,
  // ERROR_NOT_A_STORE and ERROR_UNKNOWN_SCHEMA_VERSION, each naming `location`.
  static std::unique_ptr<StoreDatabase> Open(const std::string& location, OpenMode mode);
  // Creates a new empty store. Throws ERROR_STORE_EXISTS when `location` already holds a file
  // with content, and the errors of Open.
  static std::unique_ptr<StoreDatabase> Create(const std::string& location);

  ~StoreDatabase();
  StoreDatabase(const StoreDatabase&) = delete;
  StoreDatabase& operator=(const StoreDatabase&) = delete;

  const std::string& Location() const { return location_; }
  sqlite3* Handle() const { return db_; }

  // ERROR_STORE_ACCESS naming the store, with SQLite's report of `result` as its cause.
  Common::Error AccessError(int result, Common::LineTag tag) const;
  // Runs statements that return no rows. Throws AccessError.
  void Execute(const char* sql, Common::LineTag tag);

 private:
  StoreDatabase(std::string location, sqlite3* db) : location_(std::move(location)), db_(db) {}
  static std::unique_ptr<StoreDatabase> Connect(const std::string& location, int flags);
  void CheckSchema();

  std::string location_;
  sqlite3* db_;  // owned
};

// Rolls back unless committed. Borrows the database.
class Transaction {
 public:
  // BEGIN IMMEDIATE: takes the write lock at once, so a conflict shows before any work.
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
