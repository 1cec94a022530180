// The read-only data accessor: map steps that remember the first missing key.
#include "enterprise/common/por/const_data_accessor.h"

#include <sstream>

#include "core/common/catalogue.h"
#include "core/common/utf.h"
#include "enterprise/common/por/map_element.h"
#include "enterprise/common/por/module_error.h"
#include "enterprise/common/por/unit_printer.h"

namespace Por {
namespace {

// Walks down a tree of map units one key at a time without raising for a missing key, and puts the
// error off until the unit itself is wanted. Each MapElement call returns a new accessor that
// shares the owner; a null element_ marks the failed state, in which elementName_ holds the key to
// report. EnsureUnitIsValid turns that state into a ModuleError, and Get passes through it before
// it dereferences.
constexpr char kSource[] = "enterprise/common/por/const_data_accessor";

}  // namespace

ConstDataAccessor::ConstDataAccessor(const View::Unit& unit) : element_(&unit) {}

// owner_ is declared before element_ in the class, so it is already filled when element_ takes its
// pointer from it.
ConstDataAccessor::ConstDataAccessor(std::shared_ptr<const View::Unit> unit)
    : owner_(std::move(unit)), element_(owner_.get()) {}

ConstDataAccessor::ConstDataAccessor(std::shared_ptr<const View::Unit> owner,
                                     const View::Unit* element, const NameKey& elementName)
    : owner_(std::move(owner)), element_(element), elementName_(elementName) {}

ConstDataAccessor ConstDataAccessor::MapElement(const NameKey& key) const {
  // A failed accessor passes on its own name: with keys a, b, c and b missing, the error names b,
  // not c.
  if (!IsValid()) return ConstDataAccessor(owner_, nullptr, elementName_);
  if (const View::Unit* found = FindMapElement(element_, key)) {
    return ConstDataAccessor(owner_, found, NameKey());
  }
  return ConstDataAccessor(owner_, nullptr, key);
}

void ConstDataAccessor::EnsureUnitIsValid() const {
  if (IsValid()) return;
  std::u16string name = Common::Utf8ToUtf16(elementName_.Text());
  const char16_t* message = Common::LookupMessage(Common::Msg::PorElementNotFound);
  // element_ is null by now, so only the owner's tree could be printed; without an owner the
  // message gets the name alone.
  if (!owner_) {
    throw ModuleError(Common::Error(ErrorCodes::ElementMissing,
                                    Common::FormatMessage(message, {name}),
                                    Common::MakeLineTag(kSource, "EnsureUnitIsValid", 125)));
  }
  std::ostringstream printed;
  Util::PrintUnit(*owner_, "", printed, true);
  std::u16string unitText =
      Common::FormatMessage(Common::LookupMessage(Common::Msg::PorAccessorUnitText),
                            {Common::Utf8ToUtf16(printed.str())});
  throw ModuleError(Common::Error(ErrorCodes::ElementMissing,
                                  Common::FormatMessage(message, {name, unitText}),
                                  Common::MakeLineTag(kSource, "EnsureUnitIsValid", 122)));
}

const View::Unit& ConstDataAccessor::Get() const {
  EnsureUnitIsValid();
  return *element_;
}

}  // namespace Por
