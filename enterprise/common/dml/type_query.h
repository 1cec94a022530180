// The query for every object of one type, and how a pattern or an object tells its type.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "enterprise/common/por/unit_factory.h"
#include "xidl/view_spec.h"

namespace Dml {

// A new empty composite carrying the one trait "Is" with the String `type`: as a pattern it
// selects the objects whose trait "Is" has that value. Throws what the factory throws.
std::unique_ptr<Por::Construction::Unit> MakeTypePattern(
    const std::u16string& type, const Por::Construction::UnitFactory& factory);

// The type of a pattern of exactly MakeTypePattern's shape: a composite without properties whose
// only trait is "Is" with a String value. None for every other pattern. A store that answers type
// queries from an index recognises them with this, so the two cannot drift apart. Borrows the
// pattern for the call; any thread.
std::optional<std::u16string> TypePatternName(const Por::View::Unit& pattern);

// The type under which a type pattern finds `object`: the String value of its trait "Is"; none
// without such a trait or when its value is of another kind. Sets `several` when the object
// carries more than one trait "Is". Borrows the object for the call; any thread.
std::optional<std::u16string> ObjectTypeName(const Por::View::Unit& object, bool& several);

// A query with MakeTypePattern as its pattern and no options.
ViewSpec MakeTypeQuery(const std::u16string& type, const Por::Construction::UnitFactory& factory);

}  // namespace Dml
