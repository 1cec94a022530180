// The three-way order of error values, by codes, cause chains and record parameters.
#pragma once

#include <cstdint>

#include "core/common/error.h"

namespace Por::Util {

// -1, 0 or 1. Success counts as code 0; the whole cause chain is compared before the parameters
// of the first records; messages and line tags are ignored. Only reads the two errors; any thread.
int32_t CompareErrors(const Common::Error& a, const Common::Error& b);

}  // namespace Por::Util
