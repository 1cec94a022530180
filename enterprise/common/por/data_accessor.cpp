// The changeable data accessor: map steps over construction units.
#include "enterprise/common/por/data_accessor.h"

#include "enterprise/common/por/map_element.h"
#include "enterprise/common/por/module_error.h"

namespace Por {
namespace {

// Walks changeable map units key by key and puts off failure to the end. A step that finds nothing
// yields an accessor holding null, further steps carry that null along, and only EnsureUnitIsValid
// or Get turns it into an error.
constexpr char kSource[] = "enterprise/common/por/data_accessor";

}  // namespace

DataAccessor DataAccessor::MapElement(const NameKey& key) const {
  return DataAccessor(FindMapElement(element_, key));
}

void DataAccessor::EnsureUnitIsValid() const {
  if (IsValid()) return;
  throw ModuleError(Detail::MakeModuleError(ErrorCodes::ArrayElementMissing,
                                            Common::Msg::PorArrayElementNotFound,
                                            Common::MakeLineTag(kSource, "EnsureUnitIsValid", 70)));
}

Construction::Unit& DataAccessor::Get() const {
  // Must come before the dereference, as the element may be null.
  EnsureUnitIsValid();
  return *element_;
}

}  // namespace Por
