// The nine methods of the view manager on the service side.
#include "platform/viewhost/view_service.h"

#include <chrono>
#include <condition_variable>
#include <optional>
#include <thread>

#include "core/common/catalogue.h"
#include "core/common/error_text.h"
#include "core/common/line_tag.h"
#include "core/common/utf.h"
#include "enterprise/common/async/action.h"
#include "enterprise/common/async/error.h"
#include "enterprise/common/async/job.h"
#include "enterprise/common/dml/readers.h"
#include "enterprise/common/dml/view_management_serialization.h"
#include "enterprise/common/ipc/request.h"
#include "enterprise/common/ipc/utils.h"
#include "enterprise/common/por/copy_unit.h"
#include "enterprise/serialize/xml_serializer.h"
#include "platform/parvel/errors.h"

namespace Viewhost {
namespace {

constexpr char kSource[] = "platform/viewhost/view_service";
using UnitPointer = std::shared_ptr<const Por::View::Unit>;
using Dml::ViewManagement::ViewUpdate;

constexpr const char* kMethodNames[kMethods + 1] = {
    "?",         "OpenDynamicView", "OpenStaticView",   "AcquireUpdates", "CloseView",
    "Subscribe", "AddInterest",     "ReadSubscription", "RemoveInterest", "Unsubscribe"};

std::string ElementName(const char* kind, uint32_t method) {
  return std::string(kind) + Binding::kNameSeparator + "ViewManager" + Binding::kNameSeparator +
         MethodName(method);
}

Parvel::Server::CallResult Failure(unsigned code, unsigned message, int line,
                                   std::initializer_list<std::string> arguments) {
  return {
      Parvel::MakeError(code, message, Common::MakeLineTag(kSource, "HandleCall", line), arguments),
      {}};
}

// Copies each object of a report into units of the service's own, up to a bound.
class SnapshotReader : public Dml::ReportReader {
 public:
  SnapshotReader(const Por::Construction::UnitFactory& factory, size_t maxObjects)
      : factory_(factory), maxObjects_(maxObjects) {}
  // The store goes on after a reader's error, so an overflow is only noted here; the waiting
  // call sees it, cancels the report and fails.
  void OnObject(const Por::View::Unit& object) override {
    if (objects_.size() >= maxObjects_) {
      overflowed_.store(true);
      return;
    }
    objects_.push_back(UnitPointer(Por::Util::CopyUnit(object, factory_)));
  }
  bool Overflowed() const { return overflowed_.load(); }
  std::vector<UnitPointer>& Objects() { return objects_; }

 private:
  const Por::Construction::UnitFactory& factory_;
  const size_t maxObjects_;
  std::vector<UnitPointer> objects_;  // the report's thread alone, until it has completed
  std::atomic<bool> overflowed_{false};
};

class WaitingHandler : public Async::ActionHandler {
 public:
  void Completed(const Common::Error& result) override {
    std::lock_guard<std::mutex> lock(mutex_);
    result_ = result;
    done_ = true;
    changed_.notify_all();
  }
  // True when completed within `limit`.
  bool WaitFor(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [this] { return done_; });
  }
  Common::Error Result() {
    std::lock_guard<std::mutex> lock(mutex_);
    return result_;
  }

 private:
  std::mutex mutex_;  // guards result_ and done_
  std::condition_variable changed_;
  Common::Error result_;
  bool done_ = false;
};

enum class Waited { kDone, kStopped, kLate };

// Waits until `handler` completes, canceling `job` once when `stop()` turns true or `deadline`
// passes; says which came first.
template <class Stop>
Waited WaitCompleted(WaitingHandler& handler, const std::shared_ptr<Async::Job>& job, Stop stop,
                     std::chrono::steady_clock::time_point deadline) {
  Waited waited = Waited::kDone;
  while (!handler.WaitFor(std::chrono::milliseconds(20))) {
    if (waited != Waited::kDone) continue;
    if (stop()) {
      waited = Waited::kStopped;
    } else if (std::chrono::steady_clock::now() >= deadline) {
      waited = Waited::kLate;
    }
    if (waited != Waited::kDone && job) job->Cancel();
  }
  return waited;
}

// Gathers the changes of one Read as updates in units of the service's own, up to a bound.
class UpdateCollector : public Dml::SubscriptionReader {
 public:
  UpdateCollector(const Por::Construction::UnitFactory& factory, size_t maxUpdates)
      : factory_(factory), maxUpdates_(maxUpdates) {}
  void OnCreated(const Por::View::Unit& object) override {
    Add(ViewUpdate::kCreated, &object, nullptr);
  }
  void OnUpdated(const Por::View::Unit& key, const Por::View::Unit& diff) override {
    Add(ViewUpdate::kUpdated, &key, &diff);
  }
  void OnDeleted(const Por::View::Unit& key) override { Add(ViewUpdate::kDeleted, &key, nullptr); }
  bool Overflowed() const { return overflowed_.load(); }
  std::vector<ViewUpdate>& Updates() { return updates_; }

 private:
  void Add(uint32_t type, const Por::View::Unit* key, const Por::View::Unit* diff) {
    if (updates_.size() >= maxUpdates_) {
      overflowed_.store(true);
      return;
    }
    ViewUpdate update;
    update.Type = type;
    update.Key = UnitPointer(Por::Util::CopyUnit(*key, factory_));
    if (diff) update.PackedUpdate = UnitPointer(Por::Util::CopyUnit(*diff, factory_));
    updates_.push_back(std::move(update));
  }

  const Por::Construction::UnitFactory& factory_;
  const size_t maxUpdates_;
  std::vector<ViewUpdate> updates_;  // the subscription's thread alone, until the Read completed
  std::atomic<bool> overflowed_{false};
};

// The reply element: the call's result first, then the out-arguments in order.
template <class Write>
Parvel::Server::CallResult Reply(uint32_t method, size_t maxObjects, size_t maxBytes,
                                 Write writeResults) {
  try {
    std::unique_ptr<Serialization::Serializer> out =
        Serialization::XMLPacketSerializer::Create(2, 0);
    const Serialization::Tag tag(ElementName(Binding::kReplyElement, method));
    out->BeginTag(tag);
    out->Write(Serialization::Tag(Binding::kResultElement), Common::Error());
    writeResults(*out);
    out->EndTag(tag);
    Serialization::ByteVector packet;
    out->Finish(packet);
    if (packet.size() > maxBytes) {
      return Failure(kErrorSnapshotTooLarge, Common::Msg::ViewhostSnapshotTooLarge, __LINE__,
                     {std::to_string(maxObjects), std::to_string(maxBytes)});
    }
    return {Common::Error(), std::string(packet.begin(), packet.end())};
  } catch (const Common::Error& error) {
    return {error, {}};
  }
}

// Reads the arguments of the call's method from its request packet with `read`, at the version
// the client's requests are written with, whichever interface version the service offers.
template <class Read>
Common::Error ReadRequest(const Parvel::Server::CallContext& call, Read read) {
  constexpr uint32_t version = 2;
  try {
    std::unique_ptr<Serialization::Deserializer> in = Serialization::XMLPacketDeserializer::Create(
        call.packet.data(), call.packet.size(), version);
    const Serialization::Tag tag(ElementName(Binding::kRequestElement, call.method), true);
    in->EnterChild(tag);
    read(*in);
    in->LeaveChild(tag);
  } catch (const Common::Error& error) {
    return Parvel::MakeError(
        kErrorBadRequest, Common::Msg::ViewhostBadRequest,
        Common::MakeLineTag(kSource, "ReadRequest", __LINE__),
        {MethodName(call.method), Common::Utf16ToUtf8(Common::GetErrorText(error))});
  }
  return Common::Error();
}

// Waits until the report or subscription that fills `reader` has ended, and gives the failure
// that ends the call: the report ran late, the snapshot went over the caps, or the job failed.
// Nothing when the snapshot is complete. Afterwards the job no longer uses `reader` or `handler`.
std::optional<Parvel::Server::CallResult> WaitForSnapshot(const Parvel::Server::CallContext& call,
                                                          const ServiceSettings& settings,
                                                          WaitingHandler& handler,
                                                          const std::shared_ptr<Async::Job>& job,
                                                          const SnapshotReader& reader) {
  const Waited waited = WaitCompleted(
      handler, job, [&] { return (call.canceled && call.canceled->load()) || reader.Overflowed(); },
      std::chrono::steady_clock::now() + std::chrono::seconds(settings.reportTimeoutSeconds));
  if (waited == Waited::kLate) {
    return Failure(kErrorReportTimeout, Common::Msg::ViewhostReportTimeout, __LINE__,
                   {std::to_string(settings.reportTimeoutSeconds)});
  }
  if (reader.Overflowed()) {
    return Failure(
        kErrorSnapshotTooLarge, Common::Msg::ViewhostSnapshotTooLarge, __LINE__,
        {std::to_string(settings.maxSnapshotObjects), std::to_string(settings.maxSnapshotBytes)});
  }
  const Common::Error result = handler.Result();
  if (result.GetCode() != 0) return Parvel::Server::CallResult{result, {}};
  return std::nullopt;
}

}  // namespace

const char* MethodName(uint32_t method) {
  return method >= 1 && method <= kMethods ? kMethodNames[method] : kMethodNames[0];
}

void TestControl::SetFailure(uint32_t method, unsigned code) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (code == 0) {
    failures_.erase(method);
  } else {
    failures_[method] = code;
  }
}

unsigned TestControl::Failure(uint32_t method) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = failures_.find(method);
  return found == failures_.end() ? 0 : found->second;
}

void TestControl::Count(uint32_t method) {
  if (method <= kMethods) counts_[method].fetch_add(1);
}

std::string TestControl::Counts() {
  std::string out;
  for (uint32_t method = 1; method <= kMethods; ++method) {
    if (!out.empty()) out += ' ';
    out += "m" + std::to_string(method) + "=" + std::to_string(counts_[method].load());
  }
  return out;
}

// A dynamic view: the store's subscription and the state that calls of other threads look at.
struct ViewService::DynamicView {
  std::unique_ptr<Dml::Subscription> subscription;  // set once, before the view is known
  std::atomic<bool> closed{false};                  // ends a parked AcquireUpdates
  std::mutex readMutex;                             // guards reader
  std::condition_variable readEnded;
  const std::atomic<bool>* reader = nullptr;  // the cancel flag of the AcquireUpdates that runs
};

ViewService::ViewService(const ServiceSettings& settings, Dml::PostOffice& office,
                         const Por::Construction::UnitFactory& factory, TestControl& control)
    : settings_(settings), office_(office), factory_(factory), control_(control) {}

bool ViewService::ServesService(uint32_t service) {
  for (uint32_t served : settings_.services) {
    if (served == service) return true;
  }
  return false;
}

bool ViewService::GetComponentVersion(uint32_t component, uint32_t& version, uint32_t& second) {
  if (component != kComponent) return false;
  version = settings_.interfaceVersion;
  second = 0;
  return true;
}

Parvel::Server::CallResult ViewService::HandleCall(const Parvel::Server::CallContext& call) {
  if (call.component != kComponent || call.method < 1 || call.method > kMethods) {
    return Failure(kErrorUnknownMethod, Common::Msg::ViewhostUnknownMethod, __LINE__,
                   {std::to_string(call.method), std::to_string(call.component)});
  }
  control_.Count(call.method);
  // A delay that a cancel or a lost connection cuts short, in steps so that either is seen soon.
  const auto until =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(control_.DelayMs());
  while (std::chrono::steady_clock::now() < until && !(call.canceled && call.canceled->load())) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (const unsigned code = control_.Failure(call.method)) {
    return Failure(code, Common::Msg::ViewhostInjectedFailure, __LINE__, {MethodName(call.method)});
  }
  if (settings_.interfaceVersion == 1 && call.method >= 5) {
    return Failure(kErrorRefusedByVersion, Common::Msg::ViewhostRefusedByVersion, __LINE__,
                   {MethodName(call.method)});
  }
  switch (call.method) {
    case 1:
      return OpenDynamicView(call);
    case 2:
      return OpenStaticView(call);
    case 3:
      return AcquireUpdates(call);
    case 4:
      return CloseView(call);
    default:
      return Failure(kErrorNotSupportedYet, Common::Msg::ViewhostNotSupportedYet, __LINE__,
                     {MethodName(call.method)});
  }
}

Parvel::Server::CallResult ViewService::OpenStaticView(const Parvel::Server::CallContext& call) {
  Dml::ViewSpec spec;
  const Common::Error read = ReadRequest(
      call, [&](auto& in) { Binding::Detail::ReadArgument(in, "specification", spec); });
  if (read.GetCode() != 0) return {read, {}};

  auto reader = std::make_shared<SnapshotReader>(factory_, settings_.maxSnapshotObjects);
  WaitingHandler handler;
  const Core::EntryPoint entry(Common::MakeLineTag(kSource, "OpenStaticView", __LINE__));
  const std::shared_ptr<Async::Job> job = office_.Report(entry, spec, reader, handler);
  if (auto failure = WaitForSnapshot(call, settings_, handler, job, *reader)) return *failure;
  const std::vector<UnitPointer>& snapshot = reader->Objects();
  return Reply(call.method, settings_.maxSnapshotObjects, settings_.maxSnapshotBytes,
               [&](Serialization::Serializer& out) {
                 Binding::Detail::WriteArgument(out, "snapshot", snapshot);
               });
}

Parvel::Server::CallResult ViewService::CloseView(const Parvel::Server::CallContext& call) {
  uint32_t viewId = 0;
  const Common::Error read =
      ReadRequest(call, [&](auto& in) { Binding::Detail::ReadArgument(in, "viewID", viewId); });
  if (read.GetCode() != 0) return {read, {}};
  std::shared_ptr<DynamicView> closed;
  {
    std::lock_guard<std::mutex> lock(viewsMutex_);
    const auto connection = connections_.find(call.connectionId);
    if (connection != connections_.end()) {
      const auto found = connection->second.views.find(viewId);
      if (found != connection->second.views.end()) {
        closed = std::move(found->second);
        connection->second.views.erase(found);
      }
    }
  }
  // An id that is not open is closed already; a parked AcquireUpdates sees the flag and ends.
  if (closed) closed->closed.store(true);
  closed.reset();  // the subscription ends here, or when a parked AcquireUpdates lets go of it
  return Reply(call.method, settings_.maxSnapshotObjects, settings_.maxSnapshotBytes,
               [](Serialization::Serializer&) {});
}

void ViewService::OnConnectionClosed(uint32_t connectionId) {
  Connection gone;
  {
    std::lock_guard<std::mutex> lock(viewsMutex_);
    const auto connection = connections_.find(connectionId);
    if (connection == connections_.end()) return;
    gone = std::move(connection->second);
    connections_.erase(connection);
  }
  for (auto& [id, view] : gone.views) view->closed.store(true);
  // The subscriptions end as `gone` goes, outside the lock.
}

std::shared_ptr<ViewService::DynamicView> ViewService::FindView(uint32_t connectionId,
                                                                uint32_t viewId) {
  std::lock_guard<std::mutex> lock(viewsMutex_);
  const auto connection = connections_.find(connectionId);
  if (connection == connections_.end()) return nullptr;
  const auto found = connection->second.views.find(viewId);
  return found == connection->second.views.end() ? nullptr : found->second;
}

void ViewService::Forget(uint32_t connectionId, uint32_t viewId) {
  std::lock_guard<std::mutex> lock(viewsMutex_);
  const auto connection = connections_.find(connectionId);
  if (connection != connections_.end()) connection->second.views.erase(viewId);
}

Parvel::Server::CallResult ViewService::OpenDynamicView(const Parvel::Server::CallContext& call) {
  Dml::ViewSpec spec;
  const Common::Error read = ReadRequest(
      call, [&](auto& in) { Binding::Detail::ReadArgument(in, "specification", spec); });
  if (read.GetCode() != 0) return {read, {}};

  auto reader = std::make_shared<SnapshotReader>(factory_, settings_.maxSnapshotObjects);
  auto view = std::make_shared<DynamicView>();
  WaitingHandler handler;
  const Core::EntryPoint entry(Common::MakeLineTag(kSource, "OpenDynamicView", __LINE__));
  // The store takes the snapshot and the subscription's starting point in one read.
  const std::shared_ptr<Async::Job> job =
      office_.Subscribe(entry, spec, reader, view->subscription, handler);
  if (auto failure = WaitForSnapshot(call, settings_, handler, job, *reader)) return *failure;
  if (!view->subscription) {
    return Failure(kErrorBadRequest, Common::Msg::ViewhostBadRequest, __LINE__,
                   {MethodName(call.method), "no subscription"});
  }
  uint32_t viewId = 0;
  {
    std::lock_guard<std::mutex> lock(viewsMutex_);
    Connection& connection = connections_[call.connectionId];
    if (connection.lastId == UINT32_MAX) {
      return Failure(kErrorNoViewIds, Common::Msg::ViewhostNoViewIds, __LINE__, {});
    }
    viewId = ++connection.lastId;
    connection.views[viewId] = view;
  }
  const std::vector<UnitPointer>& snapshot = reader->Objects();
  Parvel::Server::CallResult reply =
      Reply(call.method, settings_.maxSnapshotObjects, settings_.maxSnapshotBytes,
            [&](Serialization::Serializer& out) {
              Binding::Detail::WriteArgument(out, "viewID", viewId);
              Binding::Detail::WriteArgument(out, "snapshot", snapshot);
            });
  if (reply.result.GetCode() != 0) {
    // The client never learns the id: the view goes again.
    Forget(call.connectionId, viewId);
  }
  return reply;
}

Parvel::Server::CallResult ViewService::AcquireUpdates(const Parvel::Server::CallContext& call) {
  uint32_t viewId = 0;
  const Common::Error read =
      ReadRequest(call, [&](auto& in) { Binding::Detail::ReadArgument(in, "viewID", viewId); });
  if (read.GetCode() != 0) return {read, {}};
  const std::shared_ptr<DynamicView> view = FindView(call.connectionId, viewId);
  if (!view) {
    return Failure(kErrorUnknownView, Common::Msg::ViewhostUnknownView, __LINE__,
                   {std::to_string(viewId)});
  }
  static const std::atomic<bool> kNeverCanceled{false};
  {
    // A poll that its client canceled is still ending here; the client's next poll waits for it
    // (briefly) rather than being refused. A poll that runs on is refused at once.
    std::unique_lock<std::mutex> lock(view->readMutex);
    view->readEnded.wait_for(lock, std::chrono::seconds(1),
                             [&] { return !view->reader || !view->reader->load(); });
    if (view->reader) {
      return Failure(kErrorViewBusy, Common::Msg::ViewhostViewBusy, __LINE__,
                     {std::to_string(viewId)});
    }
    view->reader = call.canceled ? call.canceled : &kNeverCanceled;
  }
  struct Release {
    DynamicView& view;
    ~Release() {
      std::lock_guard<std::mutex> lock(view.readMutex);
      view.reader = nullptr;
      view.readEnded.notify_all();
    }
  } release{*view};

  UpdateCollector collector(factory_, settings_.maxQueuedUpdates);
  WaitingHandler handler;
  const std::shared_ptr<Async::Job> job = view->subscription->Read(collector, handler);
  const Waited waited = WaitCompleted(
      handler, job,
      [&] {
        return (call.canceled && call.canceled->load()) || view->closed.load() ||
               collector.Overflowed();
      },
      std::chrono::steady_clock::now() + std::chrono::milliseconds(settings_.longPollMs));
  // The Read has completed: the collector and the handler are no longer used.
  const Common::Error result = handler.Result();
  if (view->closed.load()) {
    return Failure(kErrorUnknownView, Common::Msg::ViewhostUnknownView, __LINE__,
                   {std::to_string(viewId)});
  }
  const auto overflow = [&] {
    // The changes beyond the bound are lost to the client, so the view cannot go on.
    Forget(call.connectionId, viewId);
    view->closed.store(true);
    return Failure(kErrorViewOverflow, Common::Msg::ViewhostViewOverflow, __LINE__,
                   {std::to_string(viewId), std::to_string(settings_.maxQueuedUpdates),
                    std::to_string(settings_.maxSnapshotBytes)});
  };
  if (collector.Overflowed()) return overflow();
  // A long poll that ran out is canceled by us: the reply holds what came, possibly nothing.
  const bool ranOut = waited != Waited::kDone && Async::IsCanceled(result);
  if (result.GetCode() != 0 && !ranOut) return {result, {}};
  const std::vector<ViewUpdate>& updates = collector.Updates();
  Parvel::Server::CallResult reply =
      Reply(call.method, settings_.maxQueuedUpdates, settings_.maxSnapshotBytes,
            [&](Serialization::Serializer& out) {
              Binding::Detail::WriteArgument(out, "updates", updates);
            });
  if (reply.result.GetCode() == kErrorSnapshotTooLarge) return overflow();
  return reply;
}

}  // namespace Viewhost
