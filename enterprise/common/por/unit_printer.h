// The indented text of a unit tree, as the object listing and error texts show units.
#pragma once

#include <ostream>
#include <string>

#include "enterprise/common/por/view.h"

namespace Por::Util {

// Nodes nested deeper than this many steps below the starting indent (and the causes of an
// Error past that depth) are indented no further, so the text of a unit stays within a small
// multiple of its encoded size however deep it nests.
inline constexpr size_t kMaxIndentSteps = 16;

// Writes `unit` as the node "Root" starting at `indent`: one line per node (name, kind, value),
// the node's traits one step deeper (each on one line of its own), then its elements or
// properties one step deeper. With `lineBreaks` every line ends with '\n' and a flush; without,
// nothing ends a line. Only reads the tree; errors of the unit interfaces pass through after the
// text printed so far has been written, and the stream's state is left to the stream. Caller's
// thread; nobody may change the tree or write to the stream meanwhile.
void PrintUnit(const View::Unit& unit, const std::string& indent, std::ostream& out,
               bool lineBreaks);

// The same text appended to `out`, without any flush; on an error of the unit interfaces `out`
// holds the text printed so far.
void PrintUnit(const View::Unit& unit, const std::string& indent, std::string& out,
               bool lineBreaks);

}  // namespace Por::Util
