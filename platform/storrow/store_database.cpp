// The store's SQLite connection: opening without ever creating, the schema check, creation, and
// prepared statements.
#include "platform/storrow/store_database.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>

#include "core/common/catalogue.h"
#include "core/common/utf.h"
#include "platform/storrow/store_errors.h"
#include "platform/storrow/store_schema.h"

namespace Storrow {
namespace {

constexpr char kSource[] = "platform/storrow/store_database";
// A writer holding the lock (the store command) is waited for this long before a read fails.
constexpr int kBusyTimeoutMs = 5000;

bool IsUri(const std::string& location) { return location.rfind("file:", 0) == 0; }

Common::Error NamedError(unsigned code, unsigned message, const std::string& location,
                         Common::LineTag tag) {
  return MakeStoreError(code, message, {Common::Utf8ToUtf16(location)}, tag);
}

// A failure while the file is read as a store: an unknown layout means it is no store of ours.
bool MeansNotAStore(int result) {
  int primary = result & 0xff;
  return primary == SQLITE_ERROR || primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT;
}

}  // namespace

std::unique_ptr<StoreDatabase> StoreDatabase::Connect(const std::string& location, int flags) {
  sqlite3* db = nullptr;
  int result = sqlite3_open_v2(location.c_str(), &db,
                               flags | SQLITE_OPEN_URI | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (result != SQLITE_OK) {
    Common::Error cause =
        MakeSqliteError(db, result, Common::MakeLineTag(kSource, "Connect", __LINE__));
    sqlite3_close(db);  // a failed open may still hand out a handle
    struct stat info;
    if (!IsUri(location) && stat(location.c_str(), &info) != 0 && errno == ENOENT) {
      Common::Error missing =
          NamedError(ERROR_STORE_MISSING, Common::Msg::StorrowStoreMissing, location,
                     Common::MakeLineTag(kSource, "Connect", __LINE__));
      throw Common::AddPosixError(missing, ENOENT);
    }
    Common::Error error = NamedError(ERROR_STORE_CANNOT_OPEN, Common::Msg::StorrowStoreCannotOpen,
                                     location, Common::MakeLineTag(kSource, "Connect", __LINE__));
    throw error.SetCause(cause);
  }
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  return std::unique_ptr<StoreDatabase>(new StoreDatabase(location, db));
}

std::unique_ptr<StoreDatabase> StoreDatabase::Open(const std::string& location, OpenMode mode) {
  // Without SQLITE_OPEN_CREATE a missing file stays missing; a "mode=rwc" URI is refused too.
  int flags = mode == OpenMode::ReadOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE;
  std::unique_ptr<StoreDatabase> store = Connect(location, flags);
  store->CheckSchema();
  return store;
}

std::unique_ptr<StoreDatabase> StoreDatabase::Create(const std::string& location) {
  struct stat info;
  if (!IsUri(location) && stat(location.c_str(), &info) == 0 && info.st_size > 0) {
    throw NamedError(ERROR_STORE_EXISTS, Common::Msg::StorrowStoreExists, location,
                     Common::MakeLineTag(kSource, "Create", __LINE__));
  }
  std::unique_ptr<StoreDatabase> store =
      Connect(location, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  {
    Statement count(*store, Sql::kCountSchemaEntries,
                    Common::MakeLineTag(kSource, "Create", __LINE__));
    if (!count.Step() || count.ColumnInt64(0) != 0) {
      throw NamedError(ERROR_STORE_EXISTS, Common::Msg::StorrowStoreExists, location,
                       Common::MakeLineTag(kSource, "Create", __LINE__));
    }
  }
  Transaction transaction(*store);
  store->Execute(Sql::kCreateSchema, Common::MakeLineTag(kSource, "Create", __LINE__));
  Statement version(*store, Sql::kInsertVersion, Common::MakeLineTag(kSource, "Create", __LINE__));
  version.BindInt64(1, Sql::kSchemaVersion);
  version.Step();
  transaction.Commit();
  return store;
}

StoreDatabase::~StoreDatabase() {
  // Every statement is finalized by its owner first, so the close cannot be refused.
  sqlite3_close(db_);
}

void StoreDatabase::CheckSchema() {
  auto notAStore = [this](int result, uint32_t line) {
    Common::Error cause =
        MakeSqliteError(db_, result, Common::MakeLineTag(kSource, "CheckSchema", line));
    Common::Error error = NamedError(ERROR_NOT_A_STORE, Common::Msg::StorrowNotAStore, location_,
                                     Common::MakeLineTag(kSource, "CheckSchema", line));
    return error.SetCause(cause);
  };
  sqlite3_stmt* stmt = nullptr;
  int result = sqlite3_prepare_v2(db_, Sql::kSelectVersion, -1, &stmt, nullptr);
  if (result != SQLITE_OK) {
    if (MeansNotAStore(result)) throw notAStore(result, __LINE__);
    throw AccessError(result, Common::MakeLineTag(kSource, "CheckSchema", __LINE__));
  }
  std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> owner(stmt, sqlite3_finalize);
  result = sqlite3_step(stmt);
  if (result == SQLITE_DONE) {
    throw NamedError(ERROR_NOT_A_STORE, Common::Msg::StorrowNotAStore, location_,
                     Common::MakeLineTag(kSource, "CheckSchema", __LINE__));
  }
  if (result != SQLITE_ROW) {
    if (MeansNotAStore(result)) throw notAStore(result, __LINE__);
    throw AccessError(result, Common::MakeLineTag(kSource, "CheckSchema", __LINE__));
  }
  if (sqlite3_column_type(stmt, 0) != SQLITE_INTEGER ||
      sqlite3_column_int64(stmt, 0) != Sql::kSchemaVersion) {
    const unsigned char* text = sqlite3_column_text(stmt, 0);
    throw MakeStoreError(
        ERROR_UNKNOWN_SCHEMA_VERSION, Common::Msg::StorrowUnknownSchemaVersion,
        {Common::Utf8ToUtf16(location_),
         Common::Utf8ToUtf16(text != nullptr ? reinterpret_cast<const char*>(text) : ""),
         DecimalText(Sql::kSchemaVersion)},
        Common::MakeLineTag(kSource, "CheckSchema", __LINE__));
  }
  owner.reset();
  result = sqlite3_prepare_v2(db_, Sql::kProbeObjects, -1, &stmt, nullptr);
  sqlite3_finalize(stmt);
  if (result != SQLITE_OK) throw notAStore(result, __LINE__);
}

Common::Error StoreDatabase::AccessError(int result, Common::LineTag tag) const {
  Common::Error cause = MakeSqliteError(db_, result, tag);
  Common::Error error =
      NamedError(ERROR_STORE_ACCESS, Common::Msg::StorrowStoreAccessFailed, location_, tag);
  return error.SetCause(cause);
}

void StoreDatabase::Execute(const char* sql, Common::LineTag tag) {
  int result = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
  if (result != SQLITE_OK) throw AccessError(result, tag);
}

Transaction::Transaction(StoreDatabase& db) : db_(db) {
  db_.Execute(Sql::kBegin, Common::MakeLineTag(kSource, "Transaction", __LINE__));
}

Transaction::~Transaction() {
  if (open_) {
    // The failure that got here is the one reported; a failed rollback leaves SQLite to undo the
    // transaction when the connection closes.
    sqlite3_exec(db_.Handle(), Sql::kRollback, nullptr, nullptr, nullptr);
  }
}

void Transaction::Commit() {
  db_.Execute(Sql::kCommit, Common::MakeLineTag(kSource, "Commit", __LINE__));
  open_ = false;
}

Statement::Statement(StoreDatabase& db, const char* sql, Common::LineTag tag) : db_(db), tag_(tag) {
  int result = sqlite3_prepare_v2(db_.Handle(), sql, -1, &stmt_, nullptr);
  if (result != SQLITE_OK) {
    Common::Error error = db_.AccessError(result, tag_);
    sqlite3_finalize(stmt_);
    throw error;
  }
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

void Statement::CheckBind(int result) {
  if (result != SQLITE_OK) throw db_.AccessError(result, tag_);
}

void Statement::BindBlob(int index, const void* data, size_t size) {
  CheckBind(sqlite3_bind_blob64(stmt_, index, data, size, SQLITE_TRANSIENT));
}

void Statement::BindText(int index, const std::string& utf8) {
  CheckBind(
      sqlite3_bind_text64(stmt_, index, utf8.data(), utf8.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

void Statement::BindNull(int index) { CheckBind(sqlite3_bind_null(stmt_, index)); }

void Statement::BindInt64(int index, int64_t value) {
  CheckBind(sqlite3_bind_int64(stmt_, index, value));
}

int Statement::StepResult() { return sqlite3_step(stmt_); }

bool Statement::Step() {
  int result = sqlite3_step(stmt_);
  if (result == SQLITE_ROW) return true;
  if (result == SQLITE_DONE) return false;
  throw db_.AccessError(result, tag_);
}

void Statement::Reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

int64_t Statement::ColumnInt64(int column) const { return sqlite3_column_int64(stmt_, column); }

const void* Statement::ColumnBlob(int column) const { return sqlite3_column_blob(stmt_, column); }

size_t Statement::ColumnBytes(int column) const {
  return static_cast<size_t>(sqlite3_column_bytes(stmt_, column));
}

}  // namespace Storrow
