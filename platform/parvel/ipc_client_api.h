// libparvel.so: the IPC client library's entry points that the system calls.
#pragma once

#include <cstdint>

namespace Common {
class Error;
}

extern "C" {

// Starts the library for the calling process; `reserved` is 0. Calls are counted: each Init needs
// its own Deinit. `error` (borrowed) is preset to success by the caller and receives a failure.
// Main thread, before any other call of the library.
void IPCClient_Init(uint64_t reserved, Common::Error* error);

// Ends one Init. Without an Init still open it stores the library's "not initialized" error in
// `error` and changes nothing. Main thread, after every other call of the library has ended.
void IPCClient_Deinit(Common::Error* error);

}  // extern "C"
