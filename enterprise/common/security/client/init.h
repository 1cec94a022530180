// The security library in the system's conventions: its initialization returned as an error.
#pragma once

#include "core/common/error.h"
#include "core/common/line_tag.h"

namespace Security {

// The failure of a security call that left no error of its own.
inline constexpr unsigned kErrorInvalidResult = 0x2740004;

// Prepares security for connections (Security_Initialize with the caller's tag). Returns success
// or the library's failure. Main thread, before connections are made.
Common::Error Initialize(Common::LineTag caller);

// The security library's last failure as an error; 0x2740004 at `tag` when the library has none
// or hands out a block that does not read back as an error chain. Main thread.
Common::Error MakeLastError(Common::LineTag tag);

}  // namespace Security
