// Changes to a store, object by object, made all together or not at all.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "enterprise/common/por/view.h"
#include "platform/storrow/change_log.h"
#include "platform/storrow/object_table.h"
#include "platform/storrow/store_database.h"

namespace Storrow {

// The changes of one transaction. It exists only inside StoreWriter::Write, so no change can
// reach it after the commit. The operations raise what MakeObjectRow and ObjectTable raise. One
// thread.
//
//   StoreWriter::Write(path, [&](StoreWriter& writer) {
//     writer.Put(*task);
//     writer.Delete(*note);
//   });
class StoreWriter {
 public:
  // Opens the existing store at `location` for writing (errors of StoreDatabase::Open), begins a
  // transaction (ERROR_STORE_BUSY when another writer holds the store too long), hands the writer
  // to `changes` and commits once `changes` returns. When `changes` throws, nothing is changed and
  // the exception passes on. The commit prunes the change log of subscriptions not heard from for
  // `goneAfterMs` (tests shorten it), not counting the time this transaction held the store.
  static void Write(const std::string& location, const std::function<void(StoreWriter&)>& changes,
                    int64_t goneAfterMs = kGoneAfterMs);
  // The same on a store that the caller opened for writing or just created.
  static void Write(StoreDatabase& db, const std::function<void(StoreWriter&)>& changes,
                    int64_t goneAfterMs = kGoneAfterMs);

  StoreWriter(const StoreWriter&) = delete;
  StoreWriter& operator=(const StoreWriter&) = delete;

  // Adds an object whose key is not stored yet (ERROR_OBJECT_EXISTS otherwise).
  void Put(const Por::View::Unit& object);
  // Replaces the stored object of the same key (ERROR_OBJECT_MISSING without one).
  void Replace(const Por::View::Unit& object);
  // Removes the stored object of the same key (ERROR_OBJECT_MISSING without one).
  void Delete(const Por::View::Unit& object);

 private:
  explicit StoreWriter(StoreDatabase& db) : table_(db) {}

  ObjectTable table_;
};

}  // namespace Storrow
