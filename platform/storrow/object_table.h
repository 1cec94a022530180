// The rows of the objects table: writing one object's row, and reading rows one at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/common/guid.h"
#include "platform/storrow/store_database.h"

namespace Storrow {

// What the store keeps of one object.
struct ObjectRow {
  Common::Guid key{};               // the id of the object's key
  std::optional<std::string> type;  // UTF-8 value of its "Is" trait; none when not a String
  std::vector<uint8_t> data;        // its canonical byte encoding
};

// The 16 bytes of a key id as stored: the GUID's fields little-endian, then its last 8 bytes.
std::vector<uint8_t> KeyBytes(const Common::Guid& key);

// Writes rows. Borrows the database; one thread at a time.
class ObjectTable {
 public:
  explicit ObjectTable(StoreDatabase& db);

  // A new row; ERROR_OBJECT_EXISTS when the key is stored already.
  void Insert(const ObjectRow& row);
  // Replaces the type and data of the row of the key; ERROR_OBJECT_MISSING without one.
  void Update(const ObjectRow& row);
  // Removes the row of the key; ERROR_OBJECT_MISSING without one.
  void Delete(const Common::Guid& key);

 private:
  void Bind(Statement& statement, const ObjectRow& row);

  StoreDatabase& db_;
  Statement insert_;
  Statement update_;
  Statement delete_;
};

// Reads rows one by one in the order they were first stored, so memory does not grow with the
// number of rows. Borrows the database and its kept statement; one thread at a time.
class ObjectCursor {
 public:
  // Every row.
  explicit ObjectCursor(StoreDatabase& db);
  // The rows whose type is `type` (UTF-8), found through the type index.
  ObjectCursor(StoreDatabase& db, const std::string& type);
  // Gives the statement back to the database for the next cursor.
  ~ObjectCursor();
  ObjectCursor(const ObjectCursor&) = delete;
  ObjectCursor& operator=(const ObjectCursor&) = delete;

  // Moves to the next row; false after the last. Throws ERROR_STORE_ACCESS.
  bool Next();
  // The current row's id and encoding; the bytes stay valid until the next call of Next.
  int64_t RowId() const { return statement_->ColumnInt64(0); }
  const uint8_t* Data() const;
  size_t Size() const { return statement_->ColumnBytes(1); }

 private:
  StoreDatabase& db_;
  const char* const sql_;
  std::unique_ptr<Statement> statement_;
};

}  // namespace Storrow
