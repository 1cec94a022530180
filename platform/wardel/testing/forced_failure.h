// The test build of libwardel.so (lib/testing/libwardel.so, built with the tests only): the
// failures of Security_Initialize that a test asks for. The library that ships has none of them.
//
//   // The test's process, or the tool it starts, loads the test build first:
//   env["LD_LIBRARY_PATH"] = binaryDir + "/lib/testing";
//   env[Wardel::kForceFailureVariable] = "error";
#pragma once

#include <cstdint>

namespace Wardel {

// "error" makes initialization fail with an error, "noblock" fail without one and "badblock"
// fail with a block that is no error blob.
inline constexpr char kForceFailureVariable[] = "TARNWICK_SECURITY_FAIL";

// The failure that the setting asked for.
inline constexpr uint32_t kErrorForced = 0x2740003;

}  // namespace Wardel
