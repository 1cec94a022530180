// The tool's own error codes. Each one is also the exit status of the process that raised it.
#pragma once

namespace Tarnwick {

// Codes of the errors the tool raises itself: 1 and 2 while the command line is taken apart,
// 3 and 4 while connecting, 5 to 7 in the report and listen flows, 8 when standard output cannot
// be written and 9 for a failure that none of these foresaw (a thread that cannot start).
enum ExitCode : unsigned {
  ERROR_NOT_ENOUGH_ARGUMENTS = 1,
  ERROR_UNKNOWN_SERVICE = 2,
  ERROR_CONNECTION = 3,
  ERROR_REMOTE_POST_OFFICE = 4,
  ERROR_REPORT = 5,
  ERROR_SUBSCRIBE_WITHOUT_REPORT = 6,
  ERROR_SUBSCRIPTION_END = 7,
  ERROR_OUTPUT = 8,
  ERROR_UNEXPECTED = 9,
};

}  // namespace Tarnwick
