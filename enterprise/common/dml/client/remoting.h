// The post offices of a service reached through an access point: each Report and Subscribe is
// one asynchronous view manager call, and the subscriptions it makes live on the service.
//
//   std::unique_ptr<Dml::PostOffice> office = Dml::Client::CreateRemoteViewProvider(point);
//   auto job = office->Report(entry, query, reader, handler);  // OpenStaticView goes out
//   ... handler.Completed comes once, after the reader has seen every object ...
#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include "core/common/mutex.h"
#include "enterprise/common/dml/client/subscription_dispatcher.h"
#include "enterprise/common/dml/post_office.h"
#include "enterprise/common/por/in_memory_unit_factory.h"
#include "platform/parvel/ipc_client_api.h"

namespace Dml {

// The access point given to a remote post office is empty.
inline constexpr unsigned ERROR_DISPOSED = 0xfc0017;

namespace Client {

// The limit of results that a query gets when its options name none.
inline constexpr uint32_t kDefaultResultLimit = 2000;

// Asks `accessPoint` for its view manager version: 1 gives a RemotePostOffice, any other a
// ChanneledRemotePostOffice. An empty pointer throws ERROR_DISPOSED, a failed query its error.
std::unique_ptr<Dml::PostOffice> CreateRemoteViewProvider(
    const std::shared_ptr<Binding::AccessPoint>& accessPoint);  // throws Common::Error

// Reports through static views and subscribes through dynamic views that each subscription
// polls. Report and Subscribe run on any thread; the reader calls, the filling of the holder
// and the handler's Completed come on the thread that completes the call, or inside the call
// when it fails at once. The caller keeps reader, holder and handler alive as the returned job
// says (see Dml::PostOffice).
class RemotePostOffice : public PostOffice {
 public:
  explicit RemotePostOffice(const std::shared_ptr<Binding::AccessPoint>& point);
  ~RemotePostOffice() override;

  std::shared_ptr<Async::Job> Subscribe(const Core::EntryPoint& entry, const ViewSpec& query,
                                        const std::shared_ptr<ReportReader>& reader,
                                        std::unique_ptr<Subscription>& subscription,
                                        Async::ActionHandler& handler) override;
  std::shared_ptr<Async::Job> Report(const Core::EntryPoint& entry, const ViewSpec& query,
                                     const std::shared_ptr<ReportReader>& reader,
                                     Async::ActionHandler& handler) override;

  // A copy of `query` (sharing its pattern) whose options are the completed ones; `query` stays
  // as it is. Options that are no composite raise the unit library's type mismatch.
  ViewSpec PrepareViewSpec(const ViewSpec& query, const Core::EntryPoint& entry) const;

  const std::shared_ptr<Binding::AccessPoint>& GetAccessPoint() const { return point_; }
  const Por::Construction::UnitFactory& GetFactory() const { return *factory_; }

 private:
  std::shared_ptr<Binding::AccessPoint> point_;
  std::unique_ptr<Por::Construction::InMemoryUnitFactory> factory_;
};

// Reports like RemotePostOffice; its subscriptions are channels of one server-side subscription
// per connection, fed by that connection's production cycle.
class ChanneledRemotePostOffice : public RemotePostOffice {
 public:
  explicit ChanneledRemotePostOffice(const std::shared_ptr<Binding::AccessPoint>& point);
  // Lets go of the dispatchers; one whose last reference this was ends its subscription.
  ~ChanneledRemotePostOffice() override;

  // A failure to subscribe the connection completes `handler` at once and returns an empty job.
  std::shared_ptr<Async::Job> Subscribe(const Core::EntryPoint& entry, const ViewSpec& query,
                                        const std::shared_ptr<ReportReader>& reader,
                                        std::unique_ptr<Subscription>& subscription,
                                        Async::ActionHandler& handler) override;

  // The dispatcher of the access point's current connection, made when there is none. Any
  // thread; no call goes out.
  std::shared_ptr<RemoteSubscriptionDispatcher> GetDispatcher() EXCLUDES(mutex_);

 private:
  Common::Mutex mutex_;  // held for no call
  // One per connection id; entries stay until the post office dies.
  std::map<uint32_t, std::shared_ptr<RemoteSubscriptionDispatcher>> dispatchers_ GUARDED_BY(mutex_);
};

// The options unit that leaves with a query: a copy of `options` (or a new composite when it is
// null) made with the post office's factory, holding "LimitOptions" (DWord
// kDefaultResultLimit unless the caller gave one) and the caller's "EntryPoint".
std::shared_ptr<const Por::View::Unit> CompleteRequestOptions(
    const RemotePostOffice& office, const Core::EntryPoint& entry,
    const std::shared_ptr<const Por::View::Unit>& options);

}  // namespace Client
}  // namespace Dml
