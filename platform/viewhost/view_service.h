// The view manager as a service: serves component 271 over the transport from a store's post
// office. Static views come from the store's reports, dynamic views and the channels of a
// subscriber from its subscriptions.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/common/error.h"
#include "enterprise/common/dml/post_office.h"
#include "enterprise/common/por/unit_factory.h"
#include "platform/parvel/server/service_server.h"
#include "platform/viewhost/call_watch.h"
#include "platform/viewhost/reply_packet.h"
#include "platform/viewhost/store_reports.h"

namespace Viewhost {

inline constexpr uint32_t kComponent = 271;
inline constexpr uint32_t kMethods = 9;

inline constexpr unsigned kErrorRefusedByVersion = 0xAE0002;
inline constexpr unsigned kErrorUnknownMethod = 0xAE0003;
inline constexpr unsigned kErrorSnapshotTooLarge = 0xAE0004;
inline constexpr unsigned kErrorBadRequest = 0xAE0005;
inline constexpr unsigned kErrorReportTimeout = 0xAE0006;
inline constexpr unsigned kErrorUsage = 0xAE0007;
inline constexpr unsigned kErrorUnknownView = 0xAE0008;
inline constexpr unsigned kErrorViewOverflow = 0xAE0009;
inline constexpr unsigned kErrorViewBusy = 0xAE000A;
inline constexpr unsigned kErrorNoViewIds = 0xAE000B;
inline constexpr unsigned kErrorUnknownSubscriber = 0xAE000C;
inline constexpr unsigned kErrorUnknownTopic = 0xAE000D;
inline constexpr unsigned kErrorTooManyViews = 0xAE000E;
inline constexpr unsigned kErrorSubscriberBusy = 0xAE000F;
inline constexpr unsigned kErrorChannelOverflow = 0xAE0010;
inline constexpr unsigned kErrorReplyLayout = 0xAE0011;

struct ServiceSettings {
  std::vector<uint32_t> services;  // the service ids answered as
  uint32_t interfaceVersion = 2;   // 1 refuses methods 5 to 9
  size_t maxSnapshotObjects = 100000;
  // Any reply packet, counted while it is written; well below the transport's frame cap. A pull
  // sends what fits and leaves the rest for the next pull.
  size_t maxSnapshotBytes = 8u << 20;
  std::chrono::milliseconds reportTimeout{60000};
  uint32_t longPollMs = 2000;       // how long AcquireUpdates and ReadSubscription wait
  size_t maxQueuedUpdates = 10000;  // per view or channel and pull; the rest follows
  size_t maxViews = 64;  // dynamic views and channels open per connection (each holds a thread)
  // How long a store job that was told to stop may take to end before its call gives up on it.
  std::chrono::milliseconds stopBound{2000};
};

// What a test can change while the service runs, and what it can read back. Thread-safe.
class TestControl {
 public:
  // Calls of `method` fail with `code` from now on (0 lets them succeed again).
  void SetFailure(uint32_t method, unsigned code);
  unsigned Failure(uint32_t method);
  void SetDelayMs(uint32_t ms) { delayMs_.store(ms); }
  uint32_t DelayMs() const { return delayMs_.load(); }
  void Count(uint32_t method);
  // "m1=<n> m2=<n> ... m9=<n>": the calls received per method.
  std::string Counts();

 private:
  std::mutex mutex_;  // guards failures_
  std::map<uint32_t, unsigned> failures_;
  std::atomic<uint32_t> delayMs_{0};
  std::array<std::atomic<uint64_t>, kMethods + 1> counts_{};
};

// Borrows the post office (subscriptions), the reports (static views), the factory and the
// control, which outlive it; owns the watch of the static views' cancels and deadlines. Any
// thread.
class ViewService : public Parvel::Server::ServiceHandler {
 public:
  ViewService(const ServiceSettings& settings, Dml::PostOffice& office, StoreReports& reports,
              const Por::Construction::UnitFactory& factory, TestControl& control);

  bool ServesService(uint32_t service) override;
  bool GetComponentVersion(uint32_t component, uint32_t& version, uint32_t& second) override;
  Parvel::Server::CallResult HandleCall(const Parvel::Server::CallContext& call) override;
  // Closes the dynamic views, subscribers and channels of the connection.
  void OnConnectionClosed(uint32_t connectionId) override;

  struct DynamicView;
  struct Subscriber;

 private:
  struct Connection {
    // View, subscriber and channel ids come from one count and are never reused on a connection.
    uint32_t lastId = 0;
    std::map<uint32_t, std::shared_ptr<DynamicView>> views;
    std::map<uint32_t, std::shared_ptr<Subscriber>> subscribers;
    size_t channels = 0;  // of all its subscribers
    size_t reserved = 0;  // views and channels being opened
  };
  class Slot;

  // Opens the store's subscription of `query` for a dynamic view or a channel, in a place of the
  // connection's bound that `slot` takes; fills `view` and `snapshot` (the reply items of its
  // objects, at most `room` bytes of them), or gives the failure.
  std::optional<Parvel::Server::CallResult> OpenLive(const Parvel::Server::CallContext& call,
                                                     const Dml::ViewSpec& query,
                                                     const char* function, size_t room, Slot& slot,
                                                     std::shared_ptr<DynamicView>& view,
                                                     std::vector<std::string>& snapshot);
  Parvel::Server::CallResult OpenDynamicView(const Parvel::Server::CallContext& call);
  Parvel::Server::CallResult OpenStaticView(const Parvel::Server::CallContext& call);
  Parvel::Server::CallResult AcquireUpdates(const Parvel::Server::CallContext& call);
  Parvel::Server::CallResult CloseView(const Parvel::Server::CallContext& call);
  Parvel::Server::CallResult Subscribe(const Parvel::Server::CallContext& call);
  Parvel::Server::CallResult AddInterest(const Parvel::Server::CallContext& call);
  Parvel::Server::CallResult ReadSubscription(const Parvel::Server::CallContext& call);
  Parvel::Server::CallResult RemoveInterest(const Parvel::Server::CallContext& call);
  Parvel::Server::CallResult Unsubscribe(const Parvel::Server::CallContext& call);
  std::shared_ptr<DynamicView> FindView(uint32_t connectionId, uint32_t viewId);
  void Forget(uint32_t connectionId, uint32_t viewId);
  std::shared_ptr<Subscriber> FindSubscriber(uint32_t connectionId, uint32_t subscriberId);
  // Takes channel `number` out of its subscriber; null when it is gone already. Lock held.
  std::shared_ptr<DynamicView> DropChannel(Connection& connection, Subscriber& subscriber,
                                           uint32_t number);
  // A fresh id of the connection, 0 when they are used up. Lock held.
  static uint32_t NextId(Connection& connection);

  const ServiceSettings settings_;
  // The replies around their items; the dynamic ones with the largest ids, as bounds.
  ReplyFrame staticFrame_;
  ReplyFrame updatesFrame_;
  ReplyFrame contentFrame_;
  size_t dynamicFrameBound_ = 0;
  size_t topicFrameBound_ = 0;
  Dml::PostOffice& office_;
  StoreReports& reports_;
  const Por::Construction::UnitFactory& factory_;
  TestControl& control_;
  CallWatch watch_;
  std::mutex viewsMutex_;  // guards connections_
  std::map<uint32_t, Connection> connections_;
};

// The method's name, for texts ("OpenStaticView"); "?" outside 1 to 9.
const char* MethodName(uint32_t method);

}  // namespace Viewhost
