// The view manager interface (component 271): its description, registered at start-up, its
// request makers and its synchronous proxy.
#include "xidl/dml_view_common.h"

#include <string>

#include "core/common/catalogue.h"
#include "core/common/line_tag.h"
#include "core/common/trace.h"
#include "enterprise/common/ipc/component_registry.h"
#include "enterprise/common/ipc/request_impl.h"
#include "platform/parvel/ipc_error.h"
#include "xidl/component_info_impl.h"
#include "xidl/view_management_serialization.h"

namespace {

// The source path recorded in this component's line tags. The component test compares it
// literally, so it must not simply follow a move of the file.
constexpr char kSource[] = "enterprise/ostrel/test/connectivity/xidl/dml_view_common";

// A local static is built on the first call, so the registrar can use it during start-up whatever
// the order of the other globals. It also stays alive after that call, which the registry needs
// because it returns this same pointer. The template arguments are the component, its version and
// the number of methods; a tenth method needs the 9 raised, or its number is refused as out of
// range.
Core::ComponentInfo* Description() {
  static Xidl::ComponentDescription<271, 2, 9> description(
      Common::MakeLineTag(kSource, "GetMethodInfo", 220));
  return &description;
}

// The global object's constructor does the registration, with no call from elsewhere. The object
// file must therefore really be linked in: a linker may leave out a static library member that
// nothing refers to.
struct Registrar {
  Registrar() { Binding::RegisterComponent(Description()); }
} registrar;

}  // namespace

namespace Dml::ViewManagement {
namespace {

// Must stay equal to the number in Description(), under which the interface is registered.
constexpr uint32_t kComponent = 271;
constexpr char kInterface[] = "ViewManager";
// Every request names the interface's version; methods 5 to 9 came with its second version.
constexpr uint64_t kInterfaceVersion = 2;

using Binding::Detail::RequestImpl;
using Made = std::unique_ptr<Binding::Request>;

// The request of method `number`, bound to `arguments` under `names`.
template <class Signature, class... Args>
Made Build(uint32_t number, const char* method, const typename RequestImpl<Signature>::Names& names,
           Args&&... arguments) {
  // The last two values differ for the older methods: CloseView, number 4, gets 2 and 1, while
  // Subscribe, number 5, gets 2 and 2.
  const Binding::CallDescriptor descriptor(kComponent, number, kInterface, method,
                                           kInterfaceVersion, number < 5 ? 1 : 2);
  // Forwarding passes the caller's own variables on as such, so an output like viewID reaches the
  // request's constructor as the variable itself and not as a temporary.
  return std::make_unique<RequestImpl<Signature>>(descriptor, names,
                                                  std::forward<Args>(arguments)...);
}

// The Build functions fix each method's number, name and argument names, the names in the order of
// the signature. They let a Common::Error pass, because their two kinds of caller treat it
// differently: Caught traces it and returns null, ExecuteMade returns it.
Made BuildOpenDynamicView(const Dml::ViewSpec& query, uint32_t& viewID, UnitVector& snapshot) {
  return Build<void(const Dml::ViewSpec&, uint32_t&, UnitVector&)>(
      1, "OpenDynamicView", {"specification", "viewID", "snapshot"}, query, viewID, snapshot);
}
Made BuildOpenStaticView(const Dml::ViewSpec& query, UnitVector& snapshot) {
  return Build<void(const Dml::ViewSpec&, UnitVector&)>(
      2, "OpenStaticView", {"specification", "snapshot"}, query, snapshot);
}
Made BuildAcquireUpdates(uint32_t viewID, std::vector<ViewUpdate>& updates) {
  return Build<void(uint32_t, std::vector<ViewUpdate>&)>(3, "AcquireUpdates", {"viewID", "updates"},
                                                         viewID, updates);
}
// CloseView and Unsubscribe share one request type.
Made BuildCloseView(uint32_t viewID) {
  return Build<void(uint32_t)>(4, "CloseView", {"viewID"}, viewID);
}
Made BuildSubscribe(const SubscriptionSpec& spec, Subscription& subscription) {
  return Build<void(const SubscriptionSpec&, Subscription&)>(
      5, "Subscribe", {"spec", "subscription"}, spec, subscription);
}
Made BuildAddInterest(const TopicSpec& spec, Topic& topic) {
  return Build<void(const TopicSpec&, Topic&)>(6, "AddInterest", {"spec", "topic"}, spec, topic);
}
Made BuildReadSubscription(uint32_t subscriber, SubscriptionContent& updates) {
  return Build<void(uint32_t, SubscriptionContent&)>(
      7, "ReadSubscription", {"subscriber", "updates"}, subscriber, updates);
}
Made BuildRemoveInterest(const TopicID& topic) {
  return Build<void(const TopicID&)>(8, "RemoveInterest", {"topic"}, topic);
}
// The signature is the same as that of CloseView, so the compiler cannot notice a mix-up; only the
// number 9 and the name make this another call.
Made BuildUnsubscribe(uint32_t subscriber) {
  return Build<void(uint32_t)>(9, "Unsubscribe", {"subscriber"}, subscriber);
}

// A maker's failure is no call: it is traced and the caller gets nothing to send.
template <class Builder>
Made Caught(const Builder& build) {
  // Only Common::Error is turned into null. Another exception, such as std::bad_alloc, goes on to
  // the caller.
  try {
    return build();
  } catch (const Common::Error& error) {
    Common::Trace(Common::TraceDebug, error);
    return nullptr;
  }
}

}  // namespace

// The Make functions only prepare a request and send nothing, so the outputs are not filled on
// return. The caller must check the result for null before using it.
Made MakeOpenDynamicViewRequest(const Dml::ViewSpec& query, uint32_t& viewID,
                                UnitVector& snapshot) {
  return Caught([&] { return BuildOpenDynamicView(query, viewID, snapshot); });
}
Made MakeOpenStaticViewRequest(const Dml::ViewSpec& query, UnitVector& snapshot) {
  return Caught([&] { return BuildOpenStaticView(query, snapshot); });
}
Made MakeAcquireUpdatesRequest(uint32_t viewID, std::vector<ViewUpdate>& updates) {
  return Caught([&] { return BuildAcquireUpdates(viewID, updates); });
}
Made MakeCloseViewRequest(uint32_t viewID) {
  return Caught([&] { return BuildCloseView(viewID); });
}
Made MakeSubscribeRequest(const SubscriptionSpec& spec, Subscription& subscription) {
  return Caught([&] { return BuildSubscribe(spec, subscription); });
}
Made MakeAddInterestRequest(const TopicSpec& spec, Topic& topic) {
  return Caught([&] { return BuildAddInterest(spec, topic); });
}
Made MakeReadSubscriptionRequest(uint32_t subscriber, SubscriptionContent& updates) {
  return Caught([&] { return BuildReadSubscription(subscriber, updates); });
}
Made MakeRemoveInterestRequest(const TopicID& topic) {
  return Caught([&] { return BuildRemoveInterest(topic); });
}
Made MakeUnsubscribeRequest(uint32_t subscriber) {
  return Caught([&] { return BuildUnsubscribe(subscriber); });
}

namespace Detail {

// Makes the request and sends it in one step. An error thrown while making it becomes the return
// value, so the caller sees failures of making and of sending in the same way, and nothing is
// traced here.
Common::Error ExecuteMade(Binding::AccessPoint& point, const std::function<Made()>& make) {
  Made request;
  try {
    request = make();
  } catch (const Common::Error& error) {
    return error;
  }
  // An empty request would only be refused by the library: say so here and send nothing.
  if (!request) {
    // The Build functions above return an object or throw, so this branch serves a `make` that
    // returns null, as the Make functions do after an error. The tag takes the current line,
    // unlike the fixed 220 of the description.
    return Common::Error(Parvel::kErrorNoRequest,
                         Common::LookupMessage(Common::Msg::XidlRequestNotMade),
                         Common::MakeLineTag(kSource, "ExecuteMade", __LINE__));
  }
  return Binding::ExecuteRequest(point, request);
}

}  // namespace Detail

// The access point must not be null: every call of the proxy dereferences it without a check.
ViewManager_Proxy::ViewManager_Proxy(const std::shared_ptr<Binding::AccessPoint>& point)
    : point_(point) {}

ViewManager_Proxy::~ViewManager_Proxy() = default;

// Like the other proxy methods, this one uses the Build function and not the Make function. The
// reason for a failure then reaches the caller as the returned error, where the Make function
// would leave only a null request. Each call builds a new request.
Common::Error ViewManager_Proxy::OpenDynamicView(const Dml::ViewSpec& query, uint32_t& viewID,
                                                 UnitVector& snapshot) {
  return Detail::ExecuteMade(*point_,
                             [&] { return BuildOpenDynamicView(query, viewID, snapshot); });
}
Common::Error ViewManager_Proxy::OpenStaticView(const Dml::ViewSpec& query, UnitVector& snapshot) {
  return Detail::ExecuteMade(*point_, [&] { return BuildOpenStaticView(query, snapshot); });
}
Common::Error ViewManager_Proxy::AcquireUpdates(uint32_t viewID, std::vector<ViewUpdate>& updates) {
  return Detail::ExecuteMade(*point_, [&] { return BuildAcquireUpdates(viewID, updates); });
}
// There is no output argument, so the returned error is all the caller learns; the same holds for
// RemoveInterest and Unsubscribe.
Common::Error ViewManager_Proxy::CloseView(uint32_t viewID) {
  return Detail::ExecuteMade(*point_, [&] { return BuildCloseView(viewID); });
}
Common::Error ViewManager_Proxy::Subscribe(const SubscriptionSpec& spec,
                                           Subscription& subscription) {
  return Detail::ExecuteMade(*point_, [&] { return BuildSubscribe(spec, subscription); });
}
Common::Error ViewManager_Proxy::AddInterest(const TopicSpec& spec, Topic& topic) {
  return Detail::ExecuteMade(*point_, [&] { return BuildAddInterest(spec, topic); });
}
Common::Error ViewManager_Proxy::ReadSubscription(uint32_t subscriber,
                                                  SubscriptionContent& updates) {
  return Detail::ExecuteMade(*point_, [&] { return BuildReadSubscription(subscriber, updates); });
}
Common::Error ViewManager_Proxy::RemoveInterest(const TopicID& topic) {
  return Detail::ExecuteMade(*point_, [&] { return BuildRemoveInterest(topic); });
}
// Takes the subscriber number that ReadSubscription takes, not a view number; both are plain
// uint32_t, so the compiler accepts either.
Common::Error ViewManager_Proxy::Unsubscribe(uint32_t subscriber) {
  return Detail::ExecuteMade(*point_, [&] { return BuildUnsubscribe(subscriber); });
}

}  // namespace Dml::ViewManagement
