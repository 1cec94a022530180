// The DML core over one store.
#include "platform/storrow/store_core.h"

#include "platform/storrow/store_post_office.h"

namespace Storrow {

StoreCore::StoreCore(const std::string& location, const Por::Construction::UnitFactory& factory)
    : location_(location),
      checked_(StoreDatabase::Open(location, OpenMode::ReadOnly)),
      factory_(factory) {}

std::unique_ptr<Dml::PostOffice> StoreCore::CreatePostOffice() {
  // The first call takes the connection the constructor opened and checked. The move leaves
  // checked_ null, so every later call opens and checks a connection of its own, and may throw
  // there.
  std::unique_ptr<StoreDatabase> db =
      checked_ ? std::move(checked_) : StoreDatabase::Open(location_, OpenMode::ReadOnly);
  return std::make_unique<StorePostOffice>(std::move(db), factory_);
}

}  // namespace Storrow
