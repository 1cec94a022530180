// The query for every object of one type.
#pragma once

#include <memory>
#include <string>

#include "enterprise/common/dml/view_spec.h"
#include "enterprise/common/por/unit_factory.h"

namespace Dml {

// A new empty composite carrying the one trait "Is" with the String `type`: as a pattern it
// selects the objects whose trait "Is" has that value. Throws what the factory throws.
std::unique_ptr<Por::Construction::Unit> MakeTypePattern(
    const std::u16string& type, const Por::Construction::UnitFactory& factory);

// A query with MakeTypePattern as its pattern and no options.
ViewSpec MakeTypeQuery(const std::u16string& type, const Por::Construction::UnitFactory& factory);

}  // namespace Dml
