// The store's SQLite connection: opening without ever creating, the schema check, creation, and
// prepared statements.
#include "platform/storrow/store_database.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "core/common/catalogue.h"
#include "core/common/utf.h"
#include "platform/storrow/store_errors.h"
#include "platform/storrow/store_location.h"
#include "platform/storrow/store_schema.h"

namespace Storrow {
namespace {

constexpr char kSource[] = "platform/storrow/store_database";
// A reader waits this long at most, and only for the moments in which SQLite itself holds the
// log's index (a writer never blocks it in the write-ahead log mode).
constexpr int kReaderWaitMs = 5000;

Common::Error NamedError(unsigned code, unsigned message, const std::string& location,
                         Common::LineTag tag) {
  return MakeStoreError(code, message, {Common::Utf8ToUtf16(location)}, tag);
}

// A file of the store could not be opened because the process, or the system, has no descriptor
// left: SQLite's own report ("unable to open database file") would hide that.
bool OutOfDescriptors(sqlite3* db) {
  if (db == nullptr) return false;
  const int number = sqlite3_system_errno(db);
  return number == EMFILE || number == ENFILE;
}

Common::Error NoDescriptors(unsigned code, const std::string& location, Common::LineTag tag) {
  rlimit limit{};
  const std::string most =
      ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
          ? std::to_string(limit.rlim_cur)
          : "?";
  return MakeStoreError(code, Common::Msg::StorrowStoreNoDescriptors,
                        {Common::Utf8ToUtf16(location), Common::Utf8ToUtf16(most)}, tag);
}

// A failure while the file is read as a store: an unknown layout means it is no store of ours.
bool MeansNotAStore(int result) {
  int primary = result & 0xff;
  return primary == SQLITE_ERROR || primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT;
}

// Refuses, before SQLite opens anything, a location that would keep nothing or that names
// something other than a regular file (opening a FIFO would wait for a writer forever).
void CheckLocation(const std::string& location, const StoreLocation& parsed) {
  if (parsed.inMemory || parsed.foreignVfs) {
    throw NamedError(ERROR_STORE_IN_MEMORY, Common::Msg::StorrowStoreInMemory, location,
                     Common::MakeLineTag(kSource, "CheckLocation", __LINE__));
  }
  struct stat info;
  if (stat(parsed.file.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
    throw NamedError(ERROR_STORE_NOT_A_FILE, Common::Msg::StorrowStoreNotAFile, location,
                     Common::MakeLineTag(kSource, "CheckLocation", __LINE__));
  }
}

Common::Error ExistsError(const std::string& location, uint32_t line) {
  return NamedError(ERROR_STORE_EXISTS, Common::Msg::StorrowStoreExists, location,
                    Common::MakeLineTag(kSource, "Create", line));
}

// Removes a file this process made, with the side files SQLite may have made beside it.
void RemoveMadeFiles(const std::string& file) {
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) unlink((file + suffix).c_str());
}

// Moves everything of the log into the store file and empties the log, so that the store is whole
// without its side files.
constexpr char kCheckpointAll[] = "PRAGMA wal_checkpoint(TRUNCATE)";
// How many temporary names a creation tries before it gives up.
constexpr int kTemporaryNameAttempts = 16;

// A new empty file beside `file`, made exclusively (so it is this call's alone) and hidden by a
// leading dot; its path, spelled so that SQLite never reads it as a URI. Sets errno and returns ""
// when none can be made.
std::string MakeTemporaryFile(const std::string& file) {
  const size_t slash = file.rfind('/');
  std::string directory = slash == std::string::npos ? "." : file.substr(0, slash);
  if (directory.empty()) directory = "/";  // a file in the root directory
  const std::string base = slash == std::string::npos ? file : file.substr(slash + 1);
  if (directory[0] != '/') directory = "./" + directory;
  for (int attempt = 0; attempt < kTemporaryNameAttempts; ++attempt) {
    uint64_t random = 0;
    if (getrandom(&random, sizeof random, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof random)) {
      random = (static_cast<uint64_t>(getpid()) << 20) ^ static_cast<uint64_t>(attempt);
    }
    char suffix[40];
    std::snprintf(suffix, sizeof suffix, ".creating-%012llx",
                  static_cast<unsigned long long>(random & 0xFFFFFFFFFFFFull));
    std::string path = directory + "/." + base.substr(0, 180) + suffix;
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) {
      close(fd);
      return path;
    }
    if (errno != EEXIST) return "";
  }
  return "";
}

// Gives the complete store `made` the name `file` unless something holds that name already
// (errno EEXIST then). False with errno set on failure.
bool Publish(const std::string& made, const std::string& file) {
  if (renameat2(AT_FDCWD, made.c_str(), AT_FDCWD, file.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  // A file system without that flag: a second link is refused just the same for a taken name.
  if (link(made.c_str(), file.c_str()) != 0) return false;
  unlink(made.c_str());
  return true;
}

}  // namespace

int64_t ReadNumberSetting(const char* name, int64_t fallback, int64_t min, int64_t max,
                          unsigned message) {
  const char* setting = std::getenv(name);
  if (setting == nullptr) return fallback;
  std::string text(setting);
  bool valid = !text.empty() && text.size() <= 10;
  int64_t value = 0;
  for (char c : text) {
    valid = valid && c >= '0' && c <= '9';
    if (valid) value = value * 10 + (c - '0');
  }
  if (!valid || value < min || value > max) {
    throw MakeStoreError(ERROR_BAD_SETTING, message,
                         {Common::Utf8ToUtf16(name), DecimalText(static_cast<uint64_t>(max)),
                          Common::Utf8ToUtf16(text.substr(0, 40))},
                         Common::MakeLineTag(kSource, "ReadNumberSetting", __LINE__));
  }
  return value;
}

int ReadWriterWaitSetting() {
  return static_cast<int>(ReadNumberSetting(kWriterWaitSetting, kDefaultWriterWaitMs, 0,
                                            kMaxWriterWaitMs, Common::Msg::StorrowBadSetting));
}

std::unique_ptr<StoreDatabase> StoreDatabase::Connect(const std::string& location, int flags) {
  StoreLocation parsed = ParseStoreLocation(location);
  CheckLocation(location, parsed);
  bool creating = (flags & SQLITE_OPEN_CREATE) != 0;
  int writerWaitMs = (flags & SQLITE_OPEN_READWRITE) != 0 ? ReadWriterWaitSetting() : 0;
  sqlite3* db = nullptr;
  // One thread at a time uses a connection, so SQLite need not lock it for every step and column
  // read.
  int result = sqlite3_open_v2(location.c_str(), &db, flags | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
                               nullptr);
  if (result != SQLITE_OK) {
    Common::Error cause =
        MakeSqliteError(db, result, Common::MakeLineTag(kSource, "Connect", __LINE__));
    const bool noDescriptors = OutOfDescriptors(db);
    sqlite3_close(db);  // a failed open may still hand out a handle
    if (noDescriptors) {
      Common::Error error =
          NoDescriptors(creating ? ERROR_STORE_CANNOT_CREATE : ERROR_STORE_CANNOT_OPEN, location,
                        Common::MakeLineTag(kSource, "Connect", __LINE__));
      throw error.SetCause(cause);
    }
    struct stat info;
    bool missing = stat(parsed.file.c_str(), &info) != 0 && errno == ENOENT;
    if (creating) {
      Common::Error error =
          NamedError(ERROR_STORE_CANNOT_CREATE, Common::Msg::StorrowStoreCannotCreate, location,
                     Common::MakeLineTag(kSource, "Connect", __LINE__));
      // A directory that is not there says more than SQLite's "unable to open".
      if (missing) throw Common::AddPosixError(error, ENOENT);
      throw error.SetCause(cause);
    }
    if (!parsed.uri && missing) {
      Common::Error error = NamedError(ERROR_STORE_MISSING, Common::Msg::StorrowStoreMissing,
                                       location, Common::MakeLineTag(kSource, "Connect", __LINE__));
      throw Common::AddPosixError(error, ENOENT);
    }
    Common::Error error = NamedError(ERROR_STORE_CANNOT_OPEN, Common::Msg::StorrowStoreCannotOpen,
                                     location, Common::MakeLineTag(kSource, "Connect", __LINE__));
    throw error.SetCause(cause);
  }
  std::unique_ptr<StoreDatabase> store(new StoreDatabase(location, db));
  // The parse above is ours; SQLite's own view decides: a database without a file keeps nothing.
  const char* file = sqlite3_db_filename(db, "main");
  if (file == nullptr || *file == '\0') {
    throw NamedError(ERROR_STORE_IN_MEMORY, Common::Msg::StorrowStoreInMemory, location,
                     Common::MakeLineTag(kSource, "Connect", __LINE__));
  }
  // The schema of a file from elsewhere must not run functions with side effects.
  sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
  store->writerWaitMs_ = writerWaitMs;
  sqlite3_busy_timeout(db, (flags & SQLITE_OPEN_READWRITE) != 0 ? writerWaitMs : kReaderWaitMs);
  return store;
}

std::unique_ptr<StoreDatabase> StoreDatabase::Open(const std::string& location, OpenMode mode) {
  // Without SQLITE_OPEN_CREATE a missing file stays missing; a "mode=rwc" URI is refused too.
  int flags = mode == OpenMode::ReadOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE;
  std::unique_ptr<StoreDatabase> store = Connect(location, flags);
  store->CheckSchema();
  if (mode == OpenMode::ReadWrite) {
    // SQLite falls back to reading when the file or its directory cannot be written.
    if (sqlite3_db_readonly(store->db_, "main") != 0) {
      throw NamedError(ERROR_STORE_READ_ONLY, Common::Msg::StorrowStoreReadOnly, location,
                       Common::MakeLineTag(kSource, "Open", __LINE__));
    }
    store->UseWriteAheadLog();
    if (store->schemaVersion_ < Sql::kSchemaVersion) store->Upgrade();
  }
  return store;
}

void StoreDatabase::MakeSchema(const std::string& location) {
  auto exists = [&location](uint32_t line) { return ExistsError(location, line); };
  auto emptyCheck = [this](Common::LineTag tag) {
    Statement count(*this, Sql::kCountSchemaEntries, tag);
    return count.Step() && count.ColumnInt64(0) == 0;
  };
  if (!emptyCheck(Common::MakeLineTag(kSource, "Create", __LINE__))) throw exists(__LINE__);
  if (sqlite3_db_readonly(db_, "main") != 0) {
    throw NamedError(ERROR_STORE_READ_ONLY, Common::Msg::StorrowStoreReadOnly, location,
                     Common::MakeLineTag(kSource, "Create", __LINE__));
  }
  // Set before the first page is written, so the file is a log-mode store from its start.
  UseWriteAheadLog();
  Transaction transaction(*this);
  // Another creator may have made the store in the same file since it was looked at.
  if (!emptyCheck(Common::MakeLineTag(kSource, "Create", __LINE__))) throw exists(__LINE__);
  Execute(Sql::kCreateSchema, Common::MakeLineTag(kSource, "Create", __LINE__));
  Execute(Sql::kCreateChangeLog, Common::MakeLineTag(kSource, "Create", __LINE__));
  schemaVersion_ = Sql::kSchemaVersion;
  Statement version(*this, Sql::kInsertVersion, Common::MakeLineTag(kSource, "Create", __LINE__));
  version.BindInt64(1, Sql::kSchemaVersion);
  version.Step();
  transaction.Commit();
}

std::unique_ptr<StoreDatabase> StoreDatabase::Create(const std::string& location) {
  StoreLocation parsed = ParseStoreLocation(location);
  CheckLocation(location, parsed);
  auto exists = [&location](uint32_t line) { return ExistsError(location, line); };
  struct stat info;
  bool existed = stat(parsed.file.c_str(), &info) == 0;
  if (existed && S_ISREG(info.st_mode) && info.st_size > 0) throw exists(__LINE__);
  if (parsed.immutable) {
    throw NamedError(ERROR_STORE_READ_ONLY, Common::Msg::StorrowStoreReadOnly, location,
                     Common::MakeLineTag(kSource, "Create", __LINE__));
  }
  if (existed) {
    // An empty file that is already there becomes the store where it is, and stays whatever
    // happens.
    std::unique_ptr<StoreDatabase> store = Connect(location, SQLITE_OPEN_READWRITE);
    store->MakeSchema(location);
    return store;
  }

  // The store is made whole under a name of its own and only then given its name, by a move that
  // never replaces: a second creator at the same moment finds the name taken, and nothing that
  // another made is ever removed.
  const std::string made = MakeTemporaryFile(parsed.file);
  if (made.empty()) {
    const int cause = errno;
    Common::Error error =
        NamedError(ERROR_STORE_CANNOT_CREATE, Common::Msg::StorrowStoreCannotCreate, location,
                   Common::MakeLineTag(kSource, "Create", __LINE__));
    throw Common::AddPosixError(error, cause);
  }
  try {
    {
      std::unique_ptr<StoreDatabase> building = Connect(made, SQLITE_OPEN_READWRITE);
      building->location_ = location;  // errors name the store, not the file it is made in
      building->MakeSchema(location);
      building->Execute(kCheckpointAll, Common::MakeLineTag(kSource, "Create", __LINE__));
    }
    // The log is empty and belongs to the temporary name: only the store file moves.
    for (const char* side : {"-wal", "-shm", "-journal"}) unlink((made + side).c_str());
    if (!Publish(made, parsed.file)) {
      const int cause = errno;
      if (cause == EEXIST) throw exists(__LINE__);
      Common::Error error =
          NamedError(ERROR_STORE_CANNOT_CREATE, Common::Msg::StorrowStoreCannotCreate, location,
                     Common::MakeLineTag(kSource, "Create", __LINE__));
      throw Common::AddPosixError(error, cause);
    }
  } catch (...) {
    RemoveMadeFiles(made);
    throw;
  }
  // From here on the store is complete under its name and is never removed again.
  return Open(location, OpenMode::ReadWrite);
}

void StoreDatabase::UseWriteAheadLog() {
  Statement mode(*this, Sql::kUseWriteAheadLog,
                 Common::MakeLineTag(kSource, "UseWriteAheadLog", __LINE__));
  int result = mode.StepResult();
  if ((result & 0xff) == SQLITE_BUSY) {
    throw MakeStoreError(ERROR_STORE_BUSY, Common::Msg::StorrowStoreBusy,
                         {Common::Utf8ToUtf16(location_), DecimalText(writerWaitMs_)},
                         Common::MakeLineTag(kSource, "UseWriteAheadLog", __LINE__));
  }
  if (result != SQLITE_ROW) {
    throw AccessError(result, Common::MakeLineTag(kSource, "UseWriteAheadLog", __LINE__));
  }
  // A file system without shared memory keeps the old mode; the store still works, its readers
  // then wait for writers as before.

  // The log and its index stay when the last writer closes, so that a reader who may not create
  // files beside the store can still open it; the log is cut back to a small size meanwhile.
  int persist = 1;
  sqlite3_file_control(db_, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
  Execute(Sql::kLimitLogSize, Common::MakeLineTag(kSource, "UseWriteAheadLog", __LINE__));
}

StoreDatabase::~StoreDatabase() {
  // Every statement is finalized by its owner first, so the close cannot be refused.
  kept_.clear();
  sqlite3_close(db_);
}

std::unique_ptr<Statement> StoreDatabase::TakeStatement(const char* sql, Common::LineTag tag) {
  const auto found = kept_.find(sql);
  if (found != kept_.end() && found->second) return std::move(found->second);
  return std::make_unique<Statement>(*this, sql, tag);
}

void StoreDatabase::GiveStatement(const char* sql, std::unique_ptr<Statement> statement) {
  statement->Reset();
  std::unique_ptr<Statement>& slot = kept_[sql];
  if (!slot) slot = std::move(statement);
}

void StoreDatabase::CheckSchema() {
  auto notAStore = [this](int result, uint32_t line) {
    Common::Error cause =
        MakeSqliteError(db_, result, Common::MakeLineTag(kSource, "CheckSchema", line));
    Common::Error error = NamedError(ERROR_NOT_A_STORE, Common::Msg::StorrowNotAStore, location_,
                                     Common::MakeLineTag(kSource, "CheckSchema", line));
    return error.SetCause(cause);
  };
  CheckTables();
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
  int kind = sqlite3_column_type(stmt, 0);
  if (kind == SQLITE_NULL) {
    throw MakeStoreError(ERROR_UNKNOWN_SCHEMA_VERSION, Common::Msg::StorrowSchemaVersionNull,
                         {Common::Utf8ToUtf16(location_), DecimalText(Sql::kSchemaVersion)},
                         Common::MakeLineTag(kSource, "CheckSchema", __LINE__));
  }
  if (kind != SQLITE_INTEGER) {
    // Shown as SQLite prints the value, cut short: it is the file's text, not ours.
    const unsigned char* text = sqlite3_column_text(stmt, 0);
    std::string value = text != nullptr ? reinterpret_cast<const char*>(text) : "";
    if (value.size() > 40) value = value.substr(0, 40) + "...";
    const char* kindName = kind == SQLITE_TEXT ? "TEXT" : kind == SQLITE_FLOAT ? "REAL" : "BLOB";
    throw MakeStoreError(ERROR_UNKNOWN_SCHEMA_VERSION, Common::Msg::StorrowSchemaVersionNotANumber,
                         {Common::Utf8ToUtf16(location_), Common::Utf8ToUtf16(kindName),
                          Common::Utf8ToUtf16(value), DecimalText(Sql::kSchemaVersion)},
                         Common::MakeLineTag(kSource, "CheckSchema", __LINE__));
  }
  int64_t version = sqlite3_column_int64(stmt, 0);
  if (version < Sql::kOldestSchemaVersion || version > Sql::kSchemaVersion) {
    throw MakeStoreError(
        ERROR_UNKNOWN_SCHEMA_VERSION, Common::Msg::StorrowUnknownSchemaVersion,
        {Common::Utf8ToUtf16(location_), Common::Utf8ToUtf16(std::to_string(version)),
         DecimalText(Sql::kSchemaVersion)},
        Common::MakeLineTag(kSource, "CheckSchema", __LINE__));
  }
  owner.reset();
  schemaVersion_ = version;
  const char* probes[] = {Sql::kProbeObjects, Sql::kProbeChanges, Sql::kProbeSubscribers};
  for (const char* probe : probes) {
    if (probe != Sql::kProbeObjects && version < 2) break;
    result = sqlite3_prepare_v2(db_, probe, -1, &stmt, nullptr);
    sqlite3_finalize(stmt);
    if (result != SQLITE_OK) throw notAStore(result, __LINE__);
  }
  if (version < 2) return;
  // Without its triggers the log would miss changes, and subscriptions would miss them silently.
  Statement triggers(*this, Sql::kCountLogTriggers,
                     Common::MakeLineTag(kSource, "CheckSchema", __LINE__));
  if (!triggers.Step() || triggers.ColumnInt64(0) != 3) {
    throw NamedError(ERROR_NOT_A_STORE, Common::Msg::StorrowNotAStore, location_,
                     Common::MakeLineTag(kSource, "CheckSchema", __LINE__));
  }
}

void StoreDatabase::Upgrade() {
  Transaction transaction(*this);
  // Another writer may have upgraded the store since it was checked.
  {
    Statement current(*this, Sql::kSelectVersion,
                      Common::MakeLineTag(kSource, "Upgrade", __LINE__));
    if (current.Step() && current.ColumnInt64(0) >= Sql::kSchemaVersion) {
      schemaVersion_ = Sql::kSchemaVersion;
      return;
    }
  }
  Execute(Sql::kCreateChangeLog, Common::MakeLineTag(kSource, "Upgrade", __LINE__));
  {
    Statement version(*this, Sql::kSetVersion, Common::MakeLineTag(kSource, "Upgrade", __LINE__));
    version.BindInt64(1, Sql::kSchemaVersion);
    version.Step();
  }
  transaction.Commit();
  schemaVersion_ = Sql::kSchemaVersion;
}

void StoreDatabase::CheckTables() {
  auto failed = [this](int result, uint32_t line) {
    if (!MeansNotAStore(result)) {
      return AccessError(result, Common::MakeLineTag(kSource, "CheckTables", line));
    }
    Common::Error cause =
        MakeSqliteError(db_, result, Common::MakeLineTag(kSource, "CheckTables", line));
    Common::Error error = NamedError(ERROR_NOT_A_STORE, Common::Msg::StorrowNotAStore, location_,
                                     Common::MakeLineTag(kSource, "CheckTables", line));
    return error.SetCause(cause);
  };
  // A view in a table's place could run any query (even an endless one) on every read.
  sqlite3_stmt* stmt = nullptr;
  int result = sqlite3_prepare_v2(db_, Sql::kSelectTableKinds, -1, &stmt, nullptr);
  std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> owner(stmt, sqlite3_finalize);
  if (result != SQLITE_OK) throw failed(result, __LINE__);
  for (;;) {
    result = sqlite3_step(stmt);
    if (result == SQLITE_DONE) return;
    if (result != SQLITE_ROW) throw failed(result, __LINE__);
    auto column = [stmt](int index) {
      const unsigned char* text = sqlite3_column_text(stmt, index);
      return Common::Utf8ToUtf16(text != nullptr ? reinterpret_cast<const char*>(text) : "");
    };
    if (column(1) != u"table") {
      throw MakeStoreError(ERROR_NOT_A_STORE, Common::Msg::StorrowTableNotATable,
                           {Common::Utf8ToUtf16(location_), column(0), column(1)},
                           Common::MakeLineTag(kSource, "CheckTables", __LINE__));
    }
  }
}

Common::Error StoreDatabase::AccessError(int result, Common::LineTag tag) const {
  Common::Error cause = MakeSqliteError(db_, result, tag);
  // The log and its index are opened at the first read.
  Common::Error error =
      (result & 0xff) == SQLITE_CANTOPEN && OutOfDescriptors(db_)
          ? NoDescriptors(ERROR_STORE_ACCESS, location_, tag)
          : NamedError(ERROR_STORE_ACCESS, Common::Msg::StorrowStoreAccessFailed, location_, tag);
  return error.SetCause(cause);
}

void StoreDatabase::Execute(const char* sql, Common::LineTag tag) {
  int result = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
  if (result != SQLITE_OK) throw AccessError(result, tag);
}

Transaction::Transaction(StoreDatabase& db) : db_(db) {
  int result = sqlite3_exec(db_.Handle(), Sql::kBegin, nullptr, nullptr, nullptr);
  if ((result & 0xff) == SQLITE_BUSY) {
    throw MakeStoreError(ERROR_STORE_BUSY, Common::Msg::StorrowStoreBusy,
                         {Common::Utf8ToUtf16(db_.Location()), DecimalText(db_.WriterWaitMs())},
                         Common::MakeLineTag(kSource, "Transaction", __LINE__));
  }
  if (result != SQLITE_OK) {
    throw db_.AccessError(result, Common::MakeLineTag(kSource, "Transaction", __LINE__));
  }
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
