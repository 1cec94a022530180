// The replies of the view manager's methods: small ones written whole, and large ones put
// together item by item, from the bytes each item of a reply's one vector takes and the reply
// around that vector, so that a reply is counted while it grows and never has to be built whole
// to learn that it is too large.
//
//   // The reply with no items, cut where they go:
//   ReplyFrame frame = MethodFrame(2, [&](Serialization::Serializer& out) {
//     Binding::Detail::WriteArgument(out, "snapshot", std::vector<UnitPointer>{});
//   });
//   std::string packet = frame.Head();
//   for (...) {
//     std::string item = UnitItem(object);
//     if (packet.size() + item.size() + frame.Tail().size() > cap) break;  // too large
//     packet += item;
//   }
//   packet += frame.Tail();
//
//   // A reply without a vector of items, written whole:
//   return WholeReply(4, maxObjects, maxBytes, [](Serialization::Serializer&) {});
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/common/catalogue.h"
#include "core/common/error.h"
#include "enterprise/common/ipc/request.h"
#include "enterprise/common/por/view.h"
#include "enterprise/serialize/xml_serializer.h"
#include "platform/parvel/server/service_server.h"
#include "platform/viewhost/service_calls.h"
#include "xidl/view_update.h"

namespace Viewhost {

// The bytes of `object` as one item of a vector of units (a snapshot), as a reply packet holds
// them. Raises the serializer's errors. Any thread.
std::string UnitItem(const Por::View::Unit& object);

// The bytes of `update` as one item of a vector of updates, as a reply packet holds them.
// Raises the serializer's errors. Any thread.
std::string UpdateItem(const Dml::ViewManagement::ViewUpdate& update);

// A reply packet cut where the items of its one vector go. Copyable; any thread.
class ReplyFrame {
 public:
  ReplyFrame() = default;
  // Cuts `packet`, a reply whose only vector is written empty, before that vector's end; raises
  // kErrorReplyLayout (naming `method`) when the packet holds no or several vectors.
  static ReplyFrame Split(const std::string& packet, const char* method);

  // The packet up to the first item, and from after the last.
  const std::string& Head() const { return head_; }
  const std::string& Tail() const { return tail_; }
  // The bytes of the packet without items.
  size_t Size() const { return head_.size() + tail_.size(); }

 private:
  std::string head_;
  std::string tail_;
};

// The reply of `method`: the call's result first, then the out-arguments in order, which
// `writeResults` writes. A packet larger than `maxBytes` is kErrorSnapshotTooLarge (naming the
// caps); the serializer's errors are the call's failure. Any thread.
template <class Write>
Parvel::Server::CallResult WholeReply(uint32_t method, size_t maxObjects, size_t maxBytes,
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
      return CallFailure(
          kErrorSnapshotTooLarge, Common::Msg::ViewhostSnapshotTooLarge,
          Common::MakeLineTag("platform/viewhost/reply_packet", "WholeReply", __LINE__),
          {std::to_string(maxObjects), std::to_string(maxBytes)});
    }
    return {Common::Error(), std::string(packet.begin(), packet.end())};
  } catch (const Common::Error& error) {
    return {error, {}};
  }
}

// The reply of `method` around the items of its one vector, which `writeResults` writes empty.
// Raises the serializer's errors and kErrorReplyLayout. Any thread.
template <class Write>
ReplyFrame MethodFrame(uint32_t method, Write writeResults) {
  Parvel::Server::CallResult empty = WholeReply(method, 0, SIZE_MAX, writeResults);
  if (empty.result.GetCode() != 0) throw empty.result;
  return ReplyFrame::Split(empty.packet, MethodName(method));
}

// A reply put together from its frame and items.
std::string FramedPacket(const ReplyFrame& frame, const std::vector<std::string>& items);

}  // namespace Viewhost
