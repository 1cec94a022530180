// The dynamic views of the service.
#include "platform/viewhost/dynamic_views.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "core/common/catalogue.h"
#include "core/common/line_tag.h"
#include "core/common/plain_mutex.h"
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
                           const Por::Construction::UnitFactory& factory, OpenViews& views,
                           ParkedPulls& parked)
    : settings_(settings),
      office_(office),
      factory_(factory),
      views_(views),
      parked_(parked),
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

// An AcquireUpdates that waits for its view's changes: the Read that runs, woken by the Read's
// completion and the view's close; the call's cancel and the long poll's end look at it too.
class DynamicViews::ParkedPull : public ParkedPulls::ParkedCall {
 public:
  ParkedPull(DynamicViews& owner, const Parvel::Server::CallContext& call, uint32_t viewId,
             std::shared_ptr<DynamicView> view, size_t room)
      : ParkedCall(owner.parked_, call,
                   Clock::now() + std::chrono::milliseconds(owner.settings_.longPollMs)),
        owner_(owner),
        connectionId_(call.connectionId),
        viewId_(viewId),
        view_(std::move(view)),
        room_(room) {}

 private:
  // Starts the Read and parks.
  void Start() override {
    read_ = PendingRead::Start(view_, view_->wakeup, owner_.factory_, room_, 0);
    Park(view_->wakeup, [this] { return read_->Done() || view_->closed.load(); });
  }

  void Look() override {
    const bool stopping = Stopping();
    const auto now = Clock::now();
    if (!read_->Done()) {
      if (!stopped_) {
        if (!stopping && !Cancel().stop_requested() && !view_->closed.load() && now < Deadline()) {
          return;
        }
        // A long poll that ran out is canceled by us: the reply holds what came, possibly
        // nothing.
        stopped_ = true;
        read_->Cancel();
        if (!read_->Done() && !stopping) {
          stopBy_ = now + owner_.settings_.stopBound;
          At(stopBy_);
          return;
        }
      } else if (!stopping && now < stopBy_) {
        return;
      }
      if (!read_->Done()) {
        // The Read keeps the view until it completes; the client opens another.
        return Finish(owner_.Fail(
            connectionId_, viewId_, *view_,
            Failure("AcquireUpdates", kErrorReportTimeout, Common::Msg::ViewhostReportTimeout,
                    __LINE__, {Seconds(owner_.settings_.stopBound)})));
      }
    }
    // The Read has completed: its items are no longer used by it.
    if (view_->closed.load()) return Finish(Unknown(__LINE__));
    const Common::Error result = read_->Result();
    if (result.GetCode() != 0 && !(stopped_ && Async::IsCanceled(result))) {
      return Finish({result, {}});
    }
    const uint32_t viewId = viewId_;
    const size_t most = owner_.settings_.maxSnapshotBytes;
    view_->Hold(read_->Items(), [&](size_t tooLarge) {
      return Parvel::MakeError(
          kErrorViewOverflow, Common::Msg::ViewhostViewOverflow,
          Common::MakeLineTag(kSource, "AcquireUpdates", __LINE__),
          {std::to_string(viewId), std::to_string(tooLarge), std::to_string(most)});
    });
    Finish(owner_.Reply(connectionId_, viewId_, view_));
  }

  // The view takes its next pull.
  void Release() override {
    Common::PlainLock lock(view_->readMutex);
    view_->reading = false;
    view_->readerCancel = std::stop_token();
    view_->readEnded.NotifyAll();
  }

  Parvel::Server::CallResult Unknown(int line) const {
    return Failure("AcquireUpdates", kErrorUnknownView, Common::Msg::ViewhostUnknownView, line,
                   {std::to_string(viewId_)});
  }

  DynamicViews& owner_;
  const uint32_t connectionId_;
  const uint32_t viewId_;
  const std::shared_ptr<DynamicView> view_;
  const size_t room_;
  std::shared_ptr<PendingRead> read_;  // set by Start, before the first look
  // The looks' own.
  bool stopped_ = false;  // the Read was canceled by this pull
  Clock::time_point stopBy_;
};

Parvel::Server::CallResult DynamicViews::Fail(uint32_t connectionId, uint32_t viewId,
                                              DynamicView& view,
                                              Parvel::Server::CallResult failure) {
  views_.TakeView(connectionId, viewId);
  view.closed.store(true);
  return failure;
}

Parvel::Server::CallResult DynamicViews::Reply(uint32_t connectionId, uint32_t viewId,
                                               const std::shared_ptr<DynamicView>& view) {
  if (view->closed.load()) {
    return Failure("AcquireUpdates", kErrorUnknownView, Common::Msg::ViewhostUnknownView, __LINE__,
                   {std::to_string(viewId)});
  }
  if (view->held.empty() && view->failure.GetCode() != 0) {
    return Fail(connectionId, viewId, *view, {view->failure, {}});
  }
  // What fits, in order; each item fits alone.
  std::string packet = updatesFrame_.Head();
  view->Send(packet,
             settings_.maxSnapshotBytes -
                 std::min(settings_.maxSnapshotBytes, updatesFrame_.Tail().size()),
             settings_.maxQueuedUpdates);
  packet += updatesFrame_.Tail();
  return {Common::Error(), std::move(packet)};
}

Parvel::Server::CallResult DynamicViews::Pull(const Parvel::Server::CallContext& call) {
  uint32_t viewId = 0;
  const Common::Error read =
      ReadRequest(call, [&](auto& in) { Binding::Detail::ReadArgument(in, "viewID", viewId); });
  if (read.GetCode() != 0) return {read, {}};
  const std::shared_ptr<DynamicView> view = views_.FindView(call.connectionId, viewId);
  if (!view) {
    return Failure("AcquireUpdates", kErrorUnknownView, Common::Msg::ViewhostUnknownView, __LINE__,
                   {std::to_string(viewId)});
  }
  {
    // A poll that its client canceled is still ending here; the client's next poll waits for it
    // (briefly) rather than being refused. A poll that runs on is refused at once.
    Common::PlainLock lock(view->readMutex);
    view->readEnded.WaitFor(lock, std::chrono::seconds(1), [&]() REQUIRES(view->readMutex) {
      return !view->reading || !view->readerCancel.stop_requested();
    });
    if (view->reading) {
      return Failure("AcquireUpdates", kErrorViewBusy, Common::Msg::ViewhostViewBusy, __LINE__,
                     {std::to_string(viewId)});
    }
    view->reading = true;
    view->readerCancel = call.cancel;
  }

  // Changes held from the last pull go first; only when none are left is the store read again.
  if (!view->held.empty() || view->failure.GetCode() != 0) {
    Parvel::Server::CallResult reply = Reply(call.connectionId, viewId, view);
    Common::PlainLock lock(view->readMutex);
    view->reading = false;
    view->readerCancel = std::stop_token();
    view->readEnded.NotifyAll();
    return reply;
  }
  return ParkedPulls::ParkedCall::Run(
      call,
      std::make_shared<ParkedPull>(
          *this, call, viewId, view,
          settings_.maxSnapshotBytes - std::min(settings_.maxSnapshotBytes, updatesFrame_.Size())));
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
