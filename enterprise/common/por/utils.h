// Everyday questions and changes about a unit's traits, properties and kind, each answered through
// one small visitor so that callers need not write their own.
#pragma once

#include <memory>

#include "enterprise/common/por/unit_factory.h"

namespace Por::Util {

// All functions run on the caller's thread, keep nothing between calls and need the units to
// stay unchanged by others during the call. Units and properties handed in by unique owner are
// taken over, and destroyed when the function raises.

// True when the unit carries at least one trait.
bool HasTraits(const View::Unit& unit);
// True when the unit carries a trait of that name.
bool HasTrait(const View::Unit& unit, const NameKey& name);
// True when a trait of that name has a value equal to `value`'s (ValuesEqual: the traits of the
// two value units are not compared).
bool HasTraitWithValue(const View::Unit& unit, const NameKey& name, const View::Unit& value);
// The value unit of the one trait of that name, borrowed from `unit`. None raises 0xfa001d, a
// second one 0xfa001c.
const View::Unit& GetUniqueTraitByName(const View::Unit& unit, const NameKey& name);
// Makes the trait with `factory` and adds it to the unit's traits (an equal trait already there
// makes it vanish; a same-named one with another value stays beside it).
void AddTrait(Construction::Unit& unit, const NameKey& name,
              std::unique_ptr<Construction::Unit> value, const Construction::UnitFactory& factory);

// True when the unit is a composite with at least one property; false for every other kind.
bool HasProperties(const View::Unit& unit);
// The property of that name, borrowed, or null. A unit that is no composite raises the
// type-mismatch error (expected composite).
const View::Property* FindConstProperty(const View::Unit& unit, const NameKey& name);
const View::Property* FindConstProperty(const View::CompositeValue& composite, const NameKey& name);
Construction::Property* FindProperty(Construction::Unit& unit, const NameKey& name);
Construction::Property* FindProperty(Construction::CompositeValue& composite, const NameKey& name);
// The same as FindProperty: the changeable property of that name, or null.
Construction::Property* GetCompositeValue(Construction::Unit& unit, const NameKey& name);
// True when FindConstProperty finds the property (the same error for non-composites).
bool HasProperty(const View::Unit& unit, const NameKey& name);
// `property` when it is set; null raises 0xfa000d naming `name`.
Construction::Property* CheckPropertyValidity(Construction::Property* property,
                                              const NameKey& name);
// The property of that name; a missing one raises 0xfa000d.
Construction::Property& GetProperty(Construction::Unit& unit, const NameKey& name);
// Stores the property in the composite, replacing one of the same name.
void AddProperty(Construction::Unit& unit, std::unique_ptr<Construction::Property> property);
// Makes the property with `factory` (taking `value` over, or from a copy of `value`) and stores
// it like AddProperty.
void SetProperty(Construction::Unit& unit, const NameKey& name,
                 std::unique_ptr<Construction::Unit> value,
                 const Construction::UnitFactory& factory);
void SetProperty(Construction::Unit& unit, const NameKey& name, const View::Unit& value,
                 const Construction::UnitFactory& factory);
// Removes the property of that name, if there is one.
void DeletePropertyByName(Construction::Unit& unit, const NameKey& name);
// A copy of the composite `source`, or a new empty composite for null. A source of another kind
// raises Por::ModuleError 0xfa000a (expected composite).
std::unique_ptr<Construction::Unit> CopyOrCreateComposite(const View::Unit* source,
                                                          const Construction::UnitFactory& factory);
std::unique_ptr<Construction::Unit> CopyOrCreateComposite(
    const std::shared_ptr<const View::Unit>& source, const Construction::UnitFactory& factory);

// True when both units are of one kind.
bool SameType(const View::Unit& a, const View::Unit& b);
bool IsArray(const View::Unit& unit);
bool IsComposite(const View::Unit& unit);
// True for an array that carries a trait named "Searchable"; false for every other kind.
bool IsSearchableArray(const View::Unit& unit);

}  // namespace Por::Util
