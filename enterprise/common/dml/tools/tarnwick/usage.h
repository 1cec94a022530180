// The usage text of the tool.
#pragma once

namespace Tarnwick {

// Writes the five lines of the usage text to standard output, flushing each. Main thread.
void PrintUsage();

}  // namespace Tarnwick
