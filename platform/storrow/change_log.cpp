// The change log's statements.
#include "platform/storrow/change_log.h"

#include <sqlite3.h>

#include <chrono>

#include "core/common/catalogue.h"
#include "platform/storrow/store_schema.h"

namespace Storrow {
namespace {

constexpr char kSource[] = "platform/storrow/change_log";

std::optional<std::vector<uint8_t>> BlobColumn(const Statement& statement, int column) {
  if (sqlite3_column_type(statement.Handle(), column) == SQLITE_NULL) return std::nullopt;
  const auto* data = static_cast<const uint8_t*>(statement.ColumnBlob(column));
  size_t size = statement.ColumnBytes(column);
  return std::vector<uint8_t>(data, data + size);
}

}  // namespace

int64_t ReadMaxLagSetting() {
  return ReadNumberSetting(kMaxLagSetting, kDefaultMaxLag, 1, kMaxMaxLag,
                           Common::Msg::StorrowBadCountSetting);
}

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int64_t LastChange(StoreDatabase& db) {
  Statement last(db, Sql::kLastChange, Common::MakeLineTag(kSource, "LastChange", __LINE__));
  return last.Step() ? last.ColumnInt64(0) : 0;
}

std::vector<LoggedChange> ReadChanges(StoreDatabase& db, int64_t position, int64_t limit,
                                      size_t maxBytes) {
  Statement select(db, Sql::kSelectChanges, Common::MakeLineTag(kSource, "ReadChanges", __LINE__));
  select.BindInt64(1, position);
  select.BindInt64(2, limit);
  std::vector<LoggedChange> changes;
  size_t bytes = 0;
  while (bytes < maxBytes && select.Step()) {
    LoggedChange change;
    change.seq = select.ColumnInt64(0);
    change.before = BlobColumn(select, 2);
    change.after = BlobColumn(select, 3);
    bytes +=
        (change.before ? change.before->size() : 0) + (change.after ? change.after->size() : 0);
    changes.push_back(std::move(change));
  }
  return changes;
}

void PruneChangeLog(StoreDatabase& db, int64_t nowMs) {
  if (db.SchemaVersion() < 2) return;
  Statement gone(db, Sql::kDeleteGoneSubscribers,
                 Common::MakeLineTag(kSource, "PruneChangeLog", __LINE__));
  gone.BindInt64(1, nowMs - kGoneAfterMs);
  gone.Step();
  db.Execute(Sql::kPruneChanges, Common::MakeLineTag(kSource, "PruneChangeLog", __LINE__));
}

int64_t RegisterSubscriber(StoreDatabase& db, int64_t position, int64_t nowMs) {
  Transaction transaction(db);
  int64_t id = 0;
  {
    Statement insert(db, Sql::kInsertSubscriber,
                     Common::MakeLineTag(kSource, "RegisterSubscriber", __LINE__));
    insert.BindInt64(1, position);
    insert.BindInt64(2, nowMs);
    insert.Step();
    id = sqlite3_last_insert_rowid(db.Handle());
  }
  transaction.Commit();
  return id;
}

bool RefreshSubscriber(StoreDatabase& db, int64_t id, int64_t position, int64_t nowMs) {
  Transaction transaction(db);
  bool found = false;
  {
    Statement update(db, Sql::kUpdateSubscriber,
                     Common::MakeLineTag(kSource, "RefreshSubscriber", __LINE__));
    update.BindInt64(1, id);
    update.BindInt64(2, position);
    update.BindInt64(3, nowMs);
    update.Step();
    found = sqlite3_changes(db.Handle()) != 0;
  }
  PruneChangeLog(db, nowMs);
  transaction.Commit();
  return found;
}

void RemoveSubscriber(StoreDatabase& db, int64_t id) {
  Transaction transaction(db);
  {
    Statement remove(db, Sql::kDeleteSubscriber,
                     Common::MakeLineTag(kSource, "RemoveSubscriber", __LINE__));
    remove.BindInt64(1, id);
    remove.Step();
  }
  PruneChangeLog(db, NowMs());
  transaction.Commit();
}

}  // namespace Storrow
