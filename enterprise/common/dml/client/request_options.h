// The operations that complete the options of a query before it leaves for a service: a default
// result limit and the caller's entry point.
//
//   std::unique_ptr<Por::Construction::Unit> options = Por::Util::CopyOrCreateComposite(...);
//   if (!Dml::HasLimitOptions(*options)) Dml::SetLimitOptions(*options, 2000, factory);
//   Dml::SetEntryPoint(*options, entry, factory);
#pragma once

#include <cstdint>

#include "enterprise/common/dml/entry_point.h"
#include "enterprise/common/por/name_key.h"
#include "enterprise/common/por/unit_factory.h"

namespace Dml {

// All of them run on the caller's thread on a unit no other thread touches. A unit that is no
// composite raises the unit library's type mismatch (0xfa000a).

// True when the composite holds a property "LimitOptions", of any kind.
bool HasLimitOptions(const Por::View::Unit& options);
// Sets the DWord property "LimitOptions" to `limit`, creating it when absent; a property of
// another kind raises the type mismatch.
void SetLimitOptions(Por::Construction::Unit& options, uint32_t limit,
                     const Por::Construction::UnitFactory& factory);
// Stores the composite {"ID" QWord, "File" String, "Line" DWord} of `entry` as the property
// "EntryPoint", replacing one of that name.
void SetEntryPoint(Por::Construction::Unit& options, const Core::EntryPoint& entry,
                   const Por::Construction::UnitFactory& factory);
// The changeable value of property `name`, created as DWord 0 when the composite has none.
Por::Construction::Unit& GetOrCreateDWordProperty(Por::Construction::Unit& options,
                                                  const Por::NameKey& name,
                                                  const Por::Construction::UnitFactory& factory);

}  // namespace Dml
