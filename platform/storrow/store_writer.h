// Changes to a store, object by object, made all together or not at all.
#pragma once

#include <memory>
#include <string>

#include "enterprise/common/por/view.h"
#include "platform/storrow/object_table.h"
#include "platform/storrow/store_database.h"

namespace Storrow {

// Owns a read-write connection and one open transaction; nothing is visible to readers until
// Commit, and a writer destroyed without Commit leaves the store as it was. The operations raise
// what MakeObjectRow and ObjectTable raise. One thread.
class StoreWriter {
 public:
  // Opens the existing store at `location` (errors of StoreDatabase::Open) and begins writing.
  explicit StoreWriter(const std::string& location);
  // Begins writing into a store that was just created.
  explicit StoreWriter(std::unique_ptr<StoreDatabase> db);
  ~StoreWriter();

  // Adds an object whose key is not stored yet (ERROR_OBJECT_EXISTS otherwise).
  void Put(const Por::View::Unit& object);
  // Replaces the stored object of the same key (ERROR_OBJECT_MISSING without one).
  void Replace(const Por::View::Unit& object);
  // Removes the stored object of the same key (ERROR_OBJECT_MISSING without one).
  void Delete(const Por::View::Unit& object);
  // Makes every change visible at once; the writer takes no changes after it.
  void Commit();

 private:
  std::unique_ptr<StoreDatabase> db_;
  std::unique_ptr<Transaction> transaction_;
  std::unique_ptr<ObjectTable> table_;
};

}  // namespace Storrow
