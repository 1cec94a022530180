// How the tool shows an error and ends with it.
#pragma once

#include <string>

#include "core/common/error.h"

namespace Tarnwick {

// The error's display text ("Success" without an error; otherwise its records, one block per
// record of the cause chain) as UTF-8. Any thread.
std::string ErrorToText(const Common::Error& error);

// The exit status that ends the process after `error`: the low eight bits of its code, which the
// system passes on anyway, or 1 where those bits are 0, since a failure must never end with the
// status of success.
int ExitStatus(const Common::Error& error);

}  // namespace Tarnwick
