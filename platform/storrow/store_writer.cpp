// Writing objects into a store inside one transaction.
#include "platform/storrow/store_writer.h"

#include "enterprise/common/dml/get_object_key.h"
#include "platform/storrow/change_log.h"
#include "platform/storrow/object_record.h"

namespace Storrow {

void StoreWriter::Write(const std::string& location,
                        const std::function<void(StoreWriter&)>& changes, int64_t goneAfterMs) {
  std::unique_ptr<StoreDatabase> db = StoreDatabase::Open(location, OpenMode::ReadWrite);
  Write(*db, changes, goneAfterMs);
}

void StoreWriter::Write(StoreDatabase& db, const std::function<void(StoreWriter&)>& changes,
                        int64_t goneAfterMs) {
  Transaction transaction(db);
  // From here on no subscription can refresh its registration until the commit.
  const int64_t lockedAt = NowMs();
  {
    // Its statements are finished before the commit or the rollback.
    StoreWriter writer(db);
    changes(writer);
  }
  // The log keeps only what a live subscription has still to read.
  PruneChangeLog(db, lockedAt, goneAfterMs);
  transaction.Commit();
}

void StoreWriter::Put(const Por::View::Unit& object) { table_.Insert(MakeObjectRow(object)); }

void StoreWriter::Replace(const Por::View::Unit& object) { table_.Update(MakeObjectRow(object)); }

void StoreWriter::Delete(const Por::View::Unit& object) {
  // Only the key counts: a delete may name the object by a text of its key alone.
  table_.Delete(Dml::GetKeyId(Dml::GetObjectKey(object)));
}

}  // namespace Storrow
