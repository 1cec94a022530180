// The DML core over one store: what DML_Create makes and DML_Delete releases.
#pragma once

#include <memory>
#include <string>

#include "enterprise/common/dml/dml_core.h"
#include "enterprise/common/por/unit_factory.h"
#include "platform/storrow/store_database.h"

namespace Storrow {

// Owns the store's read-only connection; borrows the factory, which outlives it. Its post
// offices borrow the connection and must be destroyed before it. Main thread.
class StoreCore : public Dml::CoreDispatcher {
 public:
  // Opens the store at `location` (a path or an SQLite "file:" URI). Throws the errors of
  // StoreDatabase::Open; creates nothing.
  StoreCore(const std::string& location, const Por::Construction::UnitFactory& factory);

  // A new post office whose reports run on a worker thread of its own.
  std::unique_ptr<Dml::PostOffice> CreatePostOffice() override;

 private:
  std::unique_ptr<StoreDatabase> db_;
  const Por::Construction::UnitFactory& factory_;
};

}  // namespace Storrow
