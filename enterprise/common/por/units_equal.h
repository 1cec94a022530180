// Equality of units: same kind, equal values down the tree, and the same traits as a set.
#pragma once

#include "enterprise/common/por/view.h"

namespace Por::Util {

// True for one object; otherwise TraitsEqual and then ValuesEqual. Any thread, while nobody
// changes the units; stops at the first difference and allocates nothing.
bool UnitsEqual(const View::Unit& a, const View::Unit& b);
// Each side's traits are included in the other's.
bool TraitsEqual(const View::Unit& a, const View::Unit& b);
// Every trait of `a` has a trait of its name on `b` whose value unit is UnitsEqual to its own
// (how often a trait occurs does not count).
bool TraitsIncluded(const View::Unit& a, const View::Unit& b);
// The values are equal; the two units' own traits are ignored, nested units are compared with
// UnitsEqual. Doubles by IEEE ==, errors by CompareErrors == 0, different kinds never.
bool ValuesEqual(const View::Unit& a, const View::Unit& b);
// Same length and pairwise equal elements.
bool ArraysEqual(const View::ArrayValue& a, const View::ArrayValue& b);
// Same property names and pairwise equal property values.
bool CompositesEqual(const View::CompositeValue& a, const View::CompositeValue& b);

}  // namespace Por::Util
