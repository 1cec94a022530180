// The IPC client library's entry points: start and end of its use, the binder and the local
// browser.
#include <atomic>

#include "core/common/catalogue.h"
#include "core/common/error.h"
#include "core/common/line_tag.h"
#include "platform/parvel/browsers.h"
#include "platform/parvel/ipc_client_api.h"
#include "platform/parvel/ipc_error.h"

namespace {

constexpr char kSource[] = "platform/parvel/parvel";

// Open Inits; a count so that nested users of the library do not end it for each other.
std::atomic<uint64_t> initCount{0};

}  // namespace

extern "C" {

void IPCClient_Init(uint64_t, Common::Error*) { initCount.fetch_add(1); }

void IPCClient_Deinit(Common::Error* error) {
  uint64_t count = initCount.load();
  while (count != 0 && !initCount.compare_exchange_weak(count, count - 1)) {
  }
  if (count != 0) return;
  if (error) {
    *error = Common::Error(Parvel::kErrorNotInitialized,
                           Common::LookupMessage(Common::Msg::IpcNotInitialized),
                           Common::MakeLineTag(kSource, "IPCClient_Deinit", __LINE__));
  }
}

// Nothing may unwind out of these entry points: a binder that cannot be made is a null binder,
// which the caller reports.
void IPCClient_CreateBinder(Binding::Binder** binder) {
  if (!binder) return;
  try {
    *binder = Parvel::MakeBinder().release();
  } catch (...) {
    *binder = nullptr;
  }
}

void IPCClient_GetLocalBrowser(Binding::ServiceBrowser** browser, Common::Error* error) {
  if (!browser) return;
  try {
    *browser = Parvel::MakeLocalBrowser().release();
  } catch (const Common::Error& failure) {
    *browser = nullptr;
    if (error) *error = failure;
  } catch (...) {
    // Making the browser only allocates.
    *browser = nullptr;
    if (error) *error = Common::Error::Adopt(Common::Error::GetOutOfMemoryRecord());
  }
}

}  // extern "C"
