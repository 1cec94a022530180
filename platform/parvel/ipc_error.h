// The error codes of the IPC client library (family 0xAD00xx).
#pragma once

#include <cstdint>

namespace Parvel {

// Deinit without an Init still open.
inline constexpr uint32_t kErrorNotInitialized = 0xAD00F1;

}  // namespace Parvel
