// The in-memory trait.
#include "enterprise/common/por/trait_holder.h"

#include <utility>

#include "enterprise/common/por/module_error.h"

namespace Por {
namespace {
// Takes the value over before checking it and raises an error from the constructor if it is null,
// so a finished trait can dereference its value without a check.
constexpr char kSource[] = "enterprise/common/por/trait_holder";

[[noreturn]] void RaiseNullValue() {
  Detail::RaiseModuleError(ErrorCodes::NullUnit, Common::Msg::PorNullUnit,
                           Common::MakeLineTag(kSource, "TraitHolder", 37));
}
}  // namespace

TraitHolder::TraitHolder(const NameKey& name, std::unique_ptr<Construction::Unit> value)
    : name_(name), value_(std::move(value)) {
  // The parameter has been moved from, so the member is tested.
  if (!value_) RaiseNullValue();
}

TraitHolder::TraitHolder(NameKey&& name, std::unique_ptr<Construction::Unit> value)
    : name_(std::move(name)), value_(std::move(value)) {
  if (!value_) RaiseNullValue();
}

}  // namespace Por
