// Reading an object's type name, which the store keeps in its type index.
#pragma once

#include <optional>
#include <string>

#include "enterprise/common/por/view.h"

namespace Storrow {

// The String value of the object's one trait "Is"; none without such a trait or when its value
// is of another kind. Sets `several` when the object carries more than one trait "Is".
std::optional<std::u16string> ObjectTypeName(const Por::View::Unit& object, bool& several);

}  // namespace Storrow
