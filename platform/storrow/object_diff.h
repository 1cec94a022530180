// The difference between two versions of one object, as a subscription hands it out with an
// updated object. Its form is described in object_diff.md beside this file.
#pragma once

#include <memory>

#include "enterprise/common/por/unit_factory.h"
#include "enterprise/common/por/view.h"

namespace Storrow {

// A new unit made with `factory` that says how `after` differs from `before`: for two
// composites with the same root traits, a composite of the properties that were added or
// changed (with their new values) and of those removed (a Nil carrying the trait "Removed");
// otherwise a copy of `after` in full. Errors of the unit library pass through. Any thread.
std::unique_ptr<Por::Construction::Unit> MakeObjectDiff(
    const Por::View::Unit& before, const Por::View::Unit& after,
    const Por::Construction::UnitFactory& factory);

}  // namespace Storrow
