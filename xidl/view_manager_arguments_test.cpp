// The arguments of view manager requests: what each signature writes into its request element
// and reads from its reply, the argument modes, and the container forms.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/common/assert.h"
#include "enterprise/common/ipc/request_impl.h"
#include "enterprise/common/por/test_units.h"
#include "enterprise/serialize/xml_serializer.h"
#include "xidl/view_management_serialization.h"

namespace Binding::Detail {
namespace {

using Dml::ViewManagement::Subscription;
using Dml::ViewManagement::SubscriptionSpec;
using Dml::ViewManagement::Topic;
using Dml::ViewManagement::TopicSpec;
using Dml::ViewManagement::ViewUpdate;
using Por::Testing::Describe;
using Por::Testing::DWord;
using Por::Testing::Str;
using UnitPointer = std::shared_ptr<const Por::View::Unit>;
using Units = std::vector<UnitPointer>;

using OpenDynamicView = RequestImpl<void(const Dml::ViewSpec&, uint32_t&, Units&)>;
using ViewIdOnly = RequestImpl<void(uint32_t)>;
using AcquireUpdates = RequestImpl<void(uint32_t, std::vector<ViewUpdate>&)>;
using Subscribe = RequestImpl<void(const SubscriptionSpec&, Subscription&)>;
using AddInterest = RequestImpl<void(const TopicSpec&, Topic&)>;

// The last argument depends on the number: CloseView with 4 gets 1, Subscribe with 5 gets 2. The
// two names reach the packet as "request_ViewManager_CloseView".
CallDescriptor Descriptor(uint32_t number, const char* method) {
  return CallDescriptor(271, number, "ViewManager", method, 2, number < 5 ? 1 : 2);
}

// Wraps both the expected requests and the replies to be parsed; the text is inserted unescaped.
std::string Packet(const std::string& body) {
  return "\xEF\xBB\xBF<XML_SERIALIZER>" + body + "</XML_SERIALIZER>";
}

// The request packet of `request`.
std::string Sent(Request& request) {
  // A new serializer per call, so a request can be written without traces of an earlier packet.
  auto out = Serialization::XMLPacketSerializer::Create(2, 0);
  request.WriteRequest(*out);
  Serialization::ByteVector bytes;
  out->Finish(bytes);
  return std::string(bytes.begin(), bytes.end());
}

// Reads a successful reply of `method` whose results are `results`.
void Reply(Request& request, const char* method, const std::string& results) {
  // Must match the names in the request's descriptor, since the reply is read from the element so
  // named.
  const std::string element = std::string("reply_ViewManager_") + method;
  // "AQ==" is the one-byte blob of success.
  const std::string packet =
      Packet("<" + element + "><result>AQ==</result>" + results + "</" + element + ">");
  // The packet is a local that outlives the reading below, which matters because the deserializer
  // is given a pointer into it.
  auto in = Serialization::XMLPacketDeserializer::Create(packet.data(), packet.size(), 0);
  request.ReadReply(*in);
}

// A null pointer gives "null", which no described unit in these tests does.
std::string UnitOf(const UnitPointer& unit) { return unit ? Describe(*unit) : "null"; }

const char kDWordOne[] = "<is_empty>0</is_empty><value>VQYBAAAARQ==</value>";
const char kStringHi[] = "<is_empty>0</is_empty><value>VQ0EAAAAaABpAEU=</value>";
// The flag promises a unit, but the value does not decode as one; this drives the failure cases.
const char kBroken[] = "<is_empty>0</is_empty><value>QkFE</value>";

TEST(ViewManagerArgumentsTest, ValueArgumentIsWrittenAndNothingIsRead) {
  ViewIdOnly request(Descriptor(4, "CloseView"), {"viewID"}, 12);
  EXPECT_EQ(Sent(request), Packet("<request_ViewManager_CloseView><viewID>12</viewID>"
                                  "</request_ViewManager_CloseView>"));
  // The reply offers a viewID of 99 although the parameter is passed by value. Both copies held by
  // the argument must stay at 12.
  Reply(request, "CloseView", "<viewID>99</viewID>");
  EXPECT_EQ(request.Arguments().first.value, 12u);
  EXPECT_EQ(request.Arguments().first.variable, 12u);
}

TEST(ViewManagerArgumentsTest, OutArgumentsAreWrittenAsMadeAndReadInReplyOrder) {
  uint32_t viewID = 3;
  Units snapshot{DWord(1), nullptr};
  // The specification is a const reference and goes out only; the other two are plain references,
  // so they are sent and also filled from the reply.
  OpenDynamicView request(Descriptor(1, "OpenDynamicView"), {"specification", "viewID", "snapshot"},
                          Dml::ViewSpec{DWord(1), nullptr}, viewID, snapshot);
  // Changes after making the request do not reach what is sent.
  viewID = 4;
  snapshot.clear();
  // The packet still has viewID 3 and both items, although the variables were changed to 4 and
  // emptied.
  EXPECT_EQ(Sent(request),
            Packet(std::string("<request_ViewManager_OpenDynamicView><specification><Pattern>") +
                   kDWordOne + "</Pattern><Options><is_empty>1</is_empty></Options>" +
                   "</specification><viewID>3</viewID><snapshot><vector><item>" + kDWordOne +
                   "</item><item><is_empty>1</is_empty></item></vector></snapshot>" +
                   "</request_ViewManager_OpenDynamicView>"));

  // An old unit is put back so that the size of 3 below proves replacement; appending would give
  // 4.
  snapshot = {Str(u"old")};
  Reply(request, "OpenDynamicView",
        std::string("<viewID>12</viewID><snapshot><vector><item>") + kStringHi + "</item><item>" +
            kDWordOne + "</item><item><is_empty>1</is_empty></item></vector></snapshot>");
  EXPECT_EQ(viewID, 12u);
  ASSERT_EQ(snapshot.size(), 3u);
  EXPECT_EQ(UnitOf(snapshot[0]), "Begin String(hi) End");
  EXPECT_EQ(UnitOf(snapshot[1]), "Begin DWord(1) End");
  EXPECT_EQ(UnitOf(snapshot[2]), "null");
}

TEST(ViewManagerArgumentsTest, RepliesThatAreBrokenOrOutOfOrderKeepWhatTheyCannotRead) {
  // One request takes three replies in a row, and the variables carry over: what the second reply
  // leaves is what the third has to preserve.
  uint32_t viewID = 3;
  Units snapshot{Str(u"old")};
  OpenDynamicView request(Descriptor(1, "OpenDynamicView"), {"specification", "viewID", "snapshot"},
                          Dml::ViewSpec{}, viewID, snapshot);
  // Each result must be the next child: "viewID" takes "snapshot" and fails, and "snapshot"
  // then finds "viewID".
  Reply(request, "OpenDynamicView",
        std::string("<snapshot><vector><item>") + kDWordOne +
            "</item></vector></snapshot><viewID>12</viewID>");
  EXPECT_EQ(viewID, 3u);
  ASSERT_EQ(snapshot.size(), 1u);
  EXPECT_EQ(UnitOf(snapshot[0]), "Begin String(old) End");

  // A unit that cannot be decoded stops the vector: the items before it and a null are left.
  Reply(request, "OpenDynamicView",
        std::string("<viewID>7</viewID><snapshot><vector><item>") + kDWordOne + "</item><item>" +
            kBroken + "</item><item>" + kDWordOne + "</item></vector></snapshot>");
  EXPECT_EQ(viewID, 7u);
  // The good item and the null slot of the broken one. The third item is not read, and the old
  // content is gone because this time the vector was found.
  ASSERT_EQ(snapshot.size(), 2u);
  EXPECT_EQ(UnitOf(snapshot[0]), "Begin DWord(1) End");
  EXPECT_EQ(snapshot[1], nullptr);

  // A reply that lacks a result leaves its variable alone.
  Reply(request, "OpenDynamicView", "<viewID>8</viewID>");
  EXPECT_EQ(viewID, 8u);
  // Still the two entries of the previous reply, as this one has no snapshot.
  EXPECT_EQ(snapshot.size(), 2u);
}

TEST(ViewManagerArgumentsTest, RecordAndUpdateArguments) {
  std::vector<ViewUpdate> updates{ViewUpdate{ViewUpdate::kCreated, DWord(1), nullptr}};
  AcquireUpdates acquire(Descriptor(3, "AcquireUpdates"), {"viewID", "updates"}, 5, updates);
  const std::string sent = Sent(acquire);
  // Unlike the units in a snapshot, the updates are records, so each item carries version 2 and
  // its type name. Only the two ends are searched for, which leaves the units between them
  // unpinned.
  EXPECT_NE(sent.find("<viewID>5</viewID><updates><vector><item version=\"2\"><Type>0</Type>"),
            std::string::npos)
      << sent;
  EXPECT_NE(sent.find("Dml::ViewManagement::ViewUpdate</trait></traits></item></vector>"
                      "</updates></request_ViewManager_AcquireUpdates>"),
            std::string::npos)
      << sent;
  // An empty vector is a result like any other and clears the list; a missing element would have
  // kept the update.
  Reply(acquire, "AcquireUpdates", "<updates><vector></vector></updates>");
  EXPECT_TRUE(updates.empty());

  // The 9 shows up in the request: the value an out parameter has when the request is made is sent
  // along.
  Subscription subscription{9};
  Subscribe subscribe(Descriptor(5, "Subscribe"), {"spec", "subscription"}, SubscriptionSpec{},
                      subscription);
  EXPECT_EQ(Sent(subscribe), Packet("<request_ViewManager_Subscribe><spec></spec><subscription>"
                                    "<ID>9</ID></subscription></request_ViewManager_Subscribe>"));
  Reply(subscribe, "Subscribe", "<subscription><ID>21</ID></subscription>");
  EXPECT_EQ(subscription.ID, 21u);

  Topic topic;
  AddInterest add(Descriptor(6, "AddInterest"), {"spec", "topic"},
                  TopicSpec{21, Dml::ViewSpec{DWord(1), nullptr}}, topic);
  // The specification itself has no version, as it is written straight into its argument's
  // element; the query nested in it has.
  EXPECT_NE(Sent(add).find("<spec><Subscription>21</Subscription><Interest version=\"2\">"),
            std::string::npos);
  // The nested ID comes with a version but without a type-name list, and is read all the same.
  Reply(add, "AddInterest",
        std::string("<topic><ID version=\"2\"><Subscriber>21</Subscriber><Interest>3</Interest>"
                    "</ID><Content><vector><item>") +
            kDWordOne + "</item></vector></Content></topic>");
  EXPECT_EQ(topic.ID.Subscriber, 21u);
  EXPECT_EQ(topic.ID.Interest, 3u);
  ASSERT_EQ(topic.Content.size(), 1u);
}

TEST(ViewManagerArgumentsTest, RecordsAreReleasedInReverseParameterOrder) {
  // Declared outside the block because the units write to it when they are released, at the end of
  // that block.
  std::vector<std::string> log;
  {
    Units snapshot{Por::Testing::Logged("snapshot", &log)};
    RequestImpl<void(const Dml::ViewSpec&, Units&)> request(
        Descriptor(2, "OpenStaticView"), {"specification", "snapshot"},
        Dml::ViewSpec{Por::Testing::Logged("pattern", &log), nullptr}, snapshot);
    // Drops the caller's share, so the unit's release now depends on the request alone.
    snapshot.clear();  // the request's copy keeps the unit
    EXPECT_TRUE(log.empty());
  }
  // The parameters are specification, then snapshot; the log shows the later one released first.
  EXPECT_EQ(log, (std::vector<std::string>{"snapshot", "pattern"}));
}

// The hook is a plain function without a context argument, so it finds the current case's list
// through this global.
std::vector<std::string>* gReports = nullptr;
void CaptureReport(int, uint32_t, uint32_t, const char* text) {
  // Reports that arrive while no case is running are dropped, as is a report without text.
  if (gReports && text) gReports->push_back(text);
}

TEST(ViewManagerArgumentsTest, ModesDecideWhatIsWrittenAndRead) {
  const std::string encryption =
      "Assertion failed: !\"Value is not encryptable but encyption was requested\", file "
      "enterprise/common/ipc/utils, line ";
  // Bit 1 allows writing and bit 2 reading; 0 behaves like 3. With 4 set neither happens, and the
  // assertions tell which way was asked for: 5 gives 313, 6 gives 395, 4 and 7 give both. From 8
  // on nothing is done and nothing reported, even for 10, which has bit 2 set.
  const struct {
    uint32_t mode;
    bool written;
    bool read;
    const char* reports;  // the lines of the assertions reported, in order
  } cases[] = {
      {0, true, true, ""},      {1, true, false, ""},         {2, false, true, ""},
      {3, true, true, ""},      {4, false, false, "313 395"}, {5, false, false, "313"},
      {6, false, false, "395"}, {7, false, false, "313 395"}, {8, false, false, ""},
      {10, false, false, ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> reports;
    gReports = &reports;
    // The hook is global, so the earlier one is kept and put back after the reply, before the
    // checks of this case run.
    const Common::AssertEventHookFunction saved = Common::AssertEventHook;
    Common::AssertEventHook = CaptureReport;
    uint32_t viewID = 3;
    Units snapshot;
    OpenDynamicView request(Descriptor(1, "OpenDynamicView"),
                            {"specification", "viewID", "snapshot"}, Dml::ViewSpec{}, viewID,
                            snapshot);
    // The second argument, viewID, is the one changed. The snapshot after it keeps its own mode
    // and serves as the control.
    request.Arguments().rest.first.mode = c.mode;
    const std::string sent = Sent(request);
    // A skipped result is passed over, so the next one is still the next child.
    Reply(request, "OpenDynamicView",
          c.read ? "<viewID>12</viewID><snapshot><vector></vector></snapshot>"
                 : "<snapshot><vector><item><is_empty>1</is_empty></item></vector></snapshot>");
    Common::AssertEventHook = saved;
    gReports = nullptr;

    EXPECT_EQ(sent.find("<viewID>3</viewID>") != std::string::npos, c.written) << c.mode;
    EXPECT_NE(sent.find("<snapshot>"), std::string::npos) << c.mode;
    EXPECT_EQ(viewID, c.read ? 12u : 3u) << c.mode;
    // In the skipped cases the single null item proves that the snapshot was read, so the skipped
    // viewID did not take its element.
    EXPECT_EQ(snapshot.size(), c.read ? 0u : 1u) << c.mode;
    std::string lines;
    for (const std::string& report : reports) {
      // Other assertions may reach the hook as well; those without the expected beginning are
      // ignored.
      if (report.rfind(encryption, 0) != 0) continue;
      // What remains after the prefix is the number alone, so two reports join to "313 395", the
      // one from writing before the one from reading.
      lines += (lines.empty() ? "" : " ") + report.substr(encryption.size());
    }
    EXPECT_EQ(lines, c.reports) << c.mode;
  }
}

}  // namespace
}  // namespace Binding::Detail
