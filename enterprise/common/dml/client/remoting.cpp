// The remote post offices and the command jobs that run their view manager calls.
#include "enterprise/common/dml/client/remoting.h"

#include <utility>

#include "core/common/catalogue.h"
#include "core/common/line_tag.h"
#include "enterprise/common/async/complete_immediately.h"
#include "enterprise/common/async/error.h"
#include "enterprise/common/dml/check_not_null.h"
#include "enterprise/common/dml/client/async_request.h"
#include "enterprise/common/dml/client/call_deadlines.h"
#include "enterprise/common/dml/client/channel.h"
#include "enterprise/common/dml/client/request_options.h"
#include "enterprise/common/dml/client/standalone_subscription.h"
#include "enterprise/common/dml/readers.h"
#include "enterprise/common/dml/safe_invoke.h"
#include "enterprise/common/por/utils.h"
#include "platform/parvel/ipc_error.h"
#include "xidl/dml_view_common.h"

namespace Dml::Client {
namespace {

constexpr char kSource[] = "enterprise/common/dml/client/remoting";
constexpr uint32_t kViewManagerComponent = 271;

Common::LineTag Tag(const char* function, uint32_t line) {
  return Common::MakeLineTag(kSource, function, line);
}

// The reply of `method` came without the id that the call must return.
Common::Error MissingReplyId(const char16_t* method, const char* function, uint32_t line) {
  return Common::Error(
      ERROR_MISSING_REPLY_ID,
      Common::FormatOneArgument(Common::LookupMessage(Common::Msg::DmlMissingReplyId), method),
      Tag(function, line));
}

// The commands deliver through the reader without a check: an empty one is refused up front.
ReportReader& CheckedReader(const std::shared_ptr<ReportReader>& reader, const char* function,
                            uint32_t line) {
  if (!reader) throw MakeMissingArgumentError(u"reader", Tag(function, line));
  return *reader;
}

// One view manager call whose reply brings a snapshot for the caller's reader.
class ReportCommandBase : public SmartRequestRunner {
 public:
  ReportCommandBase(const std::shared_ptr<Binding::AccessPoint>& point, Async::ActionHandler& outer,
                    ViewSpec query, ReportReader& reader)
      : SmartRequestRunner(point, outer), query_(std::move(query)), reader_(&reader) {}

 protected:
  // The request of the command, bound to the command's own reply fields.
  virtual std::unique_ptr<Binding::Request> MakeRequest(const ViewSpec& query) = 0;
  // The reply's list of objects.
  virtual ViewManagement::UnitVector& GetSnapshot() = 0;

  void OnReply() override { DeliverSnapshot(); }
  // The call brings the view's objects: the service's report deadline bounds it on that side.
  uint32_t GetDeadline() override { return ReportDeadlineMs(); }

  // Hands the snapshot to the reader in reply order; the list is empty afterwards, also when
  // the reader ends the delivery with a foreign exception.
  void DeliverSnapshot() {
    ViewManagement::UnitVector snapshot;
    snapshot.swap(GetSnapshot());
    DeliverReport(snapshot, *reader_);
  }

 private:
  std::unique_ptr<Binding::Request> CreateRequest() final {
    std::unique_ptr<Binding::Request> request = MakeRequest(query_);
    // The maker has traced why; an empty request would only be refused by the library.
    if (!request) {
      throw Common::Error(Parvel::kErrorNoRequest,
                          Common::LookupMessage(Common::Msg::XidlRequestNotMade),
                          Tag("CreateRequest", __LINE__));
    }
    return request;
  }

  const ViewSpec query_;
  ReportReader* const reader_;
};

// A report command that also leaves a subscription in the caller's holder.
class SubscriptionCommandBase : public ReportCommandBase {
 public:
  SubscriptionCommandBase(const std::shared_ptr<Binding::AccessPoint>& point,
                          Async::ActionHandler& outer, ViewSpec query, ReportReader& reader,
                          std::unique_ptr<Subscription>& holder)
      : ReportCommandBase(point, outer, std::move(query), reader),
        point_(point),
        holder_(&holder) {}

 protected:
  // The subscription of the reply; a reply without the id it needs raises.
  virtual std::unique_ptr<Subscription> MakeSubscription(
      const std::shared_ptr<Binding::AccessPoint>& point) = 0;

  void OnReply() override {
    // Made before the delivery: a reader that breaks it then drops the new subscription, which
    // ends it on the service instead of leaving it open there.
    std::unique_ptr<Subscription> made = MakeSubscription(point_);
    DeliverSnapshot();
    // The previous subscription goes only now, after the new snapshot has been delivered.
    if (holder_->get() != made.get()) *holder_ = std::move(made);
  }

 private:
  const std::shared_ptr<Binding::AccessPoint> point_;
  std::unique_ptr<Subscription>* const holder_;
};

class OpenStaticViewCommand : public ReportCommandBase {
 public:
  using ReportCommandBase::ReportCommandBase;
  // The request writes into snapshot_: the call must be over before it goes.
  ~OpenStaticViewCommand() override { ReleaseRequest(); }

 private:
  std::unique_ptr<Binding::Request> MakeRequest(const ViewSpec& query) override {
    return ViewManagement::MakeOpenStaticViewRequest(query, snapshot_);
  }
  ViewManagement::UnitVector& GetSnapshot() override { return snapshot_; }

  ViewManagement::UnitVector snapshot_;
};

class OpenDynamicViewCommand : public SubscriptionCommandBase {
 public:
  using SubscriptionCommandBase::SubscriptionCommandBase;
  ~OpenDynamicViewCommand() override { ReleaseRequest(); }

 private:
  std::unique_ptr<Binding::Request> MakeRequest(const ViewSpec& query) override {
    return ViewManagement::MakeOpenDynamicViewRequest(query, viewID_, snapshot_);
  }
  ViewManagement::UnitVector& GetSnapshot() override { return snapshot_; }
  std::unique_ptr<Subscription> MakeSubscription(
      const std::shared_ptr<Binding::AccessPoint>& point) override {
    // View 0 was never opened: a subscription over it could not be read.
    if (viewID_ == 0) throw MissingReplyId(u"OpenDynamicView", "MakeSubscription", __LINE__);
    return std::make_unique<StandaloneRemoteSubscription>(point, viewID_);
  }

  uint32_t viewID_ = 0;
  ViewManagement::UnitVector snapshot_;
};

class AddChannelCommand : public SubscriptionCommandBase {
 public:
  AddChannelCommand(const std::shared_ptr<Binding::AccessPoint>& point, Async::ActionHandler& outer,
                    ViewSpec query, ReportReader& reader, std::unique_ptr<Subscription>& holder,
                    std::shared_ptr<RemoteSubscriptionDispatcher> dispatcher)
      : SubscriptionCommandBase(point, outer, std::move(query), reader, holder),
        dispatcher_(std::move(dispatcher)) {}
  ~AddChannelCommand() override { ReleaseRequest(); }

 private:
  std::unique_ptr<Binding::Request> MakeRequest(const ViewSpec& query) override {
    spec_.Subscription = dispatcher_->GetSubscriberId();
    spec_.Interest = query;
    return ViewManagement::MakeAddInterestRequest(spec_, topic_);
  }
  ViewManagement::UnitVector& GetSnapshot() override { return topic_.Content; }
  std::unique_ptr<Subscription> MakeSubscription(
      const std::shared_ptr<Binding::AccessPoint>&) override {
    // Channel 0 carries no updates: such a channel would wait for ever.
    if (topic_.ID.Interest == 0) throw MissingReplyId(u"AddInterest", "MakeSubscription", __LINE__);
    return std::make_unique<RemoteChannel>(*dispatcher_, topic_.ID.Interest);
  }

  const std::shared_ptr<RemoteSubscriptionDispatcher> dispatcher_;
  ViewManagement::TopicSpec spec_;
  ViewManagement::Topic topic_;
};

}  // namespace

std::unique_ptr<Dml::PostOffice> CreateRemoteViewProvider(
    const std::shared_ptr<Binding::AccessPoint>& accessPoint) {
  if (!accessPoint) {
    throw Common::Error(ERROR_DISPOSED, Common::LookupMessage(Common::Msg::DmlDisposed),
                        Tag("CreateRemoteViewProvider", 41));
  }
  uint32_t version = 0;
  uint32_t second = 0;
  const Common::Error queried =
      accessPoint->GetComponentVersion(kViewManagerComponent, &version, &second);
  if (queried.GetCode() != 0) throw Common::Error(queried);
  if (version == 1) return std::make_unique<RemotePostOffice>(accessPoint);
  return std::make_unique<ChanneledRemotePostOffice>(accessPoint);
}

std::shared_ptr<const Por::View::Unit> CompleteRequestOptions(
    const RemotePostOffice& office, const Core::EntryPoint& entry,
    const std::shared_ptr<const Por::View::Unit>& options) {
  const Por::Construction::UnitFactory& factory = office.GetFactory();
  std::shared_ptr<Por::Construction::Unit> completed =
      Por::Util::CopyOrCreateComposite(options, factory);
  if (!HasLimitOptions(*completed)) SetLimitOptions(*completed, kDefaultResultLimit, factory);
  SetEntryPoint(*completed, entry, factory);
  return completed;
}

RemotePostOffice::RemotePostOffice(const std::shared_ptr<Binding::AccessPoint>& point)
    : point_(point), factory_(Por::Construction::CreateInMemoryUnitFactory()) {}

RemotePostOffice::~RemotePostOffice() {
  factory_.reset();
  point_.reset();
}

ViewSpec RemotePostOffice::PrepareViewSpec(const ViewSpec& query,
                                           const Core::EntryPoint& entry) const {
  ViewSpec prepared = query;
  prepared.Options = CompleteRequestOptions(*this, entry, query.Options);
  return prepared;
}

std::shared_ptr<Async::Job> RemotePostOffice::Report(const Core::EntryPoint& entry,
                                                     const ViewSpec& query,
                                                     const std::shared_ptr<ReportReader>& reader,
                                                     Async::ActionHandler& handler) {
  ReportReader& checked = CheckedReader(reader, "Report", __LINE__);
  auto command = std::make_shared<OpenStaticViewCommand>(point_, handler,
                                                         PrepareViewSpec(query, entry), checked);
  command->Start();
  return command;
}

std::shared_ptr<Async::Job> RemotePostOffice::Subscribe(const Core::EntryPoint& entry,
                                                        const ViewSpec& query,
                                                        const std::shared_ptr<ReportReader>& reader,
                                                        std::unique_ptr<Subscription>& subscription,
                                                        Async::ActionHandler& handler) {
  ReportReader& checked = CheckedReader(reader, "Subscribe", __LINE__);
  auto command = std::make_shared<OpenDynamicViewCommand>(
      point_, handler, PrepareViewSpec(query, entry), checked, subscription);
  command->Start();
  return command;
}

ChanneledRemotePostOffice::ChanneledRemotePostOffice(
    const std::shared_ptr<Binding::AccessPoint>& point)
    : RemotePostOffice(point) {}

ChanneledRemotePostOffice::~ChanneledRemotePostOffice() {
  // Taken out under the lock, destroyed outside it: a dispatcher's end waits for its cycle.
  std::map<uint32_t, std::shared_ptr<RemoteSubscriptionDispatcher>> dispatchers;
  {
    Common::MutexLock lock(mutex_);
    dispatchers.swap(dispatchers_);
  }
  dispatchers.clear();
}

std::shared_ptr<RemoteSubscriptionDispatcher> ChanneledRemotePostOffice::GetDispatcher() {
  Common::MutexLock lock(mutex_);
  const std::shared_ptr<Binding::AccessPoint> point = GetAccessPoint();
  std::shared_ptr<RemoteSubscriptionDispatcher>& entry = dispatchers_[point->GetConnectionId()];
  if (!entry) entry = RemoteSubscriptionDispatcher::Create(point);
  return entry;
}

std::shared_ptr<Async::Job> ChanneledRemotePostOffice::Subscribe(
    const Core::EntryPoint& entry, const ViewSpec& query,
    const std::shared_ptr<ReportReader>& reader, std::unique_ptr<Subscription>& subscription,
    Async::ActionHandler& handler) {
  ReportReader& checked = CheckedReader(reader, "Subscribe", __LINE__);
  std::shared_ptr<RemoteSubscriptionDispatcher> dispatcher = GetDispatcher();
  const Common::Error started = StartProductionCycle(*dispatcher);
  if (started.GetCode() != 0) return Async::CompleteImmediately(handler, started);
  auto command =
      std::make_shared<AddChannelCommand>(GetAccessPoint(), handler, PrepareViewSpec(query, entry),
                                          checked, subscription, std::move(dispatcher));
  command->Start();
  return command;
}

}  // namespace Dml::Client
