// The indented text of a unit tree, as the object listing and error texts show units.
#pragma once

#include <ostream>
#include <string>

#include "enterprise/common/por/view.h"

namespace Por::Util {

// Writes `unit` as the node "Root" starting at `indent`: one line per node (name, kind, value),
// the node's traits one step deeper (each on one line of its own), then its elements or
// properties one step deeper. With `lineBreaks` every line ends with '\n' and a flush; without,
// nothing ends a line. Only reads the tree; errors of the unit interfaces pass through and the
// stream's state is left to the stream. Caller's thread; nobody may change the tree or write to
// the stream meanwhile.
void PrintUnit(const View::Unit& unit, const std::string& indent, std::ostream& out,
               bool lineBreaks);

}  // namespace Por::Util
