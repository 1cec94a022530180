// The in-memory property.
#include "enterprise/common/por/property_holder.h"

#include <utility>

#include "enterprise/common/por/module_error.h"

namespace Por {
namespace {
constexpr char kSource[] = "enterprise/common/por/property_holder";
}  // namespace

PropertyHolder::PropertyHolder(const NameKey& name, std::unique_ptr<Construction::Unit> value)
    : name_(name), value_(std::move(value)) {
  if (!value_) {
    Detail::RaiseModuleError(ErrorCodes::NullUnit, Common::Msg::PorNullUnit,
                             Common::MakeLineTag(kSource, "PropertyHolder", 36));
  }
}

}  // namespace Por
