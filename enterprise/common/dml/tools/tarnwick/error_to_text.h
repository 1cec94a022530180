// How the tool shows an error and ends with it.
#pragma once

#include <functional>
#include <ostream>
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

// Runs `command` and returns its exit status. A failure that leaves it is written to `out` and
// ends with its status: a Common::Error as it is, running out of memory as the shared
// out-of-memory error, any other standard exception (a thread that cannot start) as
// ERROR_UNEXPECTED with the exception's text. Caller's thread.
int RunGuarded(const std::function<int()>& command, std::ostream& out);

}  // namespace Tarnwick
