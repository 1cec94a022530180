// The IPC client library in the system's conventions.
#include "enterprise/common/ipc/client/lib/client.h"

#include "core/common/catalogue.h"
#include "core/common/line_tag.h"
#include "platform/parvel/ipc_client_api.h"
#include "platform/parvel/ipc_error.h"

namespace Binding {
namespace {

constexpr char kSource[] = "enterprise/common/ipc/client/lib/client";

// True when some record of the chain has a code other than 0.
bool HasFailure(const Common::Error& error) {
  for (const Common::ErrorRecord* record = error.GetRecord(); record; record = record->cause) {
    if (record->code != 0) return true;
  }
  return false;
}

}  // namespace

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

std::unique_ptr<Binder> CreateBinder() {
  Binder* binder = nullptr;
  IPCClient_CreateBinder(&binder);
  return std::unique_ptr<Binder>(binder);
}

Common::Error GetLocalBrowser(ServiceBrowser** browser) {
  Common::Error error = Common::NoError;
  IPCClient_GetLocalBrowser(browser, &error);
  return error;
}

Common::Error ConnectLocal(uint32_t service, uint64_t value, AccessPoint** point,
                           const uint8_t* value16) {
  return ConnectLocalImpl(service, value, point, value16);
}

Common::Error ConnectLocalImpl(uint32_t service, uint64_t value, AccessPoint** point,
                               const uint8_t* value16) {
  ServiceBrowser* browser = nullptr;
  const Common::Error obtained = GetLocalBrowser(&browser);
  std::unique_ptr<ServiceBrowser> owned(browser);
  // A "success" without a browser is a failure too, not a crash.
  if (HasFailure(obtained) || !owned) {
    Common::Error error(Parvel::kErrorLocalBrowser,
                        Common::LookupMessage(Common::Msg::IpcLocalBrowserFailed),
                        Common::MakeLineTag(kSource, "ConnectLocalImpl", 38));
    if (HasFailure(obtained)) error.SetCause(obtained);
    return error;
  }
  return owned->Connect(service, value, point, value16);
}

}  // namespace Binding
