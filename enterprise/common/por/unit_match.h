// Pattern matching: whether an object unit matches a pattern unit and its operator traits.
#pragma once

#include "enterprise/common/por/view.h"

namespace Por::Util {

// True when `object` has the pattern's kind, satisfies every operator trait of the pattern (its
// name a keyword such as "Is", "Like", "Greater", "Or", "Not"; its value the operand) and, for a
// composite pattern, has each of the pattern's properties, matching them one by one. A Nil
// pattern without traits matches anything; a trait-less scalar, blob, GUID, string, error or
// array pattern matches an equal value. An unknown keyword and an operand that does not fit its
// operator raise Por::ModuleError 0xfa000e. Any thread; the units must not change meanwhile.
bool MatchPattern(const View::Unit& object, const View::Unit& pattern);

}  // namespace Por::Util
