// Deep copies of readable units into new units of a chosen factory.
#pragma once

#include <memory>

#include "enterprise/common/por/unit_factory.h"

namespace Por::Util {

// A new unit with the source's value and traits, recursively, every part made with `factory`.
// The source is only read (a decorated view is copied as it shows itself) and nothing of it is
// shared. Errors of the factory, the source or a container pass through; nothing partial is left.
// Null when the source's Accept visits no kind (a nested unit like that raises 0xfa000b).
// Any thread, while nobody changes the source.
std::unique_ptr<Construction::Unit> CopyUnit(const View::Unit& source,
                                             const Construction::UnitFactory& factory);

}  // namespace Por::Util
