// The IPC client library in the system's conventions: results returned as errors, out-values
// preset, the library's objects given back, and the scope of the library's use by the process.
#pragma once

#include <cstdint>
#include <memory>

#include "core/common/error.h"
#include "core/common/noncopyable.h"
#include "platform/parvel/ipc_client_api.h"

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

// A new binder of the library (IPCClient_CreateBinder); null when the library gives none. Main
// thread.
std::unique_ptr<Binder> CreateBinder();

// The library's local service browser into `*browser` (preset to null by the caller; the caller
// deletes it). Returns the library's error. Main thread.
Common::Error GetLocalBrowser(ServiceBrowser** browser);

// Connects to the local service `service` through the local browser; the access point goes to
// `*point` (preset to null by the caller). `value` and the 16 bytes at `value16` go to the
// browser's Connect unchanged. Returns, never throws. Main thread.
Common::Error ConnectLocal(uint32_t service, uint64_t value, AccessPoint** point,
                           const uint8_t* value16);
Common::Error ConnectLocalImpl(uint32_t service, uint64_t value, AccessPoint** point,
                               const uint8_t* value16);

}  // namespace Binding
