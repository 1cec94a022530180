// The static views of the service.
#include "platform/viewhost/static_views.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/common/catalogue.h"
#include "core/common/line_tag.h"
#include "enterprise/common/dml/readers.h"
#include "enterprise/common/ipc/utils.h"
#include "xidl/view_management_serialization.h"

namespace Viewhost {
namespace {

constexpr char kSource[] = "platform/viewhost/static_views";
using Clock = std::chrono::steady_clock;

// Writes each object of a report straight into the reply packet of OpenStaticView, as the
// snapshot's items, up to the bounds of objects and bytes, which are counted as it grows: an
// object that would pass them stops the report. The report's delivering thread, then the
// calling thread once the report has ended.
class SnapshotWriter : public Dml::ReportReader {
 public:
  SnapshotWriter(const ReplyFrame& frame, size_t maxObjects, size_t maxBytes, ReportCancel& stop)
      : frame_(frame), maxObjects_(maxObjects), maxBytes_(maxBytes), stop_(stop) {
    packet_ = frame_.Head();
  }
  // An object that cannot be written fails the call with its error, once the report has stopped.
  void OnObject(const Por::View::Unit& object) override {
    if (overflowed_ || failure_.GetCode() != 0) return;
    if (objects_ >= maxObjects_) return Overflow();
    try {
      const std::string item = UnitItem(object);
      if (packet_.size() + item.size() + frame_.Tail().size() > maxBytes_) return Overflow();
      packet_ += item;
    } catch (const Common::Error& error) {
      failure_ = error;
      stop_.Cancel();
    }
    ++objects_;
  }
  bool Overflowed() const { return overflowed_; }
  const Common::Error& Failure() const { return failure_; }
  // The finished packet.
  std::string Finish() {
    packet_ += frame_.Tail();
    return std::move(packet_);
  }

 private:
  void Overflow() {
    overflowed_ = true;
    packet_.clear();
    packet_.shrink_to_fit();
    stop_.Cancel();
  }

  const ReplyFrame& frame_;
  const size_t maxObjects_;
  const size_t maxBytes_;
  ReportCancel& stop_;
  std::string packet_;
  size_t objects_ = 0;
  bool overflowed_ = false;
  Common::Error failure_;
};

Parvel::Server::CallResult Failure(unsigned code, unsigned message, int line,
                                   std::initializer_list<std::string> arguments) {
  return CallFailure(code, message, Common::MakeLineTag(kSource, "OpenStaticView", line),
                     arguments);
}

}  // namespace

StaticViews::StaticViews(const ServiceSettings& settings, StoreReports& reports, CallWatch& watch)
    : settings_(settings),
      reports_(reports),
      watch_(watch),
      frame_(MethodFrame(2, [](Serialization::Serializer& out) {
        Binding::Detail::WriteArgument(out, "snapshot",
                                       std::vector<std::shared_ptr<const Por::View::Unit>>{});
      })) {}

Parvel::Server::CallResult StaticViews::Open(const Parvel::Server::CallContext& call) {
  Dml::ViewSpec spec;
  const Common::Error read = ReadRequest(
      call, [&](auto& in) { Binding::Detail::ReadArgument(in, "specification", spec); });
  if (read.GetCode() != 0) return {read, {}};

  // The report runs on this thread: a cancel, the caps or the deadline stop it before its next
  // row, whether the rows match or not.
  ReportCancel stop;
  auto writer = std::make_shared<SnapshotWriter>(frame_, settings_.maxSnapshotObjects,
                                                 settings_.maxSnapshotBytes, stop);
  std::atomic<bool> late{false};
  Common::Error result;
  {
    const auto watched = watch_.Add(call.cancel, Clock::now() + settings_.reportTimeout,
                                    [&](CallWatch::Reason reason) {
                                      if (reason == CallWatch::Reason::kLate) late.store(true);
                                      stop.Cancel();
                                    });
    result = reports_.Run(spec, writer, stop);
  }
  if (writer->Overflowed()) {
    return Failure(
        kErrorSnapshotTooLarge, Common::Msg::ViewhostSnapshotTooLarge, __LINE__,
        {std::to_string(settings_.maxSnapshotObjects), std::to_string(settings_.maxSnapshotBytes)});
  }
  if (late.load()) {
    return Failure(kErrorReportTimeout, Common::Msg::ViewhostReportTimeout, __LINE__,
                   {Seconds(settings_.reportTimeout)});
  }
  if (writer->Failure().GetCode() != 0) return {writer->Failure(), {}};
  if (result.GetCode() != 0) return {result, {}};
  return {Common::Error(), writer->Finish()};
}

}  // namespace Viewhost
