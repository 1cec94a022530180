// The in-memory property.
#include "enterprise/common/por/property_holder.h"

#include <utility>

#include "enterprise/common/por/module_error.h"

namespace Por {
namespace {
// Both constructors take ownership of the value first and only then refuse a null one, so a holder
// that finishes construction has a unit that Value() can dereference.
constexpr char kSource[] = "enterprise/common/por/property_holder";

[[noreturn]] void RaiseNullValue() {
  Detail::RaiseModuleError(ErrorCodes::NullUnit, Common::Msg::PorNullUnit,
                           Common::MakeLineTag(kSource, "PropertyHolder", 36));
}
}  // namespace

PropertyHolder::PropertyHolder(const NameKey& name, std::unique_ptr<Construction::Unit> value)
    : name_(name), value_(std::move(value)) {
  // Tests the member, since the parameter is already empty after the move.
  if (!value_) RaiseNullValue();
}

PropertyHolder::PropertyHolder(NameKey&& name, std::unique_ptr<Construction::Unit> value)
    : name_(std::move(name)), value_(std::move(value)) {
  if (!value_) RaiseNullValue();
}

}  // namespace Por
