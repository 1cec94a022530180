// The dynamic views of the service.
#include "platform/viewhost/dynamic_views.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/common/catalogue.h"
#include "core/common/line_tag.h"
#include "enterprise/common/async/error.h"
#include "enterprise/common/ipc/utils.h"
#include "platform/parvel/errors.h"
#include "platform/viewhost/view_jobs.h"
#include "xidl/view_management_serialization.h"

namespace Viewhost {
namespace {

constexpr char kSource[] = "platform/viewhost/dynamic_views";
using Clock = std::chrono::steady_clock;
using UnitPointer = std::shared_ptr<const Por::View::Unit>;

Parvel::Server::CallResult Failure(const char* function, unsigned code, unsigned message, int line,
                                   std::initializer_list<std::string> arguments) {
  return CallFailure(code, message, Common::MakeLineTag(kSource, function, line), arguments);
}

}  // namespace

DynamicViews::DynamicViews(const ServiceSettings& settings, Dml::PostOffice& office,
                           const Por::Construction::UnitFactory& factory, OpenViews& views)
    : settings_(settings),
      office_(office),
      factory_(factory),
      views_(views),
      updatesFrame_(MethodFrame(3,
                                [](Serialization::Serializer& out) {
                                  Binding::Detail::WriteArgument(
                                      out, "updates",
                                      std::vector<Dml::ViewManagement::ViewUpdate>{});
                                })),
      openFrameBound_(MethodFrame(1, [](Serialization::Serializer& out) {
                        Binding::Detail::WriteArgument(out, "viewID", uint32_t{UINT32_MAX});
                        Binding::Detail::WriteArgument(out, "snapshot", std::vector<UnitPointer>{});
                      }).Size()) {}

Parvel::Server::CallResult DynamicViews::Open(const Parvel::Server::CallContext& call) {
  Dml::ViewSpec spec;
  const Common::Error read = ReadRequest(
      call, [&](auto& in) { Binding::Detail::ReadArgument(in, "specification", spec); });
  if (read.GetCode() != 0) return {read, {}};

  OpenViews::Slot slot(views_, call.connectionId);
  if (!slot.Take()) {
    return Failure("OpenDynamicView", kErrorTooManyViews, Common::Msg::ViewhostTooManyViews,
                   __LINE__, {std::to_string(settings_.maxViews)});
  }
  std::shared_ptr<DynamicView> view;
  std::vector<std::string> snapshot;
  const size_t room =
      settings_.maxSnapshotBytes - std::min(settings_.maxSnapshotBytes, openFrameBound_);
  if (auto failure =
          OpenLive(office_, settings_, call, spec, "OpenDynamicView", room, view, snapshot)) {
    return *failure;
  }
  const uint32_t viewId = views_.AddView(call.connectionId, view, slot);
  if (viewId == 0) {
    return Failure("OpenDynamicView", kErrorNoViewIds, Common::Msg::ViewhostNoViewIds, __LINE__,
                   {});
  }
  Parvel::Server::CallResult reply;
  try {
    const ReplyFrame frame = MethodFrame(call.method, [&](Serialization::Serializer& out) {
      Binding::Detail::WriteArgument(out, "viewID", viewId);
      Binding::Detail::WriteArgument(out, "snapshot", std::vector<UnitPointer>{});
    });
    reply.packet = FramedPacket(frame, snapshot);
  } catch (const Common::Error& error) {
    reply.result = error;
  }
  // The client never learns the id: the view goes again.
  if (reply.result.GetCode() != 0) views_.TakeView(call.connectionId, viewId);
  return reply;
}

Parvel::Server::CallResult DynamicViews::Pull(const Parvel::Server::CallContext& call) {
  uint32_t viewId = 0;
  const Common::Error read =
      ReadRequest(call, [&](auto& in) { Binding::Detail::ReadArgument(in, "viewID", viewId); });
  if (read.GetCode() != 0) return {read, {}};
  const auto unknown = [&](int line) {
    return Failure("AcquireUpdates", kErrorUnknownView, Common::Msg::ViewhostUnknownView, line,
                   {std::to_string(viewId)});
  };
  const std::shared_ptr<DynamicView> view = views_.FindView(call.connectionId, viewId);
  if (!view) return unknown(__LINE__);
  {
    // A poll that its client canceled is still ending here; the client's next poll waits for it
    // (briefly) rather than being refused. A poll that runs on is refused at once.
    std::unique_lock<std::mutex> lock(view->readMutex);
    view->readEnded.wait_for(lock, std::chrono::seconds(1), [&] {
      return !view->reading || !view->readerCancel.stop_requested();
    });
    if (view->reading) {
      return Failure("AcquireUpdates", kErrorViewBusy, Common::Msg::ViewhostViewBusy, __LINE__,
                     {std::to_string(viewId)});
    }
    view->reading = true;
    view->readerCancel = call.cancel;
  }
  struct Release {
    DynamicView& view;
    ~Release() {
      std::lock_guard<std::mutex> lock(view.readMutex);
      view.reading = false;
      view.readerCancel = std::stop_token();
      view.readEnded.notify_all();
    }
  } release{*view};
  const auto fail = [&](const Parvel::Server::CallResult& failure) {
    // The changes after it are lost to the client, so the view cannot go on.
    views_.TakeView(call.connectionId, viewId);
    view->closed.store(true);
    return failure;
  };

  // Changes held from the last pull go first; only when none are left is the store read again.
  if (view->held.empty() && view->failure.GetCode() == 0) {
    const size_t room =
        settings_.maxSnapshotBytes - std::min(settings_.maxSnapshotBytes, updatesFrame_.Size());
    const std::shared_ptr<PendingRead> pull =
        PendingRead::Start(view, view->wakeup, factory_, room, 0);
    view->wakeup->WaitUntil(
        Clock::now() + std::chrono::milliseconds(settings_.longPollMs), call.cancel,
        [&] { return pull->Done() || call.cancel.stop_requested() || view->closed.load(); });
    // A long poll that ran out is canceled by us: the reply holds what came, possibly nothing.
    const bool stopped = !pull->Done();
    if (stopped) {
      pull->Cancel();
      if (!view->wakeup->WaitUntil(Clock::now() + settings_.stopBound,
                                   [&] { return pull->Done(); })) {
        // The Read keeps the view until it completes; the client opens another.
        return fail(Failure("AcquireUpdates", kErrorReportTimeout,
                            Common::Msg::ViewhostReportTimeout, __LINE__,
                            {Seconds(settings_.stopBound)}));
      }
    }
    // The Read has completed: its items are no longer used by it.
    if (view->closed.load()) return unknown(__LINE__);
    const Common::Error result = pull->Result();
    if (result.GetCode() != 0 && !(stopped && Async::IsCanceled(result))) return {result, {}};
    view->Hold(pull->Items(), [&](size_t tooLarge) {
      return Parvel::MakeError(kErrorViewOverflow, Common::Msg::ViewhostViewOverflow,
                               Common::MakeLineTag(kSource, "AcquireUpdates", __LINE__),
                               {std::to_string(viewId), std::to_string(tooLarge),
                                std::to_string(settings_.maxSnapshotBytes)});
    });
  }
  if (view->closed.load()) return unknown(__LINE__);
  if (view->held.empty() && view->failure.GetCode() != 0) return fail({view->failure, {}});

  // What fits, in order; each item fits alone.
  std::string packet = updatesFrame_.Head();
  view->Send(packet,
             settings_.maxSnapshotBytes -
                 std::min(settings_.maxSnapshotBytes, updatesFrame_.Tail().size()),
             settings_.maxQueuedUpdates);
  packet += updatesFrame_.Tail();
  return {Common::Error(), std::move(packet)};
}

Parvel::Server::CallResult DynamicViews::Close(const Parvel::Server::CallContext& call) {
  uint32_t viewId = 0;
  const Common::Error read =
      ReadRequest(call, [&](auto& in) { Binding::Detail::ReadArgument(in, "viewID", viewId); });
  if (read.GetCode() != 0) return {read, {}};
  std::shared_ptr<DynamicView> closed = views_.TakeView(call.connectionId, viewId);
  if (closed) {
    closed->closed.store(true);
    closed->wakeup->Wake();
  }
  closed.reset();  // the subscription ends here, or when a parked AcquireUpdates lets go of it
  return WholeReply(call.method, settings_.maxSnapshotObjects, settings_.maxSnapshotBytes,
                    [](Serialization::Serializer&) {});
}

}  // namespace Viewhost
