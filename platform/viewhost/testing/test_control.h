// Test support: what the test build of the service changes on request while it runs (delays and
// failures of calls) and what it tells (the calls received per method), as the hook the service
// calls before each call.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "core/common/plain_mutex.h"
#include "platform/parvel/server/service_server.h"
#include "platform/viewhost/view_service.h"

namespace ViewhostTesting {

// Thread-safe.
class TestControl : public Viewhost::CallHook {
 public:
  // Counts the call, waits the delay (which the call's cancel cuts short) and fails it with the
  // code set for its method.
  std::optional<Parvel::Server::CallResult> BeforeCall(
      const Parvel::Server::CallContext& call) override;

  // Calls of `method` fail with `code` from now on (0 lets them succeed again).
  void SetFailure(uint32_t method, unsigned code) EXCLUDES(mutex_);
  unsigned Failure(uint32_t method) EXCLUDES(mutex_);
  void SetDelayMs(uint32_t ms) { delayMs_.store(ms); }
  uint32_t DelayMs() const { return delayMs_.load(); }
  void Count(uint32_t method);
  // "m1=<n> m2=<n> ... m9=<n>": the calls received per method.
  std::string Counts();

 private:
  Common::PlainMutex mutex_;
  std::map<uint32_t, unsigned> failures_ GUARDED_BY(mutex_);
  std::atomic<uint32_t> delayMs_{0};
  std::array<std::atomic<uint64_t>, Viewhost::kMethods + 1> counts_{};
};

}  // namespace ViewhostTesting
