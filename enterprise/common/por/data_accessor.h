// Key-by-key reaching into changeable map units that raises only when the final unit is asked for.
#pragma once

#include "enterprise/common/por/construction.h"

namespace Por {

// Designates a unit (valid) or nothing (invalid). Borrows the unit; a plain value for one thread
// at a time.
class DataAccessor {
 public:
  // Valid for a unit, invalid for null.
  explicit DataAccessor(Construction::Unit* unit) : element_(unit) {}

  bool IsValid() const { return element_ != nullptr; }
  // The accessor of the value stored under `key` (FindMapElement); invalid when there is none.
  DataAccessor MapElement(const NameKey& key) const;
  // Raises Por::ModuleError 0xfa0016 when invalid.
  void EnsureUnitIsValid() const;
  // EnsureUnitIsValid, then the unit.
  Construction::Unit& Get() const;

 private:
  Construction::Unit* element_;
};

}  // namespace Por
