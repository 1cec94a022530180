// The DML core over one store.
#include "platform/storrow/store_core.h"

#include "platform/storrow/store_post_office.h"

namespace Storrow {

StoreCore::StoreCore(const std::string& location, const Por::Construction::UnitFactory& factory)
    : db_(StoreDatabase::Open(location, OpenMode::ReadOnly)), factory_(factory) {}

std::unique_ptr<Dml::PostOffice> StoreCore::CreatePostOffice() {
  return std::make_unique<StorePostOffice>(*db_, factory_);
}

}  // namespace Storrow
