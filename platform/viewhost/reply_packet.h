// Reply packets put together item by item: the bytes each item of a reply's one vector takes,
// and the reply around that vector, so that a reply is counted while it grows and never has to
// be built whole to learn that it is too large.
//
//   ReplyFrame frame = ReplyFrame::Split(emptyReplyPacket);  // the reply with no items
//   std::string packet = frame.Head();
//   for (...) {
//     std::string item = UnitItem(object);
//     if (packet.size() + item.size() + frame.Tail().size() > cap) break;  // too large
//     packet += item;
//   }
//   packet += frame.Tail();
#pragma once

#include <cstddef>
#include <string>

#include "core/common/error.h"
#include "enterprise/common/por/view.h"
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

}  // namespace Viewhost
