// Replies put together from their frame and their items are the replies written whole.
#include "platform/viewhost/reply_packet.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "enterprise/common/ipc/request.h"
#include "enterprise/common/ipc/utils.h"
#include "enterprise/common/por/in_memory_unit_factory.h"
#include "enterprise/serialize/xml_serializer.h"
#include "platform/viewhost/testing/test_objects.h"
#include "platform/viewhost/view_service.h"
#include "xidl/view_management.h"
#include "xidl/view_management_serialization.h"

namespace {

using Dml::ViewManagement::SubscriptionContent;
using Dml::ViewManagement::Topic;
using Dml::ViewManagement::ViewUpdate;
using UnitPointer = std::shared_ptr<const Por::View::Unit>;
using Write = std::function<void(Serialization::Serializer&)>;

// The factory is released from its owner and is never destroyed, so units made from it can still
// be alive while the program's statics are torn down. The static local is set once, on the first
// call.
const Por::Construction::UnitFactory& Factory() {
  static const auto* factory = Por::Construction::CreateInMemoryUnitFactory().release();
  return *factory;
}

// The reply element of `method` as the service writes a reply whole.
std::string WholeReply(uint32_t method, const Write& write) {
  // Writes in the same order as the service: the element opens, the call's result comes first,
  // then whatever `write` adds, and the element closes before Finish hands over the bytes. A
  // change of that order in the service has to be made here too, or the byte comparisons below
  // fail.
  const std::unique_ptr<Serialization::Serializer> out =
      Serialization::XMLPacketSerializer::Create(2, 0);
  const Serialization::Tag tag(std::string(Binding::kReplyElement) + "_ViewManager_" +
                               Viewhost::MethodName(method));
  out->BeginTag(tag);
  // A default Error has code 0, so these replies are those of calls that succeeded.
  out->Write(Serialization::Tag(Binding::kResultElement), Common::Error());
  write(*out);
  out->EndTag(tag);
  Serialization::ByteVector packet;
  out->Finish(packet);
  return std::string(packet.begin(), packet.end());
}

// Joins head, items and tail with nothing in between, since each item already carries its own
// markup. With no items the result is the packet the frame was cut from.
std::string Assembled(const Viewhost::ReplyFrame& frame, const std::vector<std::string>& items) {
  std::string packet = frame.Head();
  for (const std::string& item : items) packet += item;
  return packet + frame.Tail();
}

// Objects whose texts hold what a packet's own layout is made of.
std::vector<UnitPointer> Objects() {
  std::vector<UnitPointer> objects;
  // These take indices 0 to 2 and the tricky object below takes index 3; Updates picks objects by
  // these positions.
  for (uint32_t i = 0; i < 3; ++i) {
    objects.push_back(ViewhostTesting::MakeObject(Factory(), i, u"Task", 40));
  }
  // Kept apart from the loop because SetProperty needs the unit while it can still be changed; the
  // vector holds it as const.
  std::unique_ptr<Por::Construction::Unit> tricky =
      ViewhostTesting::MakeObject(Factory(), 9, u"Note");
  // The text holds the vector's end tag, a start tag, a line break, characters XML treats
  // specially and a letter that takes more than one byte in UTF-8. If the end tag reached the
  // packet unescaped, a search for it would find a second one.
  Por::Util::SetProperty(*tricky, Por::NameKey("Text"),
                         Factory().CreateString(u"</vector></item> <vector>\n]]> & \u00e9"),
                         Factory());
  objects.push_back(std::move(tricky));
  return objects;
}

// Covers each shape an item is tested in: a key alone, a key with a packed update, and a key that
// is an error in place of an object.
std::vector<ViewUpdate> Updates() {
  const std::vector<UnitPointer> objects = Objects();
  std::vector<ViewUpdate> updates(4);
  updates[0].Type = ViewUpdate::kCreated;
  updates[0].Key = objects[0];
  updates[1].Type = ViewUpdate::kUpdated;
  updates[1].Key = objects[1];
  // The packed update is the tricky object, so its markup-like text is also tested one level
  // deeper, inside an update.
  updates[1].PackedUpdate = objects[3];
  updates[2].Type = ViewUpdate::kDeleted;
  updates[2].Key = objects[2];
  // An event as a channel's failure is told: a key that is an error.
  updates[3].Key = Factory().CreateError(Common::Error(0x1234, u"gone </vector>", {}));
  return updates;
}

// Each item is serialized on its own, and the joined bytes must equal the reply written in one go.
// The frame comes from the same reply with its vector empty.
TEST(ReplyPacketTest, ItemsInTheirFrameAreTheReplyWrittenWhole) {
  const std::vector<UnitPointer> objects = Objects();
  const std::vector<ViewUpdate> updates = Updates();
  std::vector<std::string> objectItems;
  for (const UnitPointer& object : objects) objectItems.push_back(Viewhost::UnitItem(*object));
  std::vector<std::string> updateItems;
  for (const ViewUpdate& update : updates) updateItems.push_back(Viewhost::UpdateItem(update));
  Topic topic;
  topic.ID.Subscriber = 7;
  // Larger than 2147483647, so the value would not survive a signed 32-bit number.
  topic.ID.Interest = 4000000000u;
  // Copied before Content is filled. The other way round, the "empty" reply would hold objects and
  // Split would refuse it.
  Topic emptyTopic = topic;
  topic.Content = objects;
  SubscriptionContent content;
  content.TopicUpdates = updates;

  struct Case {
    const char* name;
    uint32_t method;
    Write empty;  // the reply with its vector empty
    Write whole;
    // A reference to one of the two item lists above, which outlive the cases; several cases share
    // a list.
    const std::vector<std::string>& items;
  };
  // The vector sits in a different place from case to case: as the sole argument, after another
  // argument, or inside a structure. The frame has to keep whatever surrounds it.
  const Case cases[] = {
      {"OpenStaticView", 2,
       [&](auto& out) {
         Binding::Detail::WriteArgument(out, "snapshot", std::vector<UnitPointer>{});
       },
       [&](auto& out) { Binding::Detail::WriteArgument(out, "snapshot", objects); }, objectItems},
      {"OpenDynamicView", 1,
       [&](auto& out) {
         // The view id is written before the vector and so ends up in the frame's head. Both
         // writers must use the same 12 for the bytes to match.
         Binding::Detail::WriteArgument(out, "viewID", uint32_t{12});
         Binding::Detail::WriteArgument(out, "snapshot", std::vector<UnitPointer>{});
       },
       [&](auto& out) {
         Binding::Detail::WriteArgument(out, "viewID", uint32_t{12});
         Binding::Detail::WriteArgument(out, "snapshot", objects);
       },
       objectItems},
      {"AddInterest", 6,
       [&](auto& out) { Binding::Detail::WriteArgument(out, "topic", emptyTopic); },
       [&](auto& out) { Binding::Detail::WriteArgument(out, "topic", topic); }, objectItems},
      {"AcquireUpdates", 3,
       [&](auto& out) {
         Binding::Detail::WriteArgument(out, "updates", std::vector<ViewUpdate>{});
       },
       [&](auto& out) { Binding::Detail::WriteArgument(out, "updates", updates); }, updateItems},
      {"ReadSubscription", 7,
       [&](auto& out) { Binding::Detail::WriteArgument(out, "updates", SubscriptionContent{}); },
       [&](auto& out) { Binding::Detail::WriteArgument(out, "updates", content); }, updateItems},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Viewhost::ReplyFrame frame =
        Viewhost::ReplyFrame::Split(WholeReply(c.method, c.empty), c.name);
    // Head and tail together are as long as the packet, so the cut neither drops nor repeats a
    // byte.
    EXPECT_EQ(frame.Size(), WholeReply(c.method, c.empty).size());
    EXPECT_EQ(Assembled(frame, c.items), WholeReply(c.method, c.whole));
    EXPECT_EQ(Assembled(frame, {}), WholeReply(c.method, c.empty));
  }
}

// Split needs a single vector end tag with the start tag directly before it. `none` has no end
// tag, `two` has more than one, and in `full` the items stand between start and end.
TEST(ReplyPacketTest, APacketWithoutExactlyOneEmptyVectorIsRefused) {
  const std::string one = WholeReply(3, [](auto& out) {
    Binding::Detail::WriteArgument(out, "updates", std::vector<ViewUpdate>{});
  });
  const std::string none = WholeReply(4, [](auto&) {});
  const std::string two = WholeReply(3, [](auto& out) {
    Binding::Detail::WriteArgument(out, "a", std::vector<ViewUpdate>{});
    Binding::Detail::WriteArgument(out, "b", std::vector<ViewUpdate>{});
  });
  const std::string full =
      WholeReply(3, [](auto& out) { Binding::Detail::WriteArgument(out, "updates", Updates()); });
  // The accepted packet shows that the refusals below come from the layout and not from the way
  // these replies are written.
  EXPECT_NO_THROW(Viewhost::ReplyFrame::Split(one, "one"));
  for (const std::string* packet : {&none, &two, &full}) {
    try {
      Viewhost::ReplyFrame::Split(*packet, "CloseView");
      // Reached when Split did not throw; the packet is printed to show what was let through.
      ADD_FAILURE() << *packet;
    } catch (const Common::Error& error) {
      EXPECT_EQ(error.GetCode(), Viewhost::kErrorReplyLayout);
    }
  }
}

}  // namespace
