// How long the DML client's view manager calls may take, and the calls it makes while a
// subscription or a view ends.
//
//   std::unique_ptr<Binding::Request> request = MakeOpenStaticViewRequest(query, snapshot);
//   request->SetDeadline(Dml::Client::ReportDeadlineMs());
//   ...
//   Dml::Client::CallWhileEnding(*point, MakeCloseViewRequest(viewID));  // 2 s at most, traced
#pragma once

#include <cstdint>
#include <memory>

#include "enterprise/common/ipc/request.h"
#include "platform/parvel/ipc_client_api.h"

namespace Dml::Client {

// The environment variables that set the bounds below, in milliseconds.
inline constexpr char kReportDeadlineVariable[] = "TARNWICK_REPORT_DEADLINE_MS";
inline constexpr char kPullDeadlineVariable[] = "TARNWICK_PULL_DEADLINE_MS";
// Above the service's own report deadline (60 s).
inline constexpr uint32_t kDefaultReportDeadlineMs = 90000;
// The service's long poll (2 s) and a wide margin for a loaded machine.
inline constexpr uint32_t kDefaultPullDeadlineMs = 30000;
// The most a setting may give: a day.
inline constexpr uint32_t kMaxDeadlineMs = 86400000;
// A call made while something ends: an Unsubscribe, a RemoveInterest, a CloseView.
inline constexpr uint32_t kTeardownDeadlineMs = 2000;

// The bound of a call that opens a view and brings its objects (a report, the opening of a
// subscription): the setting when it is a number from 1 to kMaxDeadlineMs, else the default.
// Read at each call. Any thread.
uint32_t ReportDeadlineMs();
// The bound of a pull of updates (AcquireUpdates, ReadSubscription), likewise. A pull that passes
// it gives its connection up, as a service that went away would.
uint32_t PullDeadlineMs();

// Sends `request` (taken over; null sends nothing) on `point` with kTeardownDeadlineMs and waits
// for its end at most that long. Its failure is traced, not returned: whatever ends here ends on
// the client either way. Never throws. Blocks: not on a thread that the reply needs.
void CallWhileEnding(Binding::AccessPoint& point,
                     std::unique_ptr<Binding::Request> request) noexcept;

}  // namespace Dml::Client
