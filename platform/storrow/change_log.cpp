// The change log's statements.
#include "platform/storrow/change_log.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>

#include "core/common/catalogue.h"
#include "platform/storrow/store_schema.h"

namespace Storrow {
namespace {

constexpr char kSource[] = "platform/storrow/change_log";

// A NULL column gives nullopt, while a blob of zero length gives an empty vector, so an absent
// side stays distinct from an empty one. The bytes are copied because SQLite keeps column memory
// only until the statement steps again.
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
  // A result without a row counts as position 0.
  return last.Step() ? last.ColumnInt64(0) : 0;
}

std::vector<LoggedChange> ReadChanges(StoreDatabase& db, int64_t position, int64_t limit,
                                      size_t maxBytes) {
  Statement select(db, Sql::kSelectChanges, Common::MakeLineTag(kSource, "ReadChanges", __LINE__));
  select.BindInt64(1, position);
  select.BindInt64(2, limit);
  std::vector<LoggedChange> changes;
  size_t bytes = 0;
  // The size is tested before the step, so the row that crosses the bound is still returned: with
  // `maxBytes` 100 and rows of 60 bytes, two come back, 120 bytes in all.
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

void PruneChangeLog(StoreDatabase& db, int64_t lockedAtMs, int64_t goneAfterMs) {
  if (db.SchemaVersion() < 2) return;
  // One reading serves both the credit and the cutoff below, so the two agree on what now is.
  const int64_t now = NowMs();
  {
    // A millisecond more than measured, so that a writer of short transactions that follow one
    // another without a pause is never taken for idle time.
    Statement credit(db, Sql::kCreditSubscribers,
                     Common::MakeLineTag(kSource, "PruneChangeLog", __LINE__));
    // The wall clock may be set back while the lock is held; the clamp keeps the credit from going
    // negative. A lock held for 3000 ms credits 3001.
    credit.BindInt64(1, std::max<int64_t>(0, now - lockedAtMs) + 1);
    credit.BindInt64(2, now);
    credit.Step();
  }
  // This follows the credit, or a long write could make live subscriptions look gone, and precedes
  // the pruning, or the positions of gone ones would still hold changes back.
  Statement gone(db, Sql::kDeleteGoneSubscribers,
                 Common::MakeLineTag(kSource, "PruneChangeLog", __LINE__));
  gone.BindInt64(1, now - goneAfterMs);
  gone.Step();
  db.Execute(Sql::kPruneChanges, Common::MakeLineTag(kSource, "PruneChangeLog", __LINE__));
}

int64_t InsertSubscriber(StoreDatabase& db, int64_t position, int64_t nowMs) {
  Statement insert(db, Sql::kInsertSubscriber,
                   Common::MakeLineTag(kSource, "InsertSubscriber", __LINE__));
  insert.BindInt64(1, position);
  insert.BindInt64(2, nowMs);
  insert.Step();
  // SQLite keeps this id per connection, so it must be read before another insert on `db`.
  return sqlite3_last_insert_rowid(db.Handle());
}

bool UpdateSubscriber(StoreDatabase& db, int64_t id, int64_t position, int64_t nowMs) {
  Statement update(db, Sql::kUpdateSubscriber,
                   Common::MakeLineTag(kSource, "UpdateSubscriber", __LINE__));
  update.BindInt64(1, id);
  update.BindInt64(2, position);
  update.BindInt64(3, nowMs);
  update.Step();
  // SQLite counts matched rows even if their values stay the same, so 0 means that no row has this
  // id.
  return sqlite3_changes(db.Handle()) != 0;
}

void DeleteSubscriber(StoreDatabase& db, int64_t id) {
  Statement remove(db, Sql::kDeleteSubscriber,
                   Common::MakeLineTag(kSource, "DeleteSubscriber", __LINE__));
  remove.BindInt64(1, id);
  remove.Step();
}

int64_t RegisterSubscriber(StoreDatabase& db, int64_t position, int64_t nowMs) {
  Transaction transaction(db);
  const int64_t id = InsertSubscriber(db, position, nowMs);
  transaction.Commit();
  return id;
}

void RemoveSubscriber(StoreDatabase& db, int64_t id, int64_t goneAfterMs) {
  Transaction transaction(db);
  // Read once the transaction is open, so that waiting for it is not credited as time it held the
  // lock.
  const int64_t lockedAt = NowMs();
  // Deleted before pruning, so that this row's own position no longer keeps changes in the log.
  DeleteSubscriber(db, id);
  PruneChangeLog(db, lockedAt, goneAfterMs);
  transaction.Commit();
}

}  // namespace Storrow
