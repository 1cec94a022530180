// The view management records in XML packets: golden packets, every record written and read
// back, nested versions and the option word, tolerant readers and the container hand-over.
#include "xidl/view_management_serialization.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/common/testing/source_tree.h"
#include "enterprise/common/por/test_units.h"
#include "enterprise/serialize/xml_serializer.h"

namespace Serialization {
namespace {

using Dml::ViewSpec;
using Dml::ViewManagement::Subscription;
using Dml::ViewManagement::SubscriptionContent;
using Dml::ViewManagement::SubscriptionSpec;
using Dml::ViewManagement::Topic;
using Dml::ViewManagement::TopicID;
using Dml::ViewManagement::TopicSpec;
using Dml::ViewManagement::ViewUpdate;
using Por::Testing::Composite;
using Por::Testing::Describe;
using Por::Testing::DWord;
using Por::Testing::Named;
using Por::Testing::Nil;
using Por::Testing::Str;
using UnitPointer = std::shared_ptr<const Por::View::Unit>;

// The file's whole content becomes the expected string, so a changed space or line ending in it
// fails the comparison just as a changed element does.
std::string Golden(const std::string& name) {
  return Testing::ReadSourceFile("xidl/testdata/" + name);
}

// The three bytes in front of the root element are the UTF-8 byte order mark. The body is pasted
// in as it is, without escaping, so callers pass finished markup; the same wrapper builds expected
// output and input for the readers.
std::string Packet(const std::string& body) {
  return "\xEF\xBB\xBF<XML_SERIALIZER>" + body + "</XML_SERIALIZER>";
}

// Call it after the element writers have closed: an element still open would lack its end tag in
// the bytes. The copy into a string lets tests compare and search the packet as text.
std::string Finished(Serializer& out) {
  ByteVector bytes;
  out.Finish(bytes);
  return std::string(bytes.begin(), bytes.end());
}

// The packet of `record` written into an element `name` at the option word `option`; the word
// must be back at `option` afterwards.
template <class Record>
std::string Written(const Record& record, const char* name = "arg", uint64_t option = 0) {
  auto out = XMLPacketSerializer::Create(2, 0);
  // The word is set before the element opens, so the whole record is written under it, including
  // records nested in it.
  out->SetOption(option);
  {
    // The inner braces matter: the destructor of the tag writer closes the element, and that has
    // to happen before Finished collects the bytes.
    ScopedTagWriter element(*out, Tag(name));
    WriteValue(*out, record);
  }
  // EXPECT and not ASSERT, because a fatal gtest assertion cannot be used in a function that
  // returns a value.
  EXPECT_EQ(out->GetOption(), option);
  return Finished(*out);
}

// Reads `record` from the element `name` of `packet`.
template <class Record>
void ReadFrom(const std::string& packet, Record& record, const char* name = "arg") {
  // The deserializer gets a bare pointer and a length. Callers often pass a temporary packet,
  // which lives until the end of the full call expression and so outlasts the reading.
  auto in = XMLPacketDeserializer::Create(packet.data(), packet.size(), 0);
  ScopedTagReader element(*in, Tag(name, true));
  // The record is not reset first. What a field held before the call is still there if the reader
  // skips it, and the tests of missing fields depend on that.
  ReadValue(*in, record);
}

// Tells a null pointer from a unit that holds Nil: the first gives "null", the second "Begin Nil
// End".
std::string Unit(const UnitPointer& unit) { return unit ? Describe(*unit) : "null"; }

// The children of a unit's element: a flag that says whether there is no unit, then the encoded
// unit.
const char kUnitOne[] = "<is_empty>0</is_empty><value>VQYBAAAARQ==</value>";  // DWord 1
// A null pointer has the flag alone, with no value element after it.
const char kNoUnit[] = "<is_empty>1</is_empty>";
// Used as reader input. It is a std::string so that it can be joined to a literal with +, which
// two literals do not allow.
const std::string kUpdateTraits =
    "<traits><trait  name=\"Is\" type=\"StringValue\">Dml::ViewManagement::ViewUpdate</trait>"
    "</traits>";

// One update for each of the types 0, 1 and 2, with a null, a set and a Nil unit among them. A new
// vector is built per call, so a test can refill a record that a reader has changed.
std::vector<ViewUpdate> ThreeUpdates() {
  return {{ViewUpdate::kCreated, DWord(1), nullptr},
          {ViewUpdate::kUpdated, DWord(1), Str(u"hi")},
          {ViewUpdate::kDeleted, Nil(), nullptr}};
}

TEST(ViewManagementSerializationTest, GoldenTopicSpecAndSubscriptionContent) {
  // The query's pattern is a composite with one named member, so the golden packet also covers a
  // unit that contains another.
  const TopicSpec topicSpec{5, ViewSpec{Composite(Named{"a", DWord(1)}), nullptr}};
  EXPECT_EQ(Written(topicSpec, "spec"), Golden("add_interest_argument.xml"));

  const SubscriptionContent content{ThreeUpdates()};
  // The same bytes are compared with the golden file and then read back, so writer and reader are
  // both held to the stored packet.
  const std::string packet = Written(content, "updates");
  EXPECT_EQ(packet, Golden("subscription_content.xml"));

  SubscriptionContent read;
  ReadFrom(packet, read, "updates");
  // Fatal on a mismatch, because the loop below indexes three updates.
  ASSERT_EQ(read.TopicUpdates.size(), 3u);
  // The columns are Type, Key and PackedUpdate. The last row keeps a Nil key apart from a null
  // update: a reader that mixed them up would fail there.
  const char* expected[3][3] = {{"0", "Begin DWord(1) End", "null"},
                                {"1", "Begin DWord(1) End", "Begin String(hi) End"},
                                {"2", "Begin Nil End", "null"}};
  for (size_t i = 0; i < 3; ++i) {
    const ViewUpdate& update = read.TopicUpdates[i];
    EXPECT_EQ(std::to_string(update.Type), expected[i][0]) << i;
    EXPECT_EQ(Unit(update.Key), expected[i][1]) << i;
    EXPECT_EQ(Unit(update.PackedUpdate), expected[i][2]) << i;
  }
}

TEST(ViewManagementSerializationTest, WritersProduceTheirChildrenInOrder) {
  // A record without fields adds nothing, not even a placeholder; the element comes from the
  // helper.
  EXPECT_EQ(Written(SubscriptionSpec{}, "spec"), Packet("<spec></spec>"));
  EXPECT_EQ(Written(Subscription{42}, "subscription"),
            Packet("<subscription><ID>42</ID></subscription>"));
  EXPECT_EQ(Written(TopicID{3, 4}), Packet("<arg><Subscriber>3</Subscriber><Interest>4</Interest>"
                                           "</arg>"));
  // A null unit is not left out: Options is written with its flag at 1. This lets a reader tell a
  // null, which replaces the field, from a missing element, which leaves the field alone.
  EXPECT_EQ(Written(ViewSpec{DWord(1), nullptr}),
            Packet(std::string("<arg><Pattern>") + kUnitOne + "</Pattern><Options>" + kNoUnit +
                   "</Options></arg>"));
  // A default update is written as it is: Type 3 and no units.
  EXPECT_EQ(Written(ViewUpdate{}),
            Packet(std::string("<arg><Type>3</Type><Key>") + kNoUnit + "</Key><PackedUpdate>" +
                   kNoUnit + "</PackedUpdate></arg>"));
  // The channel's id is nested (version 2 and its type name); content items carry neither.
  const Topic topic{TopicID{7, 1}, {DWord(1), nullptr}};
  // The type-name list follows the nested record's own fields. The topic element has no version
  // because the helper opened it with a plain tag; just the ID inside it is written as a nested
  // record.
  EXPECT_EQ(Written(topic, "topic"),
            Packet(std::string("<topic><ID version=\"2\"><Subscriber>7</Subscriber>"
                               "<Interest>1</Interest><traits><trait  name=\"Is\" "
                               "type=\"StringValue\">Dml::ViewManagement::TopicID</trait>"
                               "</traits></ID><Content><vector><item>") +
                   kUnitOne + "</item><item>" + kNoUnit + "</item></vector></Content></topic>"));
  // Searches for the tail alone, so this line pins the empty vector element without also pinning
  // the default ID.
  EXPECT_EQ(Written(Topic{}, "topic").find("<Content><vector></vector></Content></topic>") !=
                std::string::npos,
            true);
  EXPECT_EQ(Written(SubscriptionContent{}, "updates"),
            Packet("<updates><TopicUpdates><vector></vector></TopicUpdates></updates>"));
}

TEST(ViewManagementSerializationTest, NestedRecordUnderOptionTwoHasNoVersionButItsTraits) {
  // Interest is the nested record here. Under option 0 its element would carry version 2; under
  // option 2 the attribute goes and the type name stays.
  const TopicSpec topicSpec{5, ViewSpec{DWord(1), nullptr}};
  const std::string packet = Written(topicSpec, "spec", 2);
  EXPECT_NE(packet.find("<Interest><Pattern>"), std::string::npos) << packet;
  EXPECT_NE(packet.find("Dml::ViewSpec</trait></traits></Interest>"), std::string::npos);
  // Another word than 2 is put back too, not just 0.
  EXPECT_NE(Written(topicSpec, "spec", 9).find("<Interest version=\"2\">"), std::string::npos);

  // Container items follow the same rule as nested records: the word 2 removes the version from
  // the updates, and no other element of this packet has one.
  const std::string updates = Written(SubscriptionContent{ThreeUpdates()}, "updates", 2);
  EXPECT_EQ(updates.find("version="), std::string::npos);
  EXPECT_NE(updates.find("<item><Type>0</Type>"), std::string::npos);
}

TEST(ViewManagementSerializationTest, ReceivedRecordsReadBack) {
  TopicID id;
  // 0xffffffff is the largest 32-bit value. It would come back wrong if the id were handled as
  // signed on the way.
  ReadFrom(Written(TopicID{0xffffffffu, 9}), id);
  EXPECT_EQ(id.Subscriber, 0xffffffffu);
  EXPECT_EQ(id.Interest, 9u);

  Subscription subscription;
  ReadFrom(Written(Subscription{17}), subscription);
  EXPECT_EQ(subscription.ID, 17u);

  // The topic starts with other ids and one old unit. Three items afterwards show that the content
  // was replaced; appending would give four.
  Topic topic{TopicID{1, 1}, {Str(u"old")}};
  ReadFrom(Written(Topic{TopicID{7, 2}, {DWord(1), nullptr, Str(u"hi")}}), topic);
  EXPECT_EQ(topic.ID.Subscriber, 7u);
  EXPECT_EQ(topic.ID.Interest, 2u);
  ASSERT_EQ(topic.Content.size(), 3u);
  EXPECT_EQ(Unit(topic.Content[0]), "Begin DWord(1) End");
  EXPECT_EQ(Unit(topic.Content[1]), "null");
  EXPECT_EQ(Unit(topic.Content[2]), "Begin String(hi) End");

  ViewUpdate update;
  // The key is Nil and not null, so it has to come back as a unit.
  ReadFrom(Written(ViewUpdate{ViewUpdate::kUpdated, Nil(), DWord(1)}), update);
  EXPECT_EQ(update.Type, ViewUpdate::kUpdated);
  EXPECT_EQ(Unit(update.Key), "Begin Nil End");
  EXPECT_EQ(Unit(update.PackedUpdate), "Begin DWord(1) End");
}

// The query that a service reads from a request: both units back, a null Options stays null,
// and a query read from an empty element keeps what it held.
TEST(ViewManagementSerializationTest, ViewSpecReadsBackForAService) {
  Dml::ViewSpec spec;
  ReadFrom(Written(Dml::ViewSpec{Str(u"pattern"), DWord(1)}), spec);
  EXPECT_EQ(Unit(spec.Pattern), "Begin String(pattern) End");
  EXPECT_EQ(Unit(spec.Options), "Begin DWord(1) End");

  // Reads into the same record, whose Options still holds DWord 1 from the first packet. The null
  // in this packet has to overwrite it, since a null is a value that was sent.
  ReadFrom(Written(Dml::ViewSpec{Str(u"only"), nullptr}), spec);
  EXPECT_EQ(Unit(spec.Pattern), "Begin String(only) End");
  EXPECT_EQ(Unit(spec.Options), "null");

  // The counterpart: with no Pattern element at all, there is nothing to assign and the old unit
  // stays.
  Dml::ViewSpec kept{Str(u"kept"), nullptr};
  ReadFrom(Packet("<arg></arg>"), kept);
  EXPECT_EQ(Unit(kept.Pattern), "Begin String(kept) End");
}

TEST(ViewManagementSerializationTest, ReadersTolerateOrderMissingAndBrokenFields) {
  const std::string idChildren = "<Subscriber>3</Subscriber><Interest>4</Interest>";
  {  // Out of order: each field is looked up by name.
    Topic topic;
    ReadFrom(Packet("<arg><Content><vector><item>" + std::string(kUnitOne) +
                    "</item></vector></Content><ID>" + idChildren + "</ID></arg>"),
             topic);
    EXPECT_EQ(topic.ID.Subscriber, 3u);
    EXPECT_EQ(topic.ID.Interest, 4u);
    ASSERT_EQ(topic.Content.size(), 1u);
  }
  {  // The failed lookup of "Subscriber" has consumed the only child.
    // The packet does hold an Interest of 4, yet the field keeps 9. One missing field can thus
    // cost a later one that is present, unlike the case above, where both fields exist and just
    // their order differs.
    TopicID id{8, 9};
    ReadFrom(Packet("<arg><Interest>4</Interest></arg>"), id);
    EXPECT_EQ(id.Subscriber, 8u);
    EXPECT_EQ(id.Interest, 9u);
  }
  {
    Subscription subscription{5};
    ReadFrom(Packet("<arg></arg>"), subscription);
    EXPECT_EQ(subscription.ID, 5u);
  }
  {  // An item without children is a default update; a peer's traits are ignored.
    SubscriptionContent content;
    // The second item has a Type but no units, and its type-name list stands among its children;
    // the list must disturb neither the item nor the loop.
    ReadFrom(Packet("<arg><TopicUpdates><vector><item></item><item version=\"2\"><Type>2</Type>" +
                    kUpdateTraits + "</item></vector></TopicUpdates></arg>"),
             content);
    ASSERT_EQ(content.TopicUpdates.size(), 2u);
    EXPECT_EQ(content.TopicUpdates[0].Type, ViewUpdate::kNone);
    EXPECT_EQ(content.TopicUpdates[0].Key, nullptr);
    EXPECT_EQ(content.TopicUpdates[0].PackedUpdate, nullptr);
    EXPECT_EQ(content.TopicUpdates[1].Type, ViewUpdate::kDeleted);
  }
  {  // Replaced by the packet's updates; kept when "vector" is missing.
    // Starts with three updates and the packet has one. A size of 1 means replaced; 4 would mean
    // appended.
    SubscriptionContent content{ThreeUpdates()};
    ReadFrom(Packet("<arg><TopicUpdates><vector><item><Type>0</Type></item></vector>"
                    "</TopicUpdates></arg>"),
             content);
    ASSERT_EQ(content.TopicUpdates.size(), 1u);
    EXPECT_EQ(content.TopicUpdates[0].Type, ViewUpdate::kCreated);
    // Refilled so that the next packet meets three updates again. There TopicUpdates is found but
    // is empty inside, and this must not count as an empty list.
    content.TopicUpdates = ThreeUpdates();
    ReadFrom(Packet("<arg><TopicUpdates></TopicUpdates></arg>"), content);
    EXPECT_EQ(content.TopicUpdates.size(), 3u);
  }
  {  // A unit that cannot be decoded keeps the field's unit; the other fields are still read.
    // Type and PackedUpdate start with values that differ from the packet's, so the checks prove
    // that both fields around the broken Key were read.
    ViewUpdate update{ViewUpdate::kNone, Str(u"kept"), nullptr};
    ReadFrom(Packet("<arg><Type>1</Type><Key><is_empty>0</is_empty><value>QkFE</value></Key>"
                    "<PackedUpdate>" +
                    std::string(kUnitOne) + "</PackedUpdate></arg>"),
             update);
    EXPECT_EQ(update.Type, ViewUpdate::kUpdated);
    EXPECT_EQ(Unit(update.Key), "Begin String(kept) End");
    EXPECT_EQ(Unit(update.PackedUpdate), "Begin DWord(1) End");
  }
  {  // A broken item stops the container, leaving the items before it and an unfilled one.
    Topic topic;
    // The empty ID is needed: a failed lookup consumes children, and Content, the only other
    // child, would be lost with it.
    ReadFrom(Packet("<arg><ID></ID><Content><vector><item>" + std::string(kUnitOne) +
                    "</item><item><is_empty>0</is_empty><value>QkFE</value></item><item>" +
                    kUnitOne + "</item></vector></Content></arg>"),
             topic);
    // Two, not one or three: the good item, then the null slot made for the broken one. The third
    // item is well formed but is not reached.
    ASSERT_EQ(topic.Content.size(), 2u);
    EXPECT_EQ(Unit(topic.Content[0]), "Begin DWord(1) End");
    EXPECT_EQ(topic.Content[1], nullptr);
  }
  {  // A child that is no item ends the loop: the items after it are not read.
    Topic topic;
    ReadFrom(Packet("<arg><ID></ID><Content><vector><item>" + std::string(kUnitOne) +
                    "</item><other></other><item>" + kUnitOne + "</item></vector></Content></arg>"),
             topic);
    // One and not two: unlike a broken item, a foreign element adds no null slot before the loop
    // stops.
    EXPECT_EQ(topic.Content.size(), 1u);
  }
}

TEST(ViewManagementSerializationTest, TypeNameListsHoldOneTraitEach) {
  const struct {
    // A reference, so the table refers to the lists that GetTypeMetaInfo hands out by reference
    // and copies none of them.
    const MetaInfoList& list;
    const char* text;
  } cases[] = {
      {GetTypeMetaInfo<ViewSpec>(), "Dml::ViewSpec"},
      {GetTypeMetaInfo<ViewUpdate>(), "Dml::ViewManagement::ViewUpdate"},
      {GetTypeMetaInfo<SubscriptionSpec>(), "Dml::ViewManagement::SubscriptionSpec"},
      {GetTypeMetaInfo<Subscription>(), "Dml::ViewManagement::Subscription"},
      {GetTypeMetaInfo<TopicSpec>(), "Dml::ViewManagement::TopicSpec"},
      {GetTypeMetaInfo<TopicID>(), "Dml::ViewManagement::TopicID"},
      {GetTypeMetaInfo<Topic>(), "Dml::ViewManagement::Topic"},
      {GetTypeMetaInfo<SubscriptionContent>(), "Dml::ViewManagement::SubscriptionContent"},
  };
  for (const auto& c : cases) {
    // The list is held through a pointer, so it is checked before the lines below dereference it.
    ASSERT_NE(c.list, nullptr) << c.text;
    ASSERT_EQ(c.list->size(), 1u) << c.text;
    // The fields are C strings; STREQ compares their text, where EXPECT_EQ would compare
    // addresses.
    EXPECT_STREQ((*c.list)[0].name, "Is");
    EXPECT_STREQ((*c.list)[0].type, "StringValue");
    EXPECT_STREQ((*c.list)[0].text, c.text);
  }
  // One list per type, shared by every tag that carries it.
  EXPECT_EQ(GetTypeMetaInfo<TopicID>().get(), GetTypeMetaInfo<TopicID>().get());
}

// Forwards to an XML packet writer; offers the container extension when asked to, and fails
// the Write of one tag name.
class ForwardingSerializer : public ContainerAwareSerializer {
 public:
  explicit ForwardingSerializer(bool offerContainers, std::string failOn = "")
      : inner_(XMLPacketSerializer::Create(2, 0)), failOn_(std::move(failOn)) {
    // Deriving from the interface is not enough to be found as a container writer: the cast is
    // registered on request, so one class can play both kinds of serializer.
    if (offerContainers) RegisterCast(kContainerAwareSerializerKey, this);
  }

  void WriteContainer(const Tag& tag, ContainerIterator& elements) override {
    // The prefix makes the hand-over visible in the packet: "TopicUpdates" appears as
    // "handed_TopicUpdates".
    ScopedTagWriter container(*this, Tag("handed_" + tag.name));
    // Items are written to this object, not to the inner writer, so their fields pass the name
    // check too. With an empty container the loop does not run and the element stays empty.
    for (; elements.HasCurrent(); elements.Advance()) elements.WriteCurrent(*this);
  }

// The check comes before the inner write, so a refused value leaves nothing in the packet.
// Returning this object keeps chained calls on the forwarder, where the inner writer's own result
// would bypass it.
#define TARNWICK_FORWARD(Type)                             \
  Serializer& Write(const Tag& tag, Type value) override { \
    Check(tag);                                            \
    inner_->Write(tag, value);                             \
    return *this;                                          \
  }
  TARNWICK_FORWARD(bool)
  TARNWICK_FORWARD(uint8_t)
  TARNWICK_FORWARD(const Guid&)
  TARNWICK_FORWARD(const Common::Error&)
  TARNWICK_FORWARD(const std::u16string&)
  TARNWICK_FORWARD(const uint32_t&)
  TARNWICK_FORWARD(const double&)
  TARNWICK_FORWARD(const uint64_t&)
  TARNWICK_FORWARD(const int32_t&)
  TARNWICK_FORWARD(const int64_t&)
  TARNWICK_FORWARD(const std::string&)
  TARNWICK_FORWARD(const int16_t&)
  TARNWICK_FORWARD(const uint16_t&)
  TARNWICK_FORWARD(const ByteVector&)
  TARNWICK_FORWARD(const SharedBlob&)
#undef TARNWICK_FORWARD
  void Finish(ByteVector& out) override { inner_->Finish(out); }
  SharedBlob Finish() override { return inner_->Finish(); }
  Tag CurrentTag() override { return inner_->CurrentTag(); }
  // Elements are opened and closed without the name check, so failures come from values alone.
  Serializer& BeginTag(const Tag& tag) override {
    inner_->BeginTag(tag);
    return *this;
  }
  Serializer& EndTag(const Tag& tag) override {
    inner_->EndTag(tag);
    return *this;
  }
  // The option word is kept in the inner writer and nowhere else, so a test that asks here sees
  // what the record writers left behind.
  void SetOption(uint64_t option) override { inner_->SetOption(option); }
  uint64_t GetOption() override { return inner_->GetOption(); }

 private:
  void Check(const Tag& tag) {
    if (tag.name == failOn_) throw Common::Error(0x9c0001, u"refused", Common::LineTag{});
  }

  std::unique_ptr<Serializer> inner_;
  std::string failOn_;
};

TEST(ViewManagementSerializationTest, ContainerWritersHandOverAndItemsCarryNothing) {
  ForwardingSerializer out(true);
  {
    ScopedTagWriter element(out, Tag("updates"));
    // One default update is enough: its Type of 3 and two null units show in the expected packet
    // that the item was written in full.
    WriteValue(out, SubscriptionContent{{ViewUpdate{}}});
  }
  // No vector level appears, and the item has neither version nor type name: the container was
  // handed over whole and its items came from the iterator's WriteCurrent.
  EXPECT_EQ(Finished(out),
            Packet(std::string("<updates><handed_TopicUpdates><item><Type>3</Type><Key>") +
                   kNoUnit + "</Key><PackedUpdate>" + kNoUnit +
                   "</PackedUpdate></item></handed_TopicUpdates></updates>"));
}

TEST(ViewManagementSerializationTest, WriterErrorsLeaveAndTheOptionWordIsRestored) {
  // "Subscriber" is the first field of the topic's nested ID, so the error strikes in the middle
  // of a nested record.
  ForwardingSerializer out(false, "Subscriber");
  // Opened by hand and not closed, because the packet is abandoned after the error and nothing
  // collects its bytes.
  out.BeginTag(Tag("topic"));
  bool raised = false;
  try {
    WriteValue(out, Topic{TopicID{1, 2}, {}});
  } catch (const Common::Error& error) {
    // Without this flag, a writer that swallowed the error would pass, since the check of the code
    // sits in the handler.
    raised = true;
    EXPECT_EQ(error.GetCode(), 0x9c0001u);
  }
  EXPECT_TRUE(raised);
  // The test sets no option, so 0 here means that the nested record left no changed word behind
  // when the error passed through it.
  EXPECT_EQ(out.GetOption(), 0u);
}

}  // namespace
}  // namespace Serialization
