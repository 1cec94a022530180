// A breadth-first walk of a unit tree by depth, through values only (traits are not entered).
#pragma once

#include "enterprise/common/por/view.h"

namespace Por {

// Hands the processor the root, then every unit one level below (property values and array
// elements), then the next level, and so on; within a level in depth-first tree order. Ends when
// the processor returns true or no unit lies deeper. Each level is reached by a new descent from
// the root. Errors of the processor pass through. Caller's thread; the tree must not change.
void LayeredUnitWalk(const View::Unit& unit, ItemProcessor<const View::Unit>& processor);

}  // namespace Por
