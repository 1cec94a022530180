// Key-by-key reading of read-only map units that raises only when the final unit is asked for.
#pragma once

#include <memory>

#include "enterprise/common/por/name_key.h"
#include "enterprise/common/por/view.h"

namespace Por {

// Designates a unit (valid) or remembers the first key that was missing (invalid). Borrows the
// units it designates; an owner, when given, keeps the tree alive and is shown in the error
// text. A plain value for one thread at a time.
class ConstDataAccessor {
 public:
  // A valid accessor of the unit itself, without owner; the unit must outlive it.
  explicit ConstDataAccessor(const View::Unit& unit);
  // A valid accessor of the unit, which it keeps alive; a null unit gives an invalid accessor.
  explicit ConstDataAccessor(std::shared_ptr<const View::Unit> unit);

  ConstDataAccessor(const ConstDataAccessor&) = default;
  ConstDataAccessor(ConstDataAccessor&&) noexcept = default;
  ConstDataAccessor& operator=(const ConstDataAccessor&) = default;
  ConstDataAccessor& operator=(ConstDataAccessor&&) noexcept = default;

  bool IsValid() const { return element_ != nullptr; }
  // The accessor of the value stored under `key` (FindMapElement); an invalid one when there is
  // none, or when this one is invalid already (the first missing key travels along). Never raises
  // for a missing key.
  ConstDataAccessor MapElement(const NameKey& key) const;
  // Raises Por::ModuleError 0xfa0020 naming the missing key when invalid.
  void EnsureUnitIsValid() const;
  // EnsureUnitIsValid, then the unit.
  const View::Unit& Get() const;

 private:
  ConstDataAccessor(std::shared_ptr<const View::Unit> owner, const View::Unit* element,
                    const NameKey& elementName);

  std::shared_ptr<const View::Unit> owner_;
  const View::Unit* element_;
  NameKey elementName_;
};

}  // namespace Por
