// Lookups in map units: a composite keyed by property names, or an array of {first, second}
// composites keyed by the String "first".
#pragma once

#include "enterprise/common/por/construction.h"

namespace Por {

// The value unit stored under `key` (borrowed from the map), or null. A composite gives its
// property of that name; an array gives the "second" of its first composite element whose
// "first" reads as the key's text ("first" of another kind reads as the empty text), null when
// that element has no "second"; other kinds and a null unit give null. Caller's thread.
const View::Unit* FindMapElement(const View::Unit* unit, const NameKey& key);
Construction::Unit* FindMapElement(Construction::Unit* unit, const NameKey& key);

}  // namespace Por
