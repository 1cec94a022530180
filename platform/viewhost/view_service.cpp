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
#include "enterprise/common/ipc/request.h"
#include "enterprise/common/ipc/utils.h"
#include "enterprise/common/por/construction.h"
#include "enterprise/common/por/copy_unit.h"
#include "enterprise/common/por/name_key.h"
#include "enterprise/serialize/por_serialization.h"
#include "enterprise/serialize/xml_serializer.h"
#include "platform/parvel/errors.h"
#include "xidl/view_management_serialization.h"

namespace Viewhost {
namespace {

constexpr char kSource[] = "platform/viewhost/view_service";
using UnitPointer = std::shared_ptr<const Por::View::Unit>;
using Dml::ViewManagement::ViewUpdate;

// The client's dispatcher routes each update of a subscriber by this trait of its key, and reads
// the events of a channel from the other two.
const Por::NameKey kChannelId("ChannelID");
const Por::NameKey kChannelRemoval("ChannelRemoval");
const Por::NameKey kChannelError("ChannelError");

// Removals told to a subscriber that does not read are only its cleanup: beyond this many the
// oldest are not told.
constexpr size_t kMaxRemovalEvents = 1024;
// A ReadSubscription looks again when its channels change while it waits; at most this often.
constexpr int kMaxReadRounds = 64;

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

// Writes each object of a report straight into the reply packet of OpenStaticView, as the
// snapshot's items, up to a bound: nothing is copied or kept per object. The packet is the one
// the reply element of a whole snapshot makes. The report's thread alone.
class SnapshotWriter : public Dml::ReportReader {
 public:
  SnapshotWriter(uint32_t method, size_t maxObjects)
      : out_(Serialization::XMLPacketSerializer::Create(2, 0)),
        replyTag_(ElementName(Binding::kReplyElement, method)),
        snapshotTag_("snapshot"),
        maxObjects_(maxObjects) {
    out_->BeginTag(replyTag_);
    out_->Write(Serialization::Tag(Binding::kResultElement), Common::Error());
    out_->BeginTag(snapshotTag_);
    out_->BeginTag(Serialization::kVectorTag);
  }
  // An object that cannot be written would leave the packet broken: the call fails with its
  // error instead, once the report has stopped.
  void OnObject(const Por::View::Unit& object) override {
    if (failure_.GetCode() != 0) return;
    if (objects_ >= maxObjects_) {
      overflowed_ = true;
      return;
    }
    try {
      Serialization::ScopedTagWriter item(*out_, Serialization::kItemTag);
      Por::Serialization::WriteUnit(*out_, &object);
    } catch (const Common::Error& error) {
      failure_ = error;
    }
    ++objects_;
  }
  bool Overflowed() const { return overflowed_; }
  const Common::Error& Failure() const { return failure_; }
  // The finished packet; the reply element's failures as the result.
  Parvel::Server::CallResult Finish(size_t maxBytes) {
    try {
      out_->EndTag(Serialization::kVectorTag);
      out_->EndTag(snapshotTag_);
      out_->EndTag(replyTag_);
      Serialization::ByteVector packet;
      out_->Finish(packet);
      if (packet.size() > maxBytes) {
        return ::Viewhost::Failure(kErrorSnapshotTooLarge, Common::Msg::ViewhostSnapshotTooLarge,
                                   __LINE__,
                                   {std::to_string(maxObjects_), std::to_string(maxBytes)});
      }
      return {Common::Error(), std::string(packet.begin(), packet.end())};
    } catch (const Common::Error& error) {
      return {error, {}};
    }
  }

 private:
  const std::unique_ptr<Serialization::Serializer> out_;
  const Serialization::Tag replyTag_;
  const Serialization::Tag snapshotTag_;
  const size_t maxObjects_;
  size_t objects_ = 0;
  bool overflowed_ = false;
  Common::Error failure_;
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
// A channel's updates carry the channel's number on their keys.
class UpdateCollector : public Dml::SubscriptionReader {
 public:
  UpdateCollector(const Por::Construction::UnitFactory& factory, size_t maxUpdates,
                  uint32_t channel = 0)
      : factory_(factory), maxUpdates_(maxUpdates), channel_(channel) {}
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
    std::unique_ptr<Por::Construction::Unit> copy = Por::Util::CopyUnit(*key, factory_);
    if (copy && channel_ != 0) {
      // A stored key with a trait of that name would make the number unreadable.
      copy->Traits().Remove(kChannelId);
      copy->Traits().Add(factory_.CreateTrait(kChannelId, factory_.CreateDWord(channel_)));
    }
    update.Key = UnitPointer(std::move(copy));
    if (diff) update.PackedUpdate = UnitPointer(Por::Util::CopyUnit(*diff, factory_));
    updates_.push_back(std::move(update));
  }

  const Por::Construction::UnitFactory& factory_;
  const size_t maxUpdates_;
  const uint32_t channel_;
  std::vector<ViewUpdate> updates_;  // the subscription's thread alone, until the Read completed
  std::atomic<bool> overflowed_{false};
};

// An event of channel `channel` for the client's dispatcher: a key whose own value is `error`,
// marked with the channel's number and the event's kind.
ViewUpdate ChannelEvent(const Por::Construction::UnitFactory& factory, uint32_t channel,
                        const Por::NameKey& kind, const Common::Error& error) {
  std::unique_ptr<Por::Construction::Unit> key = factory.CreateError(error);
  key->Traits().Add(factory.CreateTrait(kChannelId, factory.CreateDWord(channel)));
  key->Traits().Add(factory.CreateTrait(kind, factory.CreateNil()));
  ViewUpdate event;
  event.Key = UnitPointer(std::move(key));
  return event;
}

// The Reads of one ReadSubscription, one per channel: any completion wakes the call.
class ReadGroup {
 public:
  class Handler : public Async::ActionHandler {
   public:
    explicit Handler(ReadGroup& group) : group_(group) {}
    void Completed(const Common::Error& result) override { group_.Complete(*this, result); }
    bool Done() {
      std::lock_guard<std::mutex> lock(group_.mutex_);
      return done_;
    }
    Common::Error Result() {
      std::lock_guard<std::mutex> lock(group_.mutex_);
      return result_;
    }

   private:
    friend class ReadGroup;
    ReadGroup& group_;
    Common::Error result_;  // guarded by the group's mutex, as done_
    bool done_ = false;
  };

  // True when at least `count` Reads have completed, waiting at most `limit` for it.
  bool WaitFor(size_t count, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return completed_ >= count; });
  }

 private:
  void Complete(Handler& handler, const Common::Error& result) {
    std::lock_guard<std::mutex> lock(mutex_);
    handler.result_ = result;
    handler.done_ = true;
    ++completed_;
    changed_.notify_all();
  }

  std::mutex mutex_;  // guards completed_ and the handlers' results
  std::condition_variable changed_;
  size_t completed_ = 0;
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

// A dynamic view or a channel: the store's subscription and the state that calls of other
// threads look at.
struct ViewService::DynamicView {
  std::unique_ptr<Dml::Subscription> subscription;  // set once, before the view is known
  std::atomic<bool> closed{false};                  // ends a parked AcquireUpdates
  std::mutex readMutex;                             // guards reader
  std::condition_variable readEnded;
  const std::atomic<bool>* reader = nullptr;  // the cancel flag of the AcquireUpdates that runs
};

// A subscriber and its channels, numbered by the connection's ids.
struct ViewService::Subscriber {
  std::atomic<bool> closed{false};  // ends a parked ReadSubscription
  std::atomic<bool> busy{false};    // a ReadSubscription runs
  // Changes whenever a channel comes or goes: a parked ReadSubscription looks again.
  std::atomic<uint64_t> generation{0};
  // Guarded by the service's viewsMutex_:
  std::map<uint32_t, std::shared_ptr<DynamicView>> channels;
  std::vector<uint32_t> removed;  // channels removed since the last ReadSubscription
};

// One of the views and channels a connection may have open, held while one is being opened.
class ViewService::Slot {
 public:
  Slot(ViewService& service, uint32_t connectionId)
      : service_(service), connectionId_(connectionId) {}
  ~Slot() {
    if (!taken_) return;
    std::lock_guard<std::mutex> lock(service_.viewsMutex_);
    const auto connection = service_.connections_.find(connectionId_);
    if (connection != service_.connections_.end()) --connection->second.reserved;
  }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;

  // False when the connection has the most open already.
  bool Take() {
    std::lock_guard<std::mutex> lock(service_.viewsMutex_);
    Connection& connection = service_.connections_[connectionId_];
    if (connection.views.size() + connection.channels + connection.reserved >=
        service_.settings_.maxViews) {
      return false;
    }
    ++connection.reserved;
    taken_ = true;
    return true;
  }
  // The slot is now an open view or channel of `connection`. Lock held.
  void Fill(Connection& connection) {
    if (taken_) --connection.reserved;
    taken_ = false;
  }

 private:
  ViewService& service_;
  const uint32_t connectionId_;
  bool taken_ = false;
};

ViewService::ViewService(const ServiceSettings& settings, Dml::PostOffice& office,
                         StoreReports& reports, const Por::Construction::UnitFactory& factory,
                         TestControl& control)
    : settings_(settings),
      office_(office),
      reports_(reports),
      factory_(factory),
      control_(control) {}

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
    case 5:
      return Subscribe(call);
    case 6:
      return AddInterest(call);
    case 7:
      return ReadSubscription(call);
    case 8:
      return RemoveInterest(call);
    default:
      return Unsubscribe(call);
  }
}

Parvel::Server::CallResult ViewService::OpenStaticView(const Parvel::Server::CallContext& call) {
  Dml::ViewSpec spec;
  const Common::Error read = ReadRequest(
      call, [&](auto& in) { Binding::Detail::ReadArgument(in, "specification", spec); });
  if (read.GetCode() != 0) return {read, {}};

  auto reader = std::make_shared<SnapshotWriter>(call.method, settings_.maxSnapshotObjects);
  // The report runs on this thread: a cancel, the cap or the deadline stops it before its next row.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(settings_.reportTimeoutSeconds);
  bool late = false;
  const Common::Error result = reports_.Run(spec, reader, [&] {
    if ((call.canceled && call.canceled->load()) || reader->Overflowed() ||
        reader->Failure().GetCode() != 0) {
      return true;
    }
    late = std::chrono::steady_clock::now() >= deadline;
    return late;
  });
  if (late) {
    return Failure(kErrorReportTimeout, Common::Msg::ViewhostReportTimeout, __LINE__,
                   {std::to_string(settings_.reportTimeoutSeconds)});
  }
  if (reader->Overflowed()) {
    return Failure(
        kErrorSnapshotTooLarge, Common::Msg::ViewhostSnapshotTooLarge, __LINE__,
        {std::to_string(settings_.maxSnapshotObjects), std::to_string(settings_.maxSnapshotBytes)});
  }
  if (result.GetCode() != 0) return {result, {}};
  if (reader->Failure().GetCode() != 0) return {reader->Failure(), {}};
  return reader->Finish(settings_.maxSnapshotBytes);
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
  for (auto& [id, subscriber] : gone.subscribers) {
    subscriber->closed.store(true);
    for (auto& [number, channel] : subscriber->channels) channel->closed.store(true);
  }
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

std::optional<Parvel::Server::CallResult> ViewService::OpenLive(
    const Parvel::Server::CallContext& call, const Dml::ViewSpec& query, const char* function,
    Slot& slot, std::shared_ptr<DynamicView>& view, std::vector<UnitPointer>& snapshot) {
  if (!slot.Take()) {
    return Failure(kErrorTooManyViews, Common::Msg::ViewhostTooManyViews, __LINE__,
                   {std::to_string(settings_.maxViews)});
  }
  auto reader = std::make_shared<SnapshotReader>(factory_, settings_.maxSnapshotObjects);
  auto opened = std::make_shared<DynamicView>();
  WaitingHandler handler;
  const Core::EntryPoint entry(Common::MakeLineTag(kSource, function, __LINE__));
  // The store takes the snapshot and the subscription's starting point in one read.
  const std::shared_ptr<Async::Job> job =
      office_.Subscribe(entry, query, reader, opened->subscription, handler);
  if (auto failure = WaitForSnapshot(call, settings_, handler, job, *reader)) return failure;
  if (!opened->subscription) {
    return Failure(kErrorBadRequest, Common::Msg::ViewhostBadRequest, __LINE__,
                   {MethodName(call.method), "no subscription"});
  }
  view = std::move(opened);
  snapshot = std::move(reader->Objects());
  return std::nullopt;
}

Parvel::Server::CallResult ViewService::OpenDynamicView(const Parvel::Server::CallContext& call) {
  Dml::ViewSpec spec;
  const Common::Error read = ReadRequest(
      call, [&](auto& in) { Binding::Detail::ReadArgument(in, "specification", spec); });
  if (read.GetCode() != 0) return {read, {}};

  Slot slot(*this, call.connectionId);
  std::shared_ptr<DynamicView> view;
  std::vector<UnitPointer> snapshot;
  if (auto failure = OpenLive(call, spec, "OpenDynamicView", slot, view, snapshot)) {
    return *failure;
  }
  uint32_t viewId = 0;
  {
    std::lock_guard<std::mutex> lock(viewsMutex_);
    Connection& connection = connections_[call.connectionId];
    viewId = NextId(connection);
    if (viewId == 0) return Failure(kErrorNoViewIds, Common::Msg::ViewhostNoViewIds, __LINE__, {});
    connection.views[viewId] = view;
    slot.Fill(connection);
  }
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

uint32_t ViewService::NextId(Connection& connection) {
  if (connection.lastId == UINT32_MAX) return 0;
  return ++connection.lastId;
}

std::shared_ptr<ViewService::Subscriber> ViewService::FindSubscriber(uint32_t connectionId,
                                                                     uint32_t subscriberId) {
  std::lock_guard<std::mutex> lock(viewsMutex_);
  const auto connection = connections_.find(connectionId);
  if (connection == connections_.end()) return nullptr;
  const auto found = connection->second.subscribers.find(subscriberId);
  return found == connection->second.subscribers.end() ? nullptr : found->second;
}

std::shared_ptr<ViewService::DynamicView> ViewService::DropChannel(Connection& connection,
                                                                   Subscriber& subscriber,
                                                                   uint32_t number) {
  const auto found = subscriber.channels.find(number);
  if (found == subscriber.channels.end()) return nullptr;
  std::shared_ptr<DynamicView> channel = std::move(found->second);
  subscriber.channels.erase(found);
  --connection.channels;
  channel->closed.store(true);
  subscriber.generation.fetch_add(1);
  return channel;
}

Parvel::Server::CallResult ViewService::Subscribe(const Parvel::Server::CallContext& call) {
  // The spec has no fields: only the request's own element is checked.
  const Common::Error read = ReadRequest(call, [](auto&) {});
  if (read.GetCode() != 0) return {read, {}};
  Dml::ViewManagement::Subscription subscription;
  {
    std::lock_guard<std::mutex> lock(viewsMutex_);
    Connection& connection = connections_[call.connectionId];
    if (connection.subscribers.size() >= settings_.maxViews) {
      return Failure(kErrorTooManyViews, Common::Msg::ViewhostTooManyViews, __LINE__,
                     {std::to_string(settings_.maxViews)});
    }
    subscription.ID = NextId(connection);
    if (subscription.ID == 0) {
      return Failure(kErrorNoViewIds, Common::Msg::ViewhostNoViewIds, __LINE__, {});
    }
    connection.subscribers[subscription.ID] = std::make_shared<Subscriber>();
  }
  return Reply(call.method, settings_.maxSnapshotObjects, settings_.maxSnapshotBytes,
               [&](Serialization::Serializer& out) {
                 Binding::Detail::WriteArgument(out, "subscription", subscription);
               });
}

Parvel::Server::CallResult ViewService::AddInterest(const Parvel::Server::CallContext& call) {
  Dml::ViewManagement::TopicSpec spec;
  const Common::Error read = ReadRequest(call, [&](auto& in) {
    Serialization::ScopedTagReader element(in, Serialization::Tag("spec", true));
    Binding::Detail::ReadArgument(in, "Subscription", spec.Subscription);
    Binding::Detail::ReadArgument(in, "Interest", spec.Interest);
  });
  if (read.GetCode() != 0) return {read, {}};
  const auto unknown = [&](int line) {
    return Failure(kErrorUnknownSubscriber, Common::Msg::ViewhostUnknownSubscriber, line,
                   {std::to_string(spec.Subscription)});
  };
  if (!FindSubscriber(call.connectionId, spec.Subscription)) return unknown(__LINE__);
  Slot slot(*this, call.connectionId);
  std::shared_ptr<DynamicView> channel;
  Dml::ViewManagement::Topic topic;
  if (auto failure = OpenLive(call, spec.Interest, "AddInterest", slot, channel, topic.Content)) {
    return *failure;
  }
  topic.ID.Subscriber = spec.Subscription;
  {
    std::lock_guard<std::mutex> lock(viewsMutex_);
    Connection& connection = connections_[call.connectionId];
    const auto subscriber = connection.subscribers.find(spec.Subscription);
    // Unsubscribed while the snapshot was taken.
    if (subscriber == connection.subscribers.end()) return unknown(__LINE__);
    topic.ID.Interest = NextId(connection);
    if (topic.ID.Interest == 0) {
      return Failure(kErrorNoViewIds, Common::Msg::ViewhostNoViewIds, __LINE__, {});
    }
    subscriber->second->channels[topic.ID.Interest] = channel;
    ++connection.channels;
    slot.Fill(connection);
    subscriber->second->generation.fetch_add(1);
  }
  Parvel::Server::CallResult reply = Reply(
      call.method, settings_.maxSnapshotObjects, settings_.maxSnapshotBytes,
      [&](Serialization::Serializer& out) { Binding::Detail::WriteArgument(out, "topic", topic); });
  if (reply.result.GetCode() != 0) {
    // The client never learns the channel: it goes again, untold.
    std::shared_ptr<DynamicView> dropped;
    std::lock_guard<std::mutex> lock(viewsMutex_);
    const auto connection = connections_.find(call.connectionId);
    if (connection != connections_.end()) {
      const auto subscriber = connection->second.subscribers.find(spec.Subscription);
      if (subscriber != connection->second.subscribers.end()) {
        dropped = DropChannel(connection->second, *subscriber->second, topic.ID.Interest);
      }
    }
    // `channel` still holds the subscription: it ends when this call returns, unlocked.
  }
  return reply;
}

Parvel::Server::CallResult ViewService::ReadSubscription(const Parvel::Server::CallContext& call) {
  uint32_t subscriberId = 0;
  const Common::Error read = ReadRequest(
      call, [&](auto& in) { Binding::Detail::ReadArgument(in, "subscriber", subscriberId); });
  if (read.GetCode() != 0) return {read, {}};
  const auto unknown = [&](int line) {
    return Failure(kErrorUnknownSubscriber, Common::Msg::ViewhostUnknownSubscriber, line,
                   {std::to_string(subscriberId)});
  };
  const std::shared_ptr<Subscriber> subscriber = FindSubscriber(call.connectionId, subscriberId);
  if (!subscriber) return unknown(__LINE__);
  if (subscriber->busy.exchange(true)) {
    return Failure(kErrorSubscriberBusy, Common::Msg::ViewhostSubscriberBusy, __LINE__,
                   {std::to_string(subscriberId)});
  }
  struct Release {
    std::atomic<bool>& busy;
    ~Release() { busy.store(false); }
  } release{subscriber->busy};

  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(settings_.longPollMs);
  const auto ended = [&] {
    return (call.canceled && call.canceled->load()) || subscriber->closed.load() ||
           std::chrono::steady_clock::now() >= deadline;
  };
  std::vector<ViewUpdate> updates;  // of the channels, each run in its channel's order
  std::vector<ViewUpdate> events;
  std::vector<uint32_t> delivering;  // the channels that have updates in `updates`
  const auto fail = [&](uint32_t number, const Common::Error& error) {
    std::shared_ptr<DynamicView> dropped;
    {
      std::lock_guard<std::mutex> lock(viewsMutex_);
      const auto connection = connections_.find(call.connectionId);
      if (connection != connections_.end()) {
        dropped = DropChannel(connection->second, *subscriber, number);
      }
    }
    // Told even when it went meanwhile: the client's channel must not wait for more.
    events.push_back(ChannelEvent(factory_, number, kChannelError, error));
  };
  const auto overflowError = [&](uint32_t number, int line) {
    return Parvel::MakeError(kErrorChannelOverflow, Common::Msg::ViewhostChannelOverflow,
                             Common::MakeLineTag(kSource, "ReadSubscription", line),
                             {std::to_string(number), std::to_string(settings_.maxQueuedUpdates),
                              std::to_string(settings_.maxSnapshotBytes)});
  };

  for (int round = 0; round < kMaxReadRounds && events.empty() && updates.empty(); ++round) {
    if (round > 0 && ended()) break;
    std::map<uint32_t, std::shared_ptr<DynamicView>> channels;
    uint64_t generation = 0;
    {
      std::lock_guard<std::mutex> lock(viewsMutex_);
      if (subscriber->closed.load()) break;
      channels = subscriber->channels;
      generation = subscriber->generation.load();
      for (uint32_t number : subscriber->removed) {
        events.push_back(ChannelEvent(factory_, number, kChannelRemoval, Common::Error()));
      }
      subscriber->removed.clear();
    }
    if (!events.empty()) break;  // told at once; the changes follow with the next pull

    struct ChannelRead {
      uint32_t number;
      std::shared_ptr<DynamicView> channel;
      std::unique_ptr<UpdateCollector> collector;
      std::unique_ptr<ReadGroup::Handler> handler;
      std::shared_ptr<Async::Job> job;
      bool canceled = false;  // by this call, when nothing came in time
    };
    ReadGroup group;
    std::vector<ChannelRead> reads;
    reads.reserve(channels.size());
    for (auto& [number, channel] : channels) {
      ChannelRead& one = reads.emplace_back();
      one.number = number;
      one.channel = channel;
      one.collector =
          std::make_unique<UpdateCollector>(factory_, settings_.maxQueuedUpdates, number);
      one.handler = std::make_unique<ReadGroup::Handler>(group);
      one.job = channel->subscription->Read(*one.collector, *one.handler);
    }
    // Until one channel has something, or the channels change, or the long poll is over.
    while (!group.WaitFor(1, std::chrono::milliseconds(20))) {
      if (ended() || subscriber->generation.load() != generation) break;
    }
    for (ChannelRead& one : reads) {
      if (!one.handler->Done() && one.job) {
        one.canceled = true;
        one.job->Cancel();
      }
    }
    // A canceled Read completes promptly, keeping what it delivered before.
    while (!group.WaitFor(reads.size(), std::chrono::milliseconds(20))) {
    }
    for (ChannelRead& one : reads) {
      if (one.channel->closed.load()) continue;  // removed meanwhile: its changes go with it
      const Common::Error result = one.handler->Result();
      if (one.collector->Overflowed()) {
        fail(one.number, overflowError(one.number, __LINE__));
      } else if (result.GetCode() != 0 && !(one.canceled && Async::IsCanceled(result))) {
        fail(one.number, result);
      } else if (!one.collector->Updates().empty()) {
        delivering.push_back(one.number);
        for (ViewUpdate& update : one.collector->Updates()) updates.push_back(std::move(update));
      }
    }
  }
  if (subscriber->closed.load()) return unknown(__LINE__);

  const auto reply = [&] {
    Dml::ViewManagement::SubscriptionContent content;
    content.TopicUpdates = updates;
    content.TopicUpdates.insert(content.TopicUpdates.end(), events.begin(), events.end());
    return Reply(call.method, settings_.maxQueuedUpdates, settings_.maxSnapshotBytes,
                 [&](Serialization::Serializer& out) {
                   Binding::Detail::WriteArgument(out, "updates", content);
                 });
  };
  Parvel::Server::CallResult result = reply();
  if (result.result.GetCode() == kErrorSnapshotTooLarge && !delivering.empty()) {
    // The changes read are lost to their channels, which cannot go on: each is told so.
    updates.clear();
    for (uint32_t number : delivering) fail(number, overflowError(number, __LINE__));
    result = reply();
  }
  return result;
}

Parvel::Server::CallResult ViewService::RemoveInterest(const Parvel::Server::CallContext& call) {
  Dml::ViewManagement::TopicID topic;
  const Common::Error read =
      ReadRequest(call, [&](auto& in) { Binding::Detail::ReadArgument(in, "topic", topic); });
  if (read.GetCode() != 0) return {read, {}};
  std::shared_ptr<DynamicView> removed;
  {
    std::lock_guard<std::mutex> lock(viewsMutex_);
    const auto connection = connections_.find(call.connectionId);
    const uint32_t issued = connection == connections_.end() ? 0 : connection->second.lastId;
    // An id this connection never gave out is a mistake; one that is gone already is removed.
    if (topic.Subscriber == 0 || topic.Interest == 0 || topic.Subscriber > issued ||
        topic.Interest > issued) {
      return Failure(kErrorUnknownTopic, Common::Msg::ViewhostUnknownTopic, __LINE__,
                     {std::to_string(topic.Subscriber), std::to_string(topic.Interest)});
    }
    const auto subscriber = connection->second.subscribers.find(topic.Subscriber);
    if (subscriber != connection->second.subscribers.end()) {
      removed = DropChannel(connection->second, *subscriber->second, topic.Interest);
      std::vector<uint32_t>& told = subscriber->second->removed;
      if (removed && told.size() < kMaxRemovalEvents) told.push_back(topic.Interest);
    }
  }
  removed.reset();  // the subscription ends here, or when a parked ReadSubscription lets go
  return Reply(call.method, settings_.maxSnapshotObjects, settings_.maxSnapshotBytes,
               [](Serialization::Serializer&) {});
}

Parvel::Server::CallResult ViewService::Unsubscribe(const Parvel::Server::CallContext& call) {
  uint32_t subscriberId = 0;
  const Common::Error read = ReadRequest(
      call, [&](auto& in) { Binding::Detail::ReadArgument(in, "subscriber", subscriberId); });
  if (read.GetCode() != 0) return {read, {}};
  std::shared_ptr<Subscriber> gone;
  std::map<uint32_t, std::shared_ptr<DynamicView>> channels;
  {
    std::lock_guard<std::mutex> lock(viewsMutex_);
    const auto connection = connections_.find(call.connectionId);
    const uint32_t issued = connection == connections_.end() ? 0 : connection->second.lastId;
    if (subscriberId == 0 || subscriberId > issued) {
      return Failure(kErrorUnknownSubscriber, Common::Msg::ViewhostUnknownSubscriber, __LINE__,
                     {std::to_string(subscriberId)});
    }
    const auto found = connection->second.subscribers.find(subscriberId);
    if (found != connection->second.subscribers.end()) {
      gone = std::move(found->second);
      connection->second.subscribers.erase(found);
      channels.swap(gone->channels);
      connection->second.channels -= channels.size();
      gone->closed.store(true);
      for (auto& [number, channel] : channels) channel->closed.store(true);
    }
  }
  channels.clear();  // outside the lock: each subscription waits for a delivery in progress
  return Reply(call.method, settings_.maxSnapshotObjects, settings_.maxSnapshotBytes,
               [](Serialization::Serializer&) {});
}

}  // namespace Viewhost
