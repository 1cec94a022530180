// Writing objects into a store inside one transaction.
#include "platform/storrow/store_writer.h"

#include "enterprise/common/dml/get_object_key.h"
#include "platform/storrow/object_record.h"

namespace Storrow {

StoreWriter::StoreWriter(const std::string& location)
    : StoreWriter(StoreDatabase::Open(location, OpenMode::ReadWrite)) {}

StoreWriter::StoreWriter(std::unique_ptr<StoreDatabase> db) : db_(std::move(db)) {
  transaction_ = std::make_unique<Transaction>(*db_);
  table_ = std::make_unique<ObjectTable>(*db_);
}

StoreWriter::~StoreWriter() {
  // Statements go before the rollback and the close.
  table_.reset();
  transaction_.reset();
}

void StoreWriter::Put(const Por::View::Unit& object) { table_->Insert(MakeObjectRow(object)); }

void StoreWriter::Replace(const Por::View::Unit& object) { table_->Update(MakeObjectRow(object)); }

void StoreWriter::Delete(const Por::View::Unit& object) {
  // Only the key counts: a delete may name the object by a text of its key alone.
  table_->Delete(Dml::GetKeyId(Dml::GetObjectKey(object)));
}

void StoreWriter::Commit() {
  table_.reset();  // a statement left reset keeps no lock, but finish them before COMMIT anyway
  transaction_->Commit();
}

}  // namespace Storrow
