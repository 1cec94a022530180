// Recognising the query for every object of one type, which the store answers from its type
// index instead of a scan.
#pragma once

#include <optional>
#include <string>

#include "enterprise/common/por/view.h"

namespace Storrow {

// The type name of a pure type query: a composite pattern without properties whose only trait is
// "Is" with a String value. None for every other pattern. Borrows the pattern for the call.
std::optional<std::u16string> TypeQueryName(const Por::View::Unit& pattern);

// The String value of the object's one trait "Is"; none without such a trait or when its value
// is of another kind. Sets `several` when the object carries more than one trait "Is".
std::optional<std::u16string> ObjectTypeName(const Por::View::Unit& object, bool& several);

}  // namespace Storrow
