// What every method of the view manager's service shares: its numbers, its error codes, the
// service's settings, the names of methods and packet elements, failures, and the reading of a
// request.
//
//   Dml::ViewSpec spec;
//   const Common::Error read = ReadRequest(call, [&](auto& in) {
//     Binding::Detail::ReadArgument(in, "specification", spec);
//   });
//   if (read.GetCode() != 0) return {read, {}};  // kErrorBadRequest, naming the method
//   ...
//   return CallFailure(kErrorUnknownView, Common::Msg::ViewhostUnknownView,
//                      Common::MakeLineTag(kSource, "AcquireUpdates", __LINE__),
//                      {std::to_string(viewId)});
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "core/common/error.h"
#include "core/common/line_tag.h"
#include "enterprise/common/ipc/request.h"
#include "enterprise/serialize/xml_serializer.h"
#include "platform/parvel/server/service_server.h"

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
  // How long AcquireUpdates and ReadSubscription wait: each parked listener is answered this
  // often while nothing changes, which is most of what an idle service does; half the client's
  // default pull deadline.
  uint32_t longPollMs = 15000;
  size_t maxQueuedUpdates = 10000;  // per view or channel and pull; the rest follows
  size_t maxViews = 64;  // dynamic views and channels open per connection
  // How long a store job that was told to stop may take to end before its call gives up on it.
  std::chrono::milliseconds stopBound{2000};
};

// The method's name, for texts ("OpenStaticView"); "?" outside 1 to 9.
const char* MethodName(uint32_t method);

// The packet element of `method`'s request or reply (`kind` is Binding::kRequestElement or
// Binding::kReplyElement).
std::string ElementName(const char* kind, uint32_t method);

// A failed call: the error `code` with the catalogue's `message` and its `arguments`, from
// `where` in the service.
Parvel::Server::CallResult CallFailure(unsigned code, unsigned message,
                                       const Common::LineTag& where,
                                       std::initializer_list<std::string> arguments);

// Whole seconds, rounded up, for texts.
std::string Seconds(std::chrono::milliseconds time);

// kErrorBadRequest for a request of `method` that cannot be read for `error`.
Common::Error BadRequest(uint32_t method, const Common::Error& error);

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
    return BadRequest(call.method, error);
  }
  return Common::Error();
}

}  // namespace Viewhost
