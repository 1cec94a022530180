// The DML core over one store: what DML_Create makes and DML_Delete releases.
#pragma once

#include <memory>
#include <string>

#include "enterprise/common/dml/dml_core.h"
#include "enterprise/common/por/unit_factory.h"
#include "platform/storrow/store_database.h"

namespace Storrow {

// Borrows the factory, which outlives it and its post offices. Every post office owns a
// read-only connection of its own, used by its worker thread alone, so no connection is ever
// shared between threads. Main thread.
class StoreCore : public Dml::CoreDispatcher {
 public:
  // Opens the store at `location` (a path or an SQLite "file:" URI) and checks it. Throws the
  // errors of StoreDatabase::Open; creates nothing.
  StoreCore(const std::string& location, const Por::Construction::UnitFactory& factory);

  // A new post office whose reports run on a worker thread of its own, over its own connection
  // (the errors of StoreDatabase::Open when the store went away since the core was made).
  std::unique_ptr<Dml::PostOffice> CreatePostOffice() override;

 private:
  std::string location_;
  std::unique_ptr<StoreDatabase> checked_;  // the connection of the check, for the first office
  const Por::Construction::UnitFactory& factory_;
};

}  // namespace Storrow
