// The nine methods of the view manager on the service side.
#include "platform/viewhost/view_service.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <optional>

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
using Clock = std::chrono::steady_clock;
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

bool Canceled(const Parvel::Server::CallContext& call) { return call.cancel.stop_requested(); }

// Whole seconds, rounded up, for texts.
std::string Seconds(std::chrono::milliseconds time) {
  return std::to_string((time.count() + 999) / 1000);
}

// A unit borrowed for the length of a call, as the records hold units.
UnitPointer Borrowed(const Por::View::Unit& unit) {
  return UnitPointer(std::shared_ptr<const void>(), &unit);
}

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

// Writes each object of a subscription's snapshot as a reply item, up to the bounds of objects
// and of `room` bytes; an object beyond them only marks the overflow, which wakes the waiting
// call, which then cancels the job. The store's delivering thread, then the waiting call once
// the job has completed.
class SnapshotItems : public Dml::ReportReader {
 public:
  SnapshotItems(size_t maxObjects, size_t room, std::shared_ptr<Wakeup> wakeup)
      : maxObjects_(maxObjects), room_(room), wakeup_(std::move(wakeup)) {}
  void OnObject(const Por::View::Unit& object) override {
    if (overflowed_.load() || failure_.GetCode() != 0) return;
    try {
      std::string item = UnitItem(object);
      if (items_.size() >= maxObjects_ || bytes_ + item.size() > room_) {
        items_.clear();
        items_.shrink_to_fit();
        overflowed_.store(true);
        wakeup_->Wake();
        return;
      }
      bytes_ += item.size();
      items_.push_back(std::move(item));
    } catch (const Common::Error& error) {
      failure_ = error;
    }
  }
  bool Overflowed() const { return overflowed_.load(); }
  const Common::Error& Failure() const { return failure_; }
  std::vector<std::string>& Items() { return items_; }

 private:
  const size_t maxObjects_;
  const size_t room_;
  const std::shared_ptr<Wakeup> wakeup_;
  std::vector<std::string> items_;
  size_t bytes_ = 0;
  Common::Error failure_;
  std::atomic<bool> overflowed_{false};
};

// Writes the changes of one Read as reply items. A change larger than `room` cannot be sent at
// all: it is noted, and every later change of the Read is dropped, since the view cannot go on
// without it. A channel's changes carry the channel's number on their keys. The subscription's
// thread, then the pull once the Read has completed.
class UpdateItems : public Dml::SubscriptionReader {
 public:
  UpdateItems(const Por::Construction::UnitFactory& factory, size_t room, uint32_t channel)
      : factory_(factory), room_(room), channel_(channel) {}
  void OnCreated(const Por::View::Unit& object) override {
    Add(ViewUpdate::kCreated, object, nullptr);
  }
  void OnUpdated(const Por::View::Unit& key, const Por::View::Unit& diff) override {
    Add(ViewUpdate::kUpdated, key, &diff);
  }
  void OnDeleted(const Por::View::Unit& key) override { Add(ViewUpdate::kDeleted, key, nullptr); }

  std::vector<std::string>& Items() { return items_; }
  // The size of the change that did not fit, 0 when all did.
  size_t TooLarge() const { return tooLarge_; }
  const Common::Error& Failure() const { return failure_; }

 private:
  void Add(uint32_t type, const Por::View::Unit& key, const Por::View::Unit* diff) {
    if (tooLarge_ != 0 || failure_.GetCode() != 0) return;
    try {
      ViewUpdate update;
      update.Type = type;
      if (channel_ != 0) {
        std::unique_ptr<Por::Construction::Unit> copy = Por::Util::CopyUnit(key, factory_);
        if (copy) {
          // A stored key with a trait of that name would make the number unreadable.
          copy->Traits().Remove(kChannelId);
          copy->Traits().Add(factory_.CreateTrait(kChannelId, factory_.CreateDWord(channel_)));
        }
        update.Key = UnitPointer(std::move(copy));
      } else {
        update.Key = Borrowed(key);
      }
      if (diff) update.PackedUpdate = Borrowed(*diff);
      std::string item = UpdateItem(update);
      if (item.size() > room_) {
        tooLarge_ = item.size();
        return;
      }
      items_.push_back(std::move(item));
    } catch (const Common::Error& error) {
      failure_ = error;
    }
  }

  const Por::Construction::UnitFactory& factory_;
  const size_t room_;
  const uint32_t channel_;
  std::vector<std::string> items_;
  size_t tooLarge_ = 0;
  Common::Error failure_;
};

// The item of an event of channel `channel` for the client's dispatcher: a key whose own value is
// `error`, marked with the channel's number and the event's kind.
std::string ChannelEvent(const Por::Construction::UnitFactory& factory, uint32_t channel,
                         const Por::NameKey& kind, const Common::Error& error) {
  std::unique_ptr<Por::Construction::Unit> key = factory.CreateError(error);
  key->Traits().Add(factory.CreateTrait(kChannelId, factory.CreateDWord(channel)));
  key->Traits().Add(factory.CreateTrait(kind, factory.CreateNil()));
  ViewUpdate event;
  event.Key = UnitPointer(std::move(key));
  return UpdateItem(event);
}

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

// The reply of `method` around the items of its one vector, which `writeResults` writes empty.
template <class Write>
ReplyFrame Frame(uint32_t method, Write writeResults) {
  Parvel::Server::CallResult empty = Reply(method, 0, SIZE_MAX, writeResults);
  if (empty.result.GetCode() != 0) throw empty.result;
  return ReplyFrame::Split(empty.packet, MethodName(method));
}

// Puts a reply together from its frame and items.
std::string Packet(const ReplyFrame& frame, const std::vector<std::string>& items) {
  std::string packet = frame.Head();
  for (const std::string& item : items) packet += item;
  packet += frame.Tail();
  return packet;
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

// A store job with what it borrows: it keeps itself until its handler has completed, so that a
// call may give up on a job that does not end when told to, and wakes `wakeup` when it does.
class Pending : public Async::ActionHandler {
 public:
  explicit Pending(std::shared_ptr<Wakeup> wakeup) : wakeup_(std::move(wakeup)) {}
  void Completed(const Common::Error& result) override {
    std::shared_ptr<Pending> keep;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      result_ = result;
      keep = std::move(self_);
    }
    done_.store(true);
    // Also when the job completes before Start has returned; then `keep` is not the last owner.
    wakeup_->Wake();
    // `keep` may be the last owner: nothing of this object is used after here.
  }
  bool Done() const { return done_.load(); }
  Common::Error Result() {
    std::lock_guard<std::mutex> lock(mutex_);
    return result_;
  }
  // Tells the job to stop; it completes soon after, normally.
  void Cancel() {
    std::shared_ptr<Async::Job> job;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      job = job_;
    }
    if (job) job->Cancel();
  }
  const std::shared_ptr<Wakeup>& Waker() const { return wakeup_; }

 protected:
  // Starts the job with `start(handler)` on behalf of `self`, this object's owner.
  template <class StartJob>
  void Begin(const std::shared_ptr<Pending>& self, StartJob start) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      self_ = self;
    }
    std::shared_ptr<Async::Job> job = start(static_cast<Async::ActionHandler&>(*this));
    std::lock_guard<std::mutex> lock(mutex_);
    job_ = std::move(job);
  }

 private:
  const std::shared_ptr<Wakeup> wakeup_;
  std::atomic<bool> done_{false};
  std::mutex mutex_;  // guards result_, self_ and job_
  Common::Error result_;
  std::shared_ptr<Pending> self_;  // until completed
  std::shared_ptr<Async::Job> job_;
};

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
  // Woken when the view closes and when its Read completes; a channel's pull waits on its
  // subscriber's instead.
  const std::shared_ptr<Wakeup> wakeup = std::make_shared<Wakeup>();
  std::mutex readMutex;  // guards reading and readerCancel
  std::condition_variable readEnded;
  bool reading = false;          // an AcquireUpdates runs
  std::stop_token readerCancel;  // the cancel of the AcquireUpdates that runs
  // The pull that runs alone (the reader above, or the subscriber's busy one) uses these:
  // changes read and not yet sent, as reply items, oldest first. A Read is made only when none
  // are left, so they are at most one Read's batch, which the store bounds.
  std::deque<std::string> held;
  Common::Error failure;  // ends the view once `held` has been sent
};

// A subscriber and its channels, numbered by the connection's ids.
struct ViewService::Subscriber {
  std::atomic<bool> closed{false};  // ends a parked ReadSubscription
  std::atomic<bool> busy{false};    // a ReadSubscription runs
  // Changes whenever a channel comes or goes: a parked ReadSubscription looks again.
  std::atomic<uint64_t> generation{0};
  // Woken when the subscriber closes, its channels change or one of their Reads completes.
  const std::shared_ptr<Wakeup> wakeup = std::make_shared<Wakeup>();
  // Guarded by the service's viewsMutex_:
  std::map<uint32_t, std::shared_ptr<DynamicView>> channels;
  std::vector<uint32_t> removed;  // channels removed since the last ReadSubscription
  // The ReadSubscription that runs alone uses this: the items of channel events not yet sent.
  std::deque<std::string> untold;
};

namespace {

using DynamicView = ViewService::DynamicView;

// One Read of a view's or a channel's subscription; it keeps the view (and so the
// subscription) until the Read completes.
class PendingRead : public Pending {
 public:
  static std::shared_ptr<PendingRead> Start(const std::shared_ptr<DynamicView>& view,
                                            std::shared_ptr<Wakeup> wakeup,
                                            const Por::Construction::UnitFactory& factory,
                                            size_t room, uint32_t channel) {
    auto read = std::shared_ptr<PendingRead>(
        new PendingRead(view, std::move(wakeup), factory, room, channel));
    read->Begin(read, [&](Async::ActionHandler& handler) {
      return view->subscription->Read(read->items_, handler);
    });
    return read;
  }
  // After Done only.
  UpdateItems& Items() { return items_; }

 private:
  PendingRead(std::shared_ptr<DynamicView> view, std::shared_ptr<Wakeup> wakeup,
              const Por::Construction::UnitFactory& factory, size_t room, uint32_t channel)
      : Pending(std::move(wakeup)), view_(std::move(view)), items_(factory, room, channel) {}

  const std::shared_ptr<DynamicView> view_;
  UpdateItems items_;
};

// The opening of a subscription with its snapshot; it keeps what the post office borrows.
class PendingOpen : public Pending {
 public:
  static std::shared_ptr<PendingOpen> Start(Dml::PostOffice& office, const char* function,
                                            const Dml::ViewSpec& query, size_t maxObjects,
                                            size_t room) {
    auto wakeup = std::make_shared<Wakeup>();
    auto open = std::shared_ptr<PendingOpen>(new PendingOpen(
        function, query, std::make_shared<SnapshotItems>(maxObjects, room, wakeup), wakeup));
    open->Begin(open, [&](Async::ActionHandler& handler) {
      return office.Subscribe(open->entry_, open->query_, open->reader_, open->view_->subscription,
                              handler);
    });
    return open;
  }
  // After Done only.
  SnapshotItems& Reader() { return *reader_; }
  const std::shared_ptr<DynamicView>& View() const { return view_; }

 private:
  PendingOpen(const char* function, const Dml::ViewSpec& query,
              std::shared_ptr<SnapshotItems> reader, std::shared_ptr<Wakeup> wakeup)
      : Pending(std::move(wakeup)),
        entry_(Common::MakeLineTag(kSource, function, __LINE__)),
        query_(query),
        reader_(std::move(reader)),
        view_(std::make_shared<DynamicView>()) {}

  const Core::EntryPoint entry_;
  const Dml::ViewSpec query_;
  const std::shared_ptr<SnapshotItems> reader_;
  const std::shared_ptr<DynamicView> view_;
};

}  // namespace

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
      control_(control) {
  const std::vector<UnitPointer> noUnits;
  const std::vector<ViewUpdate> noUpdates;
  staticFrame_ = Frame(2, [&](Serialization::Serializer& out) {
    Binding::Detail::WriteArgument(out, "snapshot", noUnits);
  });
  updatesFrame_ = Frame(3, [&](Serialization::Serializer& out) {
    Binding::Detail::WriteArgument(out, "updates", noUpdates);
  });
  contentFrame_ = Frame(7, [&](Serialization::Serializer& out) {
    Binding::Detail::WriteArgument(out, "updates", Dml::ViewManagement::SubscriptionContent{});
  });
  dynamicFrameBound_ = Frame(1, [&](Serialization::Serializer& out) {
                         Binding::Detail::WriteArgument(out, "viewID", uint32_t{UINT32_MAX});
                         Binding::Detail::WriteArgument(out, "snapshot", noUnits);
                       }).Size();
  Dml::ViewManagement::Topic topic;
  topic.ID.Subscriber = UINT32_MAX;
  topic.ID.Interest = UINT32_MAX;
  topicFrameBound_ = Frame(6, [&](Serialization::Serializer& out) {
                       Binding::Detail::WriteArgument(out, "topic", topic);
                     }).Size();
}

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
  // A delay that a cancel or a lost connection cuts short.
  if (const uint32_t delay = control_.DelayMs()) {
    Wakeup wakeup;
    wakeup.WaitUntil(Clock::now() + std::chrono::milliseconds(delay), call.cancel,
                     [&] { return Canceled(call); });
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

  // The report runs on this thread: a cancel, the caps or the deadline stop it before its next
  // row, whether the rows match or not.
  ReportCancel stop;
  auto writer = std::make_shared<SnapshotWriter>(staticFrame_, settings_.maxSnapshotObjects,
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
  // An id that is not open is closed already; a parked AcquireUpdates wakes and ends.
  if (closed) {
    closed->closed.store(true);
    closed->wakeup->Wake();
  }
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
  for (auto& [id, view] : gone.views) {
    view->closed.store(true);
    view->wakeup->Wake();
  }
  for (auto& [id, subscriber] : gone.subscribers) {
    subscriber->closed.store(true);
    for (auto& [number, channel] : subscriber->channels) channel->closed.store(true);
    subscriber->wakeup->Wake();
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
    size_t room, Slot& slot, std::shared_ptr<DynamicView>& view,
    std::vector<std::string>& snapshot) {
  if (!slot.Take()) {
    return Failure(kErrorTooManyViews, Common::Msg::ViewhostTooManyViews, __LINE__,
                   {std::to_string(settings_.maxViews)});
  }
  // The store takes the snapshot and the subscription's starting point in one read.
  const std::shared_ptr<PendingOpen> open =
      PendingOpen::Start(office_, function, query, settings_.maxSnapshotObjects, room);
  const std::shared_ptr<Wakeup>& wakeup = open->Waker();
  const auto deadline = Clock::now() + settings_.reportTimeout;
  wakeup->WaitUntil(deadline, call.cancel,
                    [&] { return open->Done() || Canceled(call) || open->Reader().Overflowed(); });
  if (!open->Done()) {
    const bool late = Clock::now() >= deadline;
    open->Cancel();
    // A job that does not end is left to itself: it keeps what it uses until it completes.
    const bool ended =
        wakeup->WaitUntil(Clock::now() + settings_.stopBound, [&] { return open->Done(); });
    if (late || !ended) {
      return Failure(kErrorReportTimeout, Common::Msg::ViewhostReportTimeout, __LINE__,
                     {Seconds(ended ? settings_.reportTimeout : settings_.stopBound)});
    }
  }
  // The job has completed: its reader and its view are no longer used by it.
  if (open->Reader().Overflowed()) {
    return Failure(
        kErrorSnapshotTooLarge, Common::Msg::ViewhostSnapshotTooLarge, __LINE__,
        {std::to_string(settings_.maxSnapshotObjects), std::to_string(settings_.maxSnapshotBytes)});
  }
  const Common::Error result = open->Result();
  if (result.GetCode() != 0) return Parvel::Server::CallResult{result, {}};
  if (open->Reader().Failure().GetCode() != 0) {
    return Parvel::Server::CallResult{open->Reader().Failure(), {}};
  }
  if (!open->View()->subscription) {
    return Failure(kErrorBadRequest, Common::Msg::ViewhostBadRequest, __LINE__,
                   {MethodName(call.method), "no subscription"});
  }
  view = open->View();
  snapshot = std::move(open->Reader().Items());
  return std::nullopt;
}

Parvel::Server::CallResult ViewService::OpenDynamicView(const Parvel::Server::CallContext& call) {
  Dml::ViewSpec spec;
  const Common::Error read = ReadRequest(
      call, [&](auto& in) { Binding::Detail::ReadArgument(in, "specification", spec); });
  if (read.GetCode() != 0) return {read, {}};

  Slot slot(*this, call.connectionId);
  std::shared_ptr<DynamicView> view;
  std::vector<std::string> snapshot;
  const size_t room =
      settings_.maxSnapshotBytes - std::min(settings_.maxSnapshotBytes, dynamicFrameBound_);
  if (auto failure = OpenLive(call, spec, "OpenDynamicView", room, slot, view, snapshot)) {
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
  Parvel::Server::CallResult reply;
  try {
    const ReplyFrame frame = Frame(call.method, [&](Serialization::Serializer& out) {
      Binding::Detail::WriteArgument(out, "viewID", viewId);
      Binding::Detail::WriteArgument(out, "snapshot", std::vector<UnitPointer>{});
    });
    reply.packet = Packet(frame, snapshot);
  } catch (const Common::Error& error) {
    reply.result = error;
  }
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
  {
    // A poll that its client canceled is still ending here; the client's next poll waits for it
    // (briefly) rather than being refused. A poll that runs on is refused at once.
    std::unique_lock<std::mutex> lock(view->readMutex);
    view->readEnded.wait_for(lock, std::chrono::seconds(1), [&] {
      return !view->reading || !view->readerCancel.stop_requested();
    });
    if (view->reading) {
      return Failure(kErrorViewBusy, Common::Msg::ViewhostViewBusy, __LINE__,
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
  const auto closed = [&] {
    return Failure(kErrorUnknownView, Common::Msg::ViewhostUnknownView, __LINE__,
                   {std::to_string(viewId)});
  };
  const auto fail = [&](const Parvel::Server::CallResult& failure) {
    // The changes after it are lost to the client, so the view cannot go on.
    Forget(call.connectionId, viewId);
    view->closed.store(true);
    return failure;
  };

  // Changes held from the last pull go first; only when none are left is the store read again.
  if (view->held.empty() && view->failure.GetCode() == 0) {
    const size_t room =
        settings_.maxSnapshotBytes - std::min(settings_.maxSnapshotBytes, updatesFrame_.Size());
    const std::shared_ptr<PendingRead> pull =
        PendingRead::Start(view, view->wakeup, factory_, room, 0);
    view->wakeup->WaitUntil(Clock::now() + std::chrono::milliseconds(settings_.longPollMs),
                            call.cancel,
                            [&] { return pull->Done() || Canceled(call) || view->closed.load(); });
    // A long poll that ran out is canceled by us: the reply holds what came, possibly nothing.
    const bool stopped = !pull->Done();
    if (stopped) {
      pull->Cancel();
      if (!view->wakeup->WaitUntil(Clock::now() + settings_.stopBound,
                                   [&] { return pull->Done(); })) {
        // The Read keeps the view until it completes; the client opens another.
        return fail(Failure(kErrorReportTimeout, Common::Msg::ViewhostReportTimeout, __LINE__,
                            {Seconds(settings_.stopBound)}));
      }
    }
    // The Read has completed: its items are no longer used by it.
    if (view->closed.load()) return closed();
    const Common::Error result = pull->Result();
    if (result.GetCode() != 0 && !(stopped && Async::IsCanceled(result))) return {result, {}};
    UpdateItems& items = pull->Items();
    for (std::string& item : items.Items()) view->held.push_back(std::move(item));
    if (items.Failure().GetCode() != 0) {
      view->failure = items.Failure();
    } else if (items.TooLarge() != 0) {
      view->failure = Parvel::MakeError(kErrorViewOverflow, Common::Msg::ViewhostViewOverflow,
                                        Common::MakeLineTag(kSource, "AcquireUpdates", __LINE__),
                                        {std::to_string(viewId), std::to_string(items.TooLarge()),
                                         std::to_string(settings_.maxSnapshotBytes)});
    }
  }
  if (view->closed.load()) return closed();
  if (view->held.empty() && view->failure.GetCode() != 0) return fail({view->failure, {}});

  // What fits, in order; each item fits alone.
  std::string packet = updatesFrame_.Head();
  const size_t most = settings_.maxSnapshotBytes -
                      std::min(settings_.maxSnapshotBytes, updatesFrame_.Tail().size());
  for (size_t n = 0; n < settings_.maxQueuedUpdates && !view->held.empty() &&
                     packet.size() + view->held.front().size() <= most;
       ++n) {
    packet += view->held.front();
    view->held.pop_front();
  }
  packet += updatesFrame_.Tail();
  return {Common::Error(), std::move(packet)};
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
  subscriber.wakeup->Wake();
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
  std::vector<std::string> content;
  const size_t room =
      settings_.maxSnapshotBytes - std::min(settings_.maxSnapshotBytes, topicFrameBound_);
  if (auto failure = OpenLive(call, spec.Interest, "AddInterest", room, slot, channel, content)) {
    return *failure;
  }
  Dml::ViewManagement::Topic topic;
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
    subscriber->second->wakeup->Wake();
  }
  Parvel::Server::CallResult reply;
  try {
    const ReplyFrame frame = Frame(call.method, [&](Serialization::Serializer& out) {
      Binding::Detail::WriteArgument(out, "topic", topic);
    });
    reply.packet = Packet(frame, content);
  } catch (const Common::Error& error) {
    reply.result = error;
  }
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

  const auto deadline = Clock::now() + std::chrono::milliseconds(settings_.longPollMs);
  const auto ended = [&] {
    return Canceled(call) || subscriber->closed.load() || Clock::now() >= deadline;
  };
  const std::shared_ptr<Wakeup>& wakeup = subscriber->wakeup;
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
    try {
      subscriber->untold.push_back(ChannelEvent(factory_, number, kChannelError, error));
    } catch (const Common::Error&) {
      // An event that cannot be written is not told; the channel has gone all the same.
    }
  };
  const size_t room =
      settings_.maxSnapshotBytes - std::min(settings_.maxSnapshotBytes, contentFrame_.Size());
  // Something to send: events, or changes or a failure that a channel holds.
  const auto ready = [&](const std::map<uint32_t, std::shared_ptr<DynamicView>>& channels) {
    if (!subscriber->untold.empty()) return true;
    for (const auto& [number, channel] : channels) {
      if (!channel->held.empty() || channel->failure.GetCode() != 0) return true;
    }
    return false;
  };

  std::map<uint32_t, std::shared_ptr<DynamicView>> channels;
  for (int round = 0; round < kMaxReadRounds; ++round) {
    if (round > 0 && ended()) break;
    uint64_t generation = 0;
    {
      std::lock_guard<std::mutex> lock(viewsMutex_);
      if (subscriber->closed.load()) break;
      channels = subscriber->channels;
      generation = subscriber->generation.load();
      for (uint32_t number : subscriber->removed) {
        if (subscriber->untold.size() >= kMaxRemovalEvents) break;
        try {
          subscriber->untold.push_back(
              ChannelEvent(factory_, number, kChannelRemoval, Common::Error()));
        } catch (const Common::Error&) {
          // Only cleanup: a removal that cannot be written is not told.
        }
      }
      subscriber->removed.clear();
    }
    if (ready(channels)) break;  // told at once; the changes follow with the next pull

    struct ChannelRead {
      uint32_t number;
      std::shared_ptr<DynamicView> channel;
      std::shared_ptr<PendingRead> pull;
    };
    std::vector<ChannelRead> reads;
    reads.reserve(channels.size());
    for (auto& [number, channel] : channels) {
      reads.push_back(
          {number, channel, PendingRead::Start(channel, wakeup, factory_, room, number)});
    }
    const auto anyDone = [&] {
      for (const ChannelRead& one : reads) {
        if (one.pull->Done()) return true;
      }
      return false;
    };
    // Until one channel has something, or the channels change, or the long poll is over.
    wakeup->WaitUntil(deadline, call.cancel, [&] {
      return anyDone() || Canceled(call) || subscriber->closed.load() ||
             subscriber->generation.load() != generation;
    });
    std::vector<bool> stopped(reads.size(), false);
    for (size_t i = 0; i < reads.size(); ++i) {
      if (!reads[i].pull->Done()) {
        stopped[i] = true;
        reads[i].pull->Cancel();
      }
    }
    // A canceled Read completes promptly, keeping what it delivered before; one that does not
    // is left to itself and its channel goes.
    const auto allDone = [&] {
      for (const ChannelRead& one : reads) {
        if (!one.pull->Done()) return false;
      }
      return true;
    };
    wakeup->WaitUntil(Clock::now() + settings_.stopBound, allDone);
    for (size_t i = 0; i < reads.size(); ++i) {
      ChannelRead& one = reads[i];
      if (!one.pull->Done()) {
        fail(one.number,
             Parvel::MakeError(kErrorReportTimeout, Common::Msg::ViewhostReportTimeout,
                               Common::MakeLineTag(kSource, "ReadSubscription", __LINE__),
                               {Seconds(settings_.stopBound)}));
        continue;
      }
      if (one.channel->closed.load()) continue;  // removed meanwhile: its changes go with it
      const Common::Error result = one.pull->Result();
      if (result.GetCode() != 0 && !(stopped[i] && Async::IsCanceled(result))) {
        fail(one.number, result);
        continue;
      }
      UpdateItems& items = one.pull->Items();
      for (std::string& item : items.Items()) one.channel->held.push_back(std::move(item));
      if (items.Failure().GetCode() != 0) {
        one.channel->failure = items.Failure();
      } else if (items.TooLarge() != 0) {
        one.channel->failure =
            Parvel::MakeError(kErrorChannelOverflow, Common::Msg::ViewhostChannelOverflow,
                              Common::MakeLineTag(kSource, "ReadSubscription", __LINE__),
                              {std::to_string(one.number), std::to_string(items.TooLarge()),
                               std::to_string(settings_.maxSnapshotBytes)});
      }
    }
    if (ready(channels)) break;
  }
  if (subscriber->closed.load()) return unknown(__LINE__);

  // What fits, in order: the events told before, each channel's changes and then its failure,
  // and the events of this pull. Each item fits alone.
  std::string packet = contentFrame_.Head();
  const size_t most = settings_.maxSnapshotBytes -
                      std::min(settings_.maxSnapshotBytes, contentFrame_.Tail().size());
  const auto tell = [&] {
    while (!subscriber->untold.empty()) {
      const std::string& event = subscriber->untold.front();
      // An event larger than any reply (a cap of a few hundred bytes) can never be told.
      if (contentFrame_.Head().size() + event.size() <= most) {
        if (packet.size() + event.size() > most) break;
        packet += event;
      }
      subscriber->untold.pop_front();
    }
  };
  tell();
  for (auto& [number, channel] : channels) {
    if (channel->closed.load()) continue;
    for (size_t n = 0; n < settings_.maxQueuedUpdates && !channel->held.empty() &&
                       packet.size() + channel->held.front().size() <= most;
         ++n) {
      packet += channel->held.front();
      channel->held.pop_front();
    }
    if (channel->held.empty() && channel->failure.GetCode() != 0) fail(number, channel->failure);
  }
  tell();
  packet += contentFrame_.Tail();
  return {Common::Error(), std::move(packet)};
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
      gone->wakeup->Wake();
    }
  }
  channels.clear();  // outside the lock: each subscription waits for a delivery in progress
  return Reply(call.method, settings_.maxSnapshotObjects, settings_.maxSnapshotBytes,
               [](Serialization::Serializer&) {});
}

}  // namespace Viewhost
