// The usage text of the tool.
#pragma once

namespace Tarnwick {

// Writes the usage text (five lines) in the catalogue's language to standard output and flushes it.
// Main thread.
void PrintUsage();

}  // namespace Tarnwick
