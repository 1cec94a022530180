// The bounds of the view manager calls.
#include "enterprise/common/dml/client/call_deadlines.h"

#include <cstdlib>

#include "core/common/error.h"
#include "core/common/trace.h"
#include "enterprise/common/ipc/component_registry.h"

namespace Dml::Client {
namespace {

// The setting `variable` as a bound, or `fallback` when it is unset or no number in range.
uint32_t Setting(const char* variable, uint32_t fallback) {
  const char* text = std::getenv(variable);
  if (!text || !*text) return fallback;
  uint64_t value = 0;
  for (const char* p = text; *p; ++p) {
    if (*p < '0' || *p > '9') return fallback;
    value = value * 10 + static_cast<uint64_t>(*p - '0');
    if (value > kMaxDeadlineMs) return fallback;
  }
  return value == 0 ? fallback : static_cast<uint32_t>(value);
}

}  // namespace

uint32_t ReportDeadlineMs() { return Setting(kReportDeadlineVariable, kDefaultReportDeadlineMs); }

uint32_t PullDeadlineMs() { return Setting(kPullDeadlineVariable, kDefaultPullDeadlineMs); }

void CallWhileEnding(Binding::AccessPoint& point,
                     std::unique_ptr<Binding::Request> request) noexcept {
  if (!request) return;  // the maker has traced why
  try {
    request->SetDeadline(kTeardownDeadlineMs);
    const Common::Error result = Binding::ExecuteRequest(point, request);
    if (result.GetCode() != 0) Common::Trace(Common::TraceWarning, result);
  } catch (const Common::Error& error) {
    Common::Trace(Common::TraceWarning, error);
  } catch (...) {
    // Out of memory while ending: the service drops what is left with the connection.
  }
}

}  // namespace Dml::Client
