// The IPC client library in the system's conventions: results returned as errors, and the scope
// of the library's use by the process.
#pragma once

#include "core/common/error.h"
#include "core/common/noncopyable.h"

namespace Binding {

// Starts the IPC client library (IPCClient_Init with 0). Returns its failure, or success. Main
// thread.
Common::Error InitIPCClient();

// Ends the IPC client library (IPCClient_Deinit). Returns its failure, or success. Main thread.
Common::Error DeinitIPCClient();

// The library's use by the process. Its owner calls InitIPCClient right after creating it; the
// destructor calls DeinitIPCClient and drops that error, since nothing can be done about it at
// the end of the process. Main thread.
class ScopedIPCClient : private Common::NonCopyable {
 public:
  ScopedIPCClient() = default;
  virtual ~ScopedIPCClient();
};

}  // namespace Binding
