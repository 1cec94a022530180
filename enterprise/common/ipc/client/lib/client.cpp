// The IPC client library in the system's conventions.
#include "enterprise/common/ipc/client/lib/client.h"

#include "platform/parvel/ipc_client_api.h"

namespace Binding {

Common::Error InitIPCClient() {
  Common::Error error;
  IPCClient_Init(0, &error);
  return error;
}

Common::Error DeinitIPCClient() {
  Common::Error error;
  IPCClient_Deinit(&error);
  return error;
}

ScopedIPCClient::~ScopedIPCClient() {
  // A failed end of the library cannot be reported from here; the owner is going away.
  DeinitIPCClient();
}

}  // namespace Binding
