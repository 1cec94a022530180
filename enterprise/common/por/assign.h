// Assignment of one unit's value into another existing unit of the same shape, in place.
#pragma once

#include "enterprise/common/por/unit_factory.h"

namespace Por::Util {

// Writes the source's value into the target, keeping the target's identity, its traits and the
// properties the source does not name; a target array is emptied and refilled with copies of the
// source's elements (made with `factory`). Every trait of the source must be on the target with an
// equal value (0xfa0012), kinds must agree at every paired level (0xfa0011) and every property of
// a source composite must exist in the target (0xfa0010); these are checked before anything is
// written, so a rejected assignment leaves the target untouched. A source that shares a part with
// the target (is the target, lies inside it, or is a view of a part of it) is copied first and
// the copy assigned. Errors of the units, of copying and of the factory pass through; when one
// strikes while writing, what was written stays.
// Caller's thread; nobody else may touch either unit meanwhile.
void Assign(Modification::Unit& target, const View::Unit& source,
            const Construction::UnitFactory& factory);

}  // namespace Por::Util
