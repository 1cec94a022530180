// Writing and reading the rows of the objects table.
#include "platform/storrow/object_table.h"

#include <sqlite3.h>

#include "core/common/catalogue.h"
#include "core/common/utf.h"
#include "platform/storrow/store_errors.h"
#include "platform/storrow/store_schema.h"

namespace Storrow {
namespace {

// Runs the SQL that writes, replaces, removes and reads object rows. ObjectTable keeps its three
// statements for its lifetime, binding fresh values before it steps one. Insert learns its outcome
// from the step result, Update and Delete from the number of rows changed. ObjectCursor instead
// takes a statement from the database and gives it back when it ends, so the database must outlive
// both classes.
constexpr char kSource[] = "platform/storrow/object_table";

Common::Error KeyError(unsigned code, unsigned message, const Common::Guid& key,
                       Common::LineTag tag) {
  return MakeStoreError(code, message, {Common::Utf8ToUtf16(Common::GuidToString(key))}, tag);
}

}  // namespace

// Shifting gives the same bytes on any host: a data1 of 0x00112233 becomes 33 22 11 00. Stored
// keys are matched by these bytes, so another order would no longer find existing rows.
std::vector<uint8_t> KeyBytes(const Common::Guid& key) {
  std::vector<uint8_t> bytes;
  bytes.reserve(16);
  for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(key.data1 >> (8 * i)));
  for (int i = 0; i < 2; ++i) bytes.push_back(static_cast<uint8_t>(key.data2 >> (8 * i)));
  for (int i = 0; i < 2; ++i) bytes.push_back(static_cast<uint8_t>(key.data3 >> (8 * i)));
  bytes.insert(bytes.end(), key.data4, key.data4 + 8);
  return bytes;
}

ObjectTable::ObjectTable(StoreDatabase& db)
    : db_(db),
      insert_(db, Sql::kInsertObject, Common::MakeLineTag(kSource, "Insert", __LINE__)),
      update_(db, Sql::kUpdateObject, Common::MakeLineTag(kSource, "Update", __LINE__)),
      delete_(db, Sql::kDeleteObject, Common::MakeLineTag(kSource, "Delete", __LINE__)) {}

// Insert and update share this, so both SQL texts must number key, type and data as 1, 2 and 3.
// The reset comes first because SQLite refuses to bind a statement that was stepped and not reset.
void ObjectTable::Bind(Statement& statement, const ObjectRow& row) {
  statement.Reset();
  std::vector<uint8_t> key = KeyBytes(row.key);
  statement.BindBlob(1, key.data(), key.size());
  if (row.type) {
    statement.BindText(2, *row.type);
  } else {
    statement.BindNull(2);
  }
  statement.BindBlob(3, row.data.data(), row.data.size());
}

void ObjectTable::Insert(const ObjectRow& row) {
  Bind(insert_, row);
  int result = insert_.StepResult();
  if (result == SQLITE_DONE) return;
  // The primary code covers all constraint failures; the extended one singles out a duplicate. It
  // describes the connection's latest call, so no other SQLite call may come in between.
  if (sqlite3_extended_errcode(db_.Handle()) == SQLITE_CONSTRAINT_UNIQUE) {
    throw KeyError(ERROR_OBJECT_EXISTS, Common::Msg::StorrowObjectExists, row.key,
                   Common::MakeLineTag(kSource, "Insert", __LINE__));
  }
  throw db_.AccessError(result, Common::MakeLineTag(kSource, "Insert", __LINE__));
}

void ObjectTable::Update(const ObjectRow& row) {
  Bind(update_, row);
  update_.Step();
  // An UPDATE that matches no row still succeeds in SQLite, so the count is what reveals a missing
  // key. Rewriting a row with identical values counts as 1 and does not throw.
  if (sqlite3_changes(db_.Handle()) == 0) {
    throw KeyError(ERROR_OBJECT_MISSING, Common::Msg::StorrowObjectMissing, row.key,
                   Common::MakeLineTag(kSource, "Update", __LINE__));
  }
}

void ObjectTable::Delete(const Common::Guid& key) {
  delete_.Reset();
  std::vector<uint8_t> bytes = KeyBytes(key);
  delete_.BindBlob(1, bytes.data(), bytes.size());
  delete_.Step();
  // Deleting the same key twice throws the second time, since no row matches then.
  if (sqlite3_changes(db_.Handle()) == 0) {
    throw KeyError(ERROR_OBJECT_MISSING, Common::Msg::StorrowObjectMissing, key,
                   Common::MakeLineTag(kSource, "Delete", __LINE__));
  }
}

// sql_ must stay declared before statement_, whose initializer reads it.
ObjectCursor::ObjectCursor(StoreDatabase& db)
    : db_(db),
      sql_(Sql::kSelectAll),
      statement_(db.TakeStatement(sql_, Common::MakeLineTag(kSource, "ObjectCursor", __LINE__))) {}

ObjectCursor::ObjectCursor(StoreDatabase& db, const std::string& type)
    : db_(db),
      sql_(Sql::kSelectByType),
      statement_(db.TakeStatement(sql_, Common::MakeLineTag(kSource, "ObjectCursor", __LINE__))) {
  // A constructor that throws never reaches the destructor, so a failed bind has to give the
  // statement back here.
  try {
    statement_->BindText(1, type);
  } catch (...) {
    db_.GiveStatement(sql_, std::move(statement_));
    throw;
  }
}

ObjectCursor::~ObjectCursor() { db_.GiveStatement(sql_, std::move(statement_)); }

bool ObjectCursor::Next() { return statement_->Step(); }

// Columns are read by position: both SELECT texts must yield the row id as 0 and the encoding as
// 1.
const uint8_t* ObjectCursor::Data() const {
  return static_cast<const uint8_t*>(statement_->ColumnBlob(1));
}

}  // namespace Storrow
