// The replies of the view manager's methods, whole or item by item.
#include "platform/viewhost/reply_packet.h"

#include <cstring>
#include <memory>
#include <vector>

#include "core/common/catalogue.h"
#include "core/common/line_tag.h"
#include "enterprise/serialize/containers.h"
#include "enterprise/serialize/xml_serializer.h"
#include "platform/parvel/errors.h"
#include "xidl/view_management_serialization.h"

namespace Viewhost {
namespace {

constexpr char kSource[] = "platform/viewhost/reply_packet";

// The element's name ends a vector; the text of an item never holds it outside its own vectors,
// which a frame has none of.
std::string VectorEnd() { return "</" + Serialization::kVectorTag.name + ">"; }

// A packet of its own around one vector of `items`, as the replies write their vectors.
template <class Value>
Serialization::SharedBlob VectorPacket(const std::vector<Value>& items) {
  const std::unique_ptr<Serialization::Serializer> out =
      Serialization::XMLPacketSerializer::Create(2, 0);
  Serialization::WriteValue(*out, Serialization::Tag("items"), items);
  return out->Finish();
}

std::string Text(const Serialization::SharedBlob& blob) {
  return std::string(reinterpret_cast<const char*>(blob.data.get()), blob.size);
}

// An item is the packet of a vector of that one item without the packet of the empty vector.
template <class Value>
std::string Item(const Value& value) {
  static const ReplyFrame frame =
      ReplyFrame::Split(Text(VectorPacket(std::vector<Value>{})), "items");
  const Serialization::SharedBlob packet = VectorPacket(std::vector<Value>{value});
  const char* bytes = reinterpret_cast<const char*>(packet.data.get());
  const std::string& head = frame.Head();
  const std::string& tail = frame.Tail();
  if (packet.size < frame.Size() || head.compare(0, head.size(), bytes, head.size()) != 0 ||
      tail.compare(0, tail.size(), bytes + packet.size - tail.size(), tail.size()) != 0) {
    throw Parvel::MakeError(kErrorReplyLayout, Common::Msg::ViewhostReplyLayout,
                            Common::MakeLineTag(kSource, "Item", __LINE__), {"items"});
  }
  return std::string(bytes + head.size(), packet.size - frame.Size());
}

}  // namespace

std::string UnitItem(const Por::View::Unit& object) {
  // Borrowed for the call: a pointer that owns nothing.
  return Item(std::shared_ptr<const Por::View::Unit>(std::shared_ptr<const void>(), &object));
}

std::string UpdateItem(const Dml::ViewManagement::ViewUpdate& update) { return Item(update); }

std::string FramedPacket(const ReplyFrame& frame, const std::vector<std::string>& items) {
  std::string packet = frame.Head();
  for (const std::string& item : items) packet += item;
  packet += frame.Tail();
  return packet;
}

ReplyFrame ReplyFrame::Split(const std::string& packet, const char* method) {
  const std::string end = VectorEnd();
  const size_t at = packet.find(end);
  const std::string start = "<" + Serialization::kVectorTag.name + ">";
  if (at == std::string::npos || packet.find(end, at + 1) != std::string::npos ||
      at < start.size() || packet.compare(at - start.size(), start.size(), start) != 0) {
    throw Parvel::MakeError(kErrorReplyLayout, Common::Msg::ViewhostReplyLayout,
                            Common::MakeLineTag(kSource, "Split", __LINE__), {method});
  }
  ReplyFrame frame;
  frame.head_ = packet.substr(0, at);
  frame.tail_ = packet.substr(at);
  return frame;
}

}  // namespace Viewhost
