// The three-way order of units: by value first (kinds by their index, then the kind's own order),
// by traits when the values compare equal. Results are exactly -1, 0 or 1.
#pragma once

#include <cstdint>

#include "enterprise/common/por/view.h"

namespace Por::Util {

// 0 for one object, otherwise CompareValueAndTraits. Any thread, while nobody changes the units.
int32_t Compare(const View::Unit& a, const View::Unit& b);
// False for one object, otherwise CompareValueAndTraits == -1.
bool Less(const View::Unit& a, const View::Unit& b);
// CompareValues, and CompareTraits when the values compare 0.
int32_t CompareValueAndTraits(const View::Unit& a, const View::Unit& b);
// The values alone. A NaN double compares 1 against anything, itself in another unit included.
int32_t CompareValues(const View::Unit& a, const View::Unit& b);
// Traits that both carry with equal values do not count; the smallest unmatched names, then
// those traits' values decide; a unit with unmatched traits orders after one without.
int32_t CompareTraits(const View::Unit& a, const View::Unit& b);
// Length first, then the first differing element.
int32_t CompareArrays(const View::ArrayValue& a, const View::ArrayValue& b);
// The first name only one side has decides (by strcmp, a side without one counting as the empty
// name); with the same names, the first differing property value.
int32_t CompareComposites(const View::CompositeValue& a, const View::CompositeValue& b);

}  // namespace Por::Util
