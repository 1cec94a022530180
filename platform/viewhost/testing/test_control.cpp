// Test support: the delays, failures and counts of the test build of the service.
#include "platform/viewhost/testing/test_control.h"

#include <chrono>

#include "core/common/catalogue.h"
#include "core/common/line_tag.h"
#include "platform/viewhost/call_watch.h"
#include "platform/viewhost/service_calls.h"

namespace ViewhostTesting {

// The count comes before the wait and the failure, so delayed, cancelled and failed calls are
// counted too.
std::optional<Parvel::Server::CallResult> TestControl::BeforeCall(
    const Parvel::Server::CallContext& call) {
  Count(call.method);
  if (const uint32_t delay = DelayMs()) {
    Viewhost::Wakeup wakeup;
    // The result is not looked at: a call cancelled during the wait still goes on to the failure
    // check.
    wakeup.WaitUntil(std::chrono::steady_clock::now() + std::chrono::milliseconds(delay),
                     call.cancel, [&] { return call.cancel.stop_requested(); });
  }
  // Looked up after the wait, so a code set or cleared during the delay applies to the call
  // already waiting.
  if (const unsigned code = Failure(call.method)) {
    return Viewhost::CallFailure(
        code, Common::Msg::ViewhostInjectedFailure,
        Common::MakeLineTag("platform/viewhost/testing/test_control", "BeforeCall", __LINE__),
        {Viewhost::MethodName(call.method)});
  }
  return std::nullopt;
}

void TestControl::SetFailure(uint32_t method, unsigned code) {
  Common::PlainLock lock(mutex_);
  if (code == 0) {
    // Only nonzero codes are stored, as Failure reports a missing entry as 0.
    failures_.erase(method);
  } else {
    failures_[method] = code;
  }
}

unsigned TestControl::Failure(uint32_t method) {
  Common::PlainLock lock(mutex_);
  const auto found = failures_.find(method);
  return found == failures_.end() ? 0 : found->second;
}

void TestControl::Count(uint32_t method) {
  // Methods index the array directly, so a number above kMethods must be dropped; slot 0 is
  // counted but not printed by Counts.
  if (method <= Viewhost::kMethods) counts_[method].fetch_add(1);
}

// Each counter is loaded separately, so calls arriving meanwhile may show in some figures only.
std::string TestControl::Counts() {
  std::string out;
  for (uint32_t method = 1; method <= Viewhost::kMethods; ++method) {
    if (!out.empty()) out += ' ';
    out += "m" + std::to_string(method) + "=" + std::to_string(counts_[method].load());
  }
  return out;
}

}  // namespace ViewhostTesting
