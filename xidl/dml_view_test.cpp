// The view manager's client side: the request of each method byte for byte, each proxy
// operation against a scripted access point, and a proxy call over the local transport.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "core/common/testing/scratch_dir.h"
#include "enterprise/common/ipc/component_registry.h"
#include "enterprise/common/por/test_units.h"
#include "enterprise/serialize/xml_serializer.h"
#include "platform/parvel/ipc_error.h"
#include "platform/parvel/server/service_server.h"
#include "platform/parvel/settings.h"
#include "platform/parvel/testing/transport_test_support.h"
#include "xidl/dml_view_common.h"
#include "xidl/view_management_serialization.h"

namespace Dml::ViewManagement {
namespace {

using Por::Testing::Describe;
using Por::Testing::DWord;
using Por::Testing::Str;
using Made = std::unique_ptr<Binding::Request>;

// The bytes of one file under xidl/testdata, looked up below TARNWICK_SOURCE_DIR or, when that is
// unset, below the current directory. A missing file is a non-fatal failure that prints the path;
// the string is then empty, so a comparison with a real packet fails as well.
std::string Golden(const std::string& name) {
  const char* root = std::getenv("TARNWICK_SOURCE_DIR");
  const std::string path = std::string(root ? root : ".") + "/xidl/testdata/" + name;
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << path;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The request packet as the transport sends it.
std::string Sent(Binding::Request& request) {
  // The packet is written at version 2 with the low 32 bits of the request's filter: the makers'
  // filter of 64 set bits becomes 0xFFFFFFFF.
  auto out =
      Serialization::XMLPacketSerializer::Create(2, static_cast<uint32_t>(request.GetFilter()));
  request.WriteRequest(*out);
  Serialization::ByteVector bytes;
  out->Finish(bytes);
  return std::string(bytes.begin(), bytes.end());
}

// Wraps `body` as a whole packet: the UTF-8 byte order mark, then the root element. The last hex
// escape ends at the angle bracket because that is no hex digit; a letter from a to f placed there
// would be taken into the escape.
std::string Packet(const std::string& body) {
  return "\xEF\xBB\xBF<XML_SERIALIZER>" + body + "</XML_SERIALIZER>";
}

// The text inside "result" for `error`, as a service writes it.
std::string ResultText(const Common::Error& error) {
  // Writes a throwaway packet around the error and cuts out what lies between the tags, so the
  // text follows the serializer's own form of an error.
  auto out = Serialization::XMLPacketSerializer::Create(2, 0);
  out->Write(Serialization::Tag("result"), error);
  Serialization::ByteVector bytes;
  out->Finish(bytes);
  const std::string packet(bytes.begin(), bytes.end());
  // The 8 is the length of the opening tag, which is searched for literally and so must carry no
  // attributes.
  const size_t begin = packet.find("<result>") + 8;
  return packet.substr(begin, packet.find("</result>") - begin);
}

// A reply packet of `method` with `result` and the result elements `results`.
std::string ReplyPacket(const std::string& method, const Common::Error& result,
                        const std::string& results) {
  const std::string element = "reply_ViewManager_" + method;
  return Packet("<" + element + "><result>" + ResultText(result) + "</result>" + results + "</" +
                element + ">");
}

// The inside of a unit's element, without the element itself, so that the same text serves as a
// vector item and as a field such as Key. The tests expect DWord(1) from it.
const char kDWordOne[] = "<is_empty>0</is_empty><value>VQYBAAAARQ==</value>";
const char kStringHi[] = "<is_empty>0</is_empty><value>VQ0EAAAAaABpAEU=</value>";
const char kUpdateTraits[] =
    "<traits><trait  name=\"Is\" type=\"StringValue\">Dml::ViewManagement::ViewUpdate</trait>"
    "</traits>";

// A null unit gets a text of its own so that it can be told from a missing item: a vector of
// DWord(1) and null reads "[Begin DWord(1) End][null]", an empty vector reads "".
std::string UnitText(const std::shared_ptr<const Por::View::Unit>& unit) {
  return unit ? Describe(*unit) : "null";
}
std::string UnitsText(const UnitVector& units) {
  std::string text;
  for (const auto& unit : units) text += "[" + UnitText(unit) + "]";
  return text;
}
std::string UpdatesText(const std::vector<ViewUpdate>& updates) {
  std::string text;
  for (const ViewUpdate& update : updates) {
    text += "[" + std::to_string(update.Type) + " " + UnitText(update.Key) + " " +
            UnitText(update.PackedUpdate) + "]";
  }
  return text;
}

// The caller's variables of every method, with values that no reply below holds.
struct Variables {
  uint32_t viewID = 3;
  UnitVector snapshot{Str(u"old")};
  std::vector<ViewUpdate> updates{ViewUpdate{}};
  Subscription subscription{9};
  Topic topic{TopicID{1, 1}, {}};
  SubscriptionContent content{{ViewUpdate{}}};

  // All variables in one string, so that a single comparison shows both that a method wrote its
  // own results and that it left the variables of the other methods alone.
  std::string Text() const {
    return "viewID=" + std::to_string(viewID) + " snapshot=" + UnitsText(snapshot) +
           " updates=" + UpdatesText(updates) + " subscription=" + std::to_string(subscription.ID) +
           " topic=" + std::to_string(topic.ID.Subscriber) + "/" +
           std::to_string(topic.ID.Interest) + UnitsText(topic.Content) +
           " content=" + UpdatesText(content.TopicUpdates);
  }
};

// One call of each method, made by its maker or through a view manager.
struct MethodCase {
  const char* method;
  uint32_t number;
  std::function<Made(Variables&)> make;
  std::function<Common::Error(ViewManager&, Variables&)> call;
};

const Dml::ViewSpec kSpec{DWord(1), nullptr};

// The entries stand in the order of their method numbers, so entry i has number i + 1; the
// transport test picks entries 0 and 3 by position and relies on this. `make` and `call` of an
// entry must use equal arguments, because one golden packet is compared with both. The static
// table is built on first use and not changed afterwards, so pointers to its entries stay valid.
const std::vector<MethodCase>& Methods() {
  static const std::vector<MethodCase> methods = {
      {"OpenDynamicView", 1,
       [](Variables& v) { return MakeOpenDynamicViewRequest(kSpec, v.viewID, v.snapshot); },
       [](ViewManager& m, Variables& v) { return m.OpenDynamicView(kSpec, v.viewID, v.snapshot); }},
      {"OpenStaticView", 2,
       [](Variables& v) {
         // The query is a temporary that ends with this statement, so the packet written later can
         // only match if the request has kept what it needs of it.
         return MakeOpenStaticViewRequest(Dml::ViewSpec{Str(u"hi"), DWord(1)}, v.snapshot);
       },
       [](ViewManager& m, Variables& v) {
         return m.OpenStaticView(Dml::ViewSpec{Str(u"hi"), DWord(1)}, v.snapshot);
       }},
      {"AcquireUpdates", 3, [](Variables& v) { return MakeAcquireUpdatesRequest(5, v.updates); },
       [](ViewManager& m, Variables& v) { return m.AcquireUpdates(5, v.updates); }},
      {"CloseView", 4, [](Variables&) { return MakeCloseViewRequest(7); },
       [](ViewManager& m, Variables&) { return m.CloseView(7); }},
      {"Subscribe", 5,
       [](Variables& v) { return MakeSubscribeRequest(SubscriptionSpec{}, v.subscription); },
       [](ViewManager& m, Variables& v) {
         return m.Subscribe(SubscriptionSpec{}, v.subscription);
       }},
      {"AddInterest", 6,
       [](Variables& v) {
         return MakeAddInterestRequest(TopicSpec{21, kSpec}, v.topic);
       },
       [](ViewManager& m, Variables& v) {
         return m.AddInterest(TopicSpec{21, kSpec}, v.topic);
       }},
      {"ReadSubscription", 7,
       [](Variables& v) { return MakeReadSubscriptionRequest(21, v.content); },
       [](ViewManager& m, Variables& v) { return m.ReadSubscription(21, v.content); }},
      {"RemoveInterest", 8,
       [](Variables&) {
         return MakeRemoveInterestRequest(TopicID{21, 3});
       },
       [](ViewManager& m, Variables&) {
         return m.RemoveInterest(TopicID{21, 3});
       }},
      {"Unsubscribe", 9, [](Variables&) { return MakeUnsubscribeRequest(21); },
       [](ViewManager& m, Variables&) { return m.Unsubscribe(21); }},
  };
  return methods;
}

TEST(ViewManagerRequestTest, EachMakerBuildsItsMethodsRequestPacket) {
  for (const MethodCase& c : Methods()) {
    Variables variables;
    Made request = c.make(variables);
    ASSERT_NE(request, nullptr) << c.method;
    EXPECT_EQ(request->GetComponentId(), 271u) << c.method;
    EXPECT_EQ(request->GetMethodNumber(), c.number) << c.method;
    EXPECT_EQ(request->GetInterfaceVersion(), 2u) << c.method;
    EXPECT_EQ(request->GetFilter(), ~uint64_t{0}) << c.method;
    auto* base = static_cast<Binding::Detail::RequestBase*>(
        request->CastByName(Binding::Detail::kRequestBaseKey));
    ASSERT_NE(base, nullptr) << c.method;
    EXPECT_EQ(base->GetInterfaceName(), "ViewManager");
    EXPECT_EQ(base->GetMethodName(), c.method);
    // CloseView, number 4, is the last method at version 1; Subscribe, number 5, is the first at
    // version 2.
    EXPECT_EQ(base->GetMethodVersion(), c.number < 5 ? 1u : 2u) << c.method;
    EXPECT_TRUE(request->GetParameters().empty());
    // What is sent is the arguments as they were when the request was made.
    const std::string before = Sent(*request);
    // Replaces what the request is bound to with other values. Equal bytes afterwards show that
    // writing does not depend on them, and that a request can be written more than once.
    variables = Variables{0, {}, {}, {0}, {}, {}};
    EXPECT_EQ(Sent(*request), before) << c.method;
    EXPECT_EQ(before, Golden(std::string(c.method) + "_request.xml")) << c.method;
  }
}

// A call that the scripted access point accepted: Wait reads the reply into the request unless
// the call failed.
class ScriptedCall : public Binding::PendingCall {
 public:
  // Keeps a reference to the request, so the request's owner must outlive this call; ScriptedPoint
  // sees to that by moving the owner into `taken` first. The result and the reply are copied,
  // while the wait counter stays with the point.
  ScriptedCall(Binding::Request& request, Common::Error result, std::string reply, int* waits)
      : request_(request), result_(result), reply_(std::move(reply)), waits_(waits) {}
  Common::Error Wait(uint32_t) override {
    ++*waits_;
    if (result_.GetCode() != 0) return result_;
    try {
      auto in = Serialization::XMLPacketDeserializer::Create(reply_.data(), reply_.size(),
                                                             request_.GetInterfaceVersion());
      request_.ReadReply(*in);
    } catch (const Common::Error& error) {
      return error;
    }
    return result_;
  }
  Common::Error Attach(JobManagement::JobHandler*) override { return Common::Error(); }
  Common::Error Cancel() override { return Common::Error(); }

 private:
  Binding::Request& request_;
  const Common::Error result_;
  const std::string reply_;
  int* const waits_;
};

// Refuses every call with `refusal` when it is a failure; otherwise takes the request over and
// answers with `result` and `reply`. Records what was sent.
class ScriptedPoint : public Binding::AccessPoint {
 public:
  // The owner is passed by reference and moved from only when the call is accepted: after a
  // refusal the request still belongs to the caller, and `call` has not been written.
  Common::Error Execute(Made& request, Binding::PendingCall** call) override {
    ++executes;
    if (!request) return Common::Error(0x5E, "empty", Common::LineTag{});
    sent = Sent(*request);
    if (refusal.GetCode() != 0) return refusal;
    // The move comes first because the new call refers to the request through taken.back(). The
    // vector holds owners, so when it grows the owners move and the requests stay at their
    // addresses.
    taken.push_back(std::move(request));
    *call = new ScriptedCall(*taken.back(), result, reply, &waits);
    return Common::Error();
  }
  uint32_t GetConnectionId() override { return 1; }
  Common::Error GetComponentVersion(uint32_t, uint32_t*, uint32_t*) override {
    return Common::Error();
  }

  Common::Error refusal;
  Common::Error result;
  std::string reply;
  int executes = 0;
  int waits = 0;
  std::string sent;
  std::vector<Made> taken;
};

struct ReplyCase {
  const char* method;
  const char* results;   // the result elements of a successful reply
  std::string expected;  // the caller's variables after it has been read
};

TEST(ViewManagerProxyTest, EachOperationSendsItsRequestAndReadsItsResults) {
  const std::string item = std::string("<item version=\"2\"><Type>1</Type><Key>") + kDWordOne +
                           "</Key><PackedUpdate>" + kStringHi + "</PackedUpdate>" + kUpdateTraits +
                           "</item>";
  const Variables initial;
  // Starts from fresh Variables and applies one change, so the expected text also holds the old
  // values of what the method must not touch. For Subscribe it has subscription=44 but still
  // viewID=3.
  const auto with = [&](const std::function<void(Variables&)>& change) {
    Variables v;
    change(v);
    return v.Text();
  };
  const ReplyCase cases[] = {
      {"OpenDynamicView",
       "<viewID>12</viewID><snapshot><vector><item><is_empty>0</is_empty><value>VQYBAAAARQ==</"
       "value></item><item><is_empty>1</is_empty></item></vector></snapshot>",
       with([](Variables& v) {
         v.viewID = 12;
         // The vector that is read replaces the old one: Str(u"old") is gone rather than followed
         // by the new items. The second item, marked empty, comes back as null.
         v.snapshot = {DWord(1), nullptr};
       })},
      // A reply without "viewID" still succeeds. Each result must be the next child, so the
      // failed lookup of "viewID" passes "snapshot" too: both variables stay as they were.
      {"OpenDynamicView", "<snapshot><vector></vector></snapshot>", initial.Text()},
      {"OpenStaticView",
       "<snapshot><vector><item><is_empty>0</is_empty><value>VQ0EAAAAaABpAEU=</value></item>"
       "</vector></snapshot>",
       with([](Variables& v) { v.snapshot = {Str(u"hi")}; })},
      {"AcquireUpdates", nullptr, with([](Variables& v) {
         v.updates = {ViewUpdate{1, DWord(1), Str(u"hi")}};
       })},
      {"CloseView", "<viewID>99</viewID>", initial.Text()},
      {"Subscribe", "<subscription><ID>44</ID></subscription>",
       with([](Variables& v) { v.subscription.ID = 44; })},
      {"AddInterest",
       "<topic><ID version=\"2\"><Subscriber>21</Subscriber><Interest>3</Interest></ID><Content>"
       "<vector><item><is_empty>0</is_empty><value>VQYBAAAARQ==</value></item></vector>"
       "</Content></topic>",
       with([](Variables& v) {
         v.topic = Topic{TopicID{21, 3}, {DWord(1)}};
       })},
      {"ReadSubscription", nullptr, with([](Variables& v) {
         v.content.TopicUpdates = {ViewUpdate{1, DWord(1), Str(u"hi")}};
       })},
      {"RemoveInterest", "", initial.Text()},
      {"Unsubscribe", "", initial.Text()},
  };
  for (const ReplyCase& c : cases) {
    const MethodCase* method = nullptr;
    // Looked up by name because the replies do not run in step with the table: there are ten of
    // them for nine methods.
    for (const MethodCase& m : Methods()) {
      if (c.method == std::string(m.method)) method = &m;
    }
    ASSERT_NE(method, nullptr);
    // A std::string must not be built from a null pointer, so null becomes "" here; the two
    // methods that have null get their results from `item` below.
    std::string results = c.results ? c.results : "";
    if (c.method == std::string("AcquireUpdates")) {
      results = "<updates><vector>" + item + "</vector></updates>";
    } else if (c.method == std::string("ReadSubscription")) {
      results = "<updates><TopicUpdates><vector>" + item + "</vector></TopicUpdates></updates>";
    }

    auto point = std::make_shared<ScriptedPoint>();
    // Set before the call, because Execute copies the reply into the pending call.
    point->reply = ReplyPacket(c.method, Common::Error(), results);
    ViewManager_Proxy proxy(point);
    Variables variables;
    EXPECT_EQ(method->call(proxy, variables).GetCode(), 0u) << c.method;
    EXPECT_EQ(point->sent, Golden(std::string(c.method) + "_request.xml")) << c.method;
    EXPECT_EQ(point->waits, 1) << c.method;
    EXPECT_EQ(variables.Text(), c.expected) << c.method;
  }
}

// Three calls for each method, all of which must leave the variables alone. They share one
// Variables object, whose text is compared with that of a fresh one after each call.
TEST(ViewManagerProxyTest, FailedAndRefusedCallsReturnTheirErrorAndLeaveTheResults) {
  for (const MethodCase& c : Methods()) {
    // The service fails the call: its reply, whatever it holds, is not read.
    auto point = std::make_shared<ScriptedPoint>();
    // The call fails while the reply beside it is a good one holding view id 12; had it been read,
    // OpenDynamicView would show 12 instead of 3.
    point->result = Common::Error(0x123, "failed", Common::LineTag{});
    point->reply = ReplyPacket(c.method, Common::Error(), "<viewID>12</viewID>");
    ViewManager_Proxy failing(point);
    Variables variables;
    EXPECT_EQ(c.call(failing, variables).GetCode(), 0x123u) << c.method;
    EXPECT_EQ(point->waits, 1);
    EXPECT_EQ(variables.Text(), Variables().Text()) << c.method;

    // A reply whose result is a failure leaves the results as they were.
    point = std::make_shared<ScriptedPoint>();
    point->reply = ReplyPacket(c.method, Common::Error(0x124, "failed", Common::LineTag{}),
                               "<viewID>12</viewID><subscription><ID>1</ID></subscription>");
    ViewManager_Proxy failedReply(point);
    // The code returned is that of the call, which did complete. The 0x124 inside the reply shows
    // only in that the results are not read.
    EXPECT_EQ(c.call(failedReply, variables).GetCode(), 0u) << c.method;
    EXPECT_EQ(variables.Text(), Variables().Text()) << c.method;

    // The access point refuses the call: its error comes back and nothing is waited for.
    point = std::make_shared<ScriptedPoint>();
    point->refusal = Common::Error(0x77, "refused", Common::LineTag{});
    ViewManager_Proxy refused(point);
    EXPECT_EQ(c.call(refused, variables).GetCode(), 0x77u) << c.method;
    EXPECT_EQ(point->executes, 1);
    EXPECT_EQ(point->waits, 0);
    EXPECT_EQ(variables.Text(), Variables().Text()) << c.method;
  }
}

TEST(ViewManagerProxyTest, RequestThatCannotBeMadeIsNotSent) {
  ScriptedPoint point;
  const Common::Error empty = Detail::ExecuteMade(point, [] { return Made(); });
  EXPECT_EQ(empty.GetCode(), Parvel::kErrorNoRequest);
  ASSERT_NE(empty.GetRecord(), nullptr);
  EXPECT_STREQ(empty.GetRecord()->function, "ExecuteMade");

  // The return type is spelled out because the lambda only throws: it would otherwise be deduced
  // as void and not fit the function type that ExecuteMade takes.
  const Common::Error thrown = Detail::ExecuteMade(
      point, []() -> Made { throw Common::Error(0x42, "cannot make", Common::LineTag{}); });
  EXPECT_EQ(thrown.GetCode(), 0x42u);
  // Execute counts even an empty request, so zero shows that it was not called at all.
  EXPECT_EQ(point.executes, 0);
  EXPECT_EQ(point.waits, 0);
}

// Answers OpenDynamicView with a canned reply; view id 13 in the request fails the call.
class CannedHandler : public ParvelTesting::TestHandler {
 public:
  // Records the call and then answers by method number: 1 gets the canned reply and the rest fail
  // with 0x13, which is what the test's CloseView, number 4, meets.
  Parvel::Server::CallResult HandleCall(const Parvel::Server::CallContext& call) override {
    Parvel::Server::CallResult result;
    {
      std::lock_guard<std::mutex> lock(mutex);
      packets.emplace_back(call.packet);
      // Component and method in one number: 271 and 1 give 27101. The two stay distinct as long as
      // method numbers are below 100.
      methods.push_back(call.component * 100 + call.method);
    }
    if (call.method != 1) {
      result.result = Common::Error(0x13, "not served", Common::LineTag{});
      return result;
    }
    // The string comes before the number here, so the snapshot's order is tested as well as its
    // items.
    result.packet =
        ReplyPacket("OpenDynamicView", Common::Error(),
                    std::string("<viewID>40</viewID><snapshot><vector><item>") + kStringHi +
                        "</item><item>" + kDWordOne + "</item></vector></snapshot>");
    return result;
  }

  std::mutex mutex;  // guards the fields below
  std::vector<std::string> packets;
  std::vector<uint32_t> methods;
};

TEST(ViewManagerRoadTest, ProxyCallCrossesTheLocalTransport) {
  Testing::ScratchDir dir("xidl_view_test");
  const std::string sockets = dir.Path("sockets");
  // Set before the connection is made, because ConnectLocal is passed only the service name,
  // whereas the server gets the same directory through its options. The final 1 replaces a value
  // that is already set.
  setenv(Parvel::kSocketDirVariable, sockets.c_str(), 1);
  // Declared before the server, which uses it, so that it is destroyed after the server on an
  // early return too.
  CannedHandler handler;
  Parvel::Server::ServerOptions options;
  options.socketDirectory = sockets;
  options.localServices = {ParvelTesting::kService};
  std::unique_ptr<Parvel::Server::ServiceServer> server;
  ASSERT_EQ(Parvel::Server::ServiceServer::Start(options, handler, server).GetCode(), 0u);
  std::unique_ptr<Binding::AccessPoint> connected;
  ASSERT_EQ(ParvelTesting::ConnectLocal(ParvelTesting::kService, connected).GetCode(), 0u);
  std::shared_ptr<Binding::AccessPoint> point(std::move(connected));

  {
    // The inner scope ends the proxy and its share of the access point, so that point.reset()
    // below drops the test's last one before the server goes.
    ViewManager_Proxy proxy(point);
    Variables variables;
    EXPECT_EQ(Methods()[0].call(proxy, variables).GetCode(), 0u);
    EXPECT_EQ(variables.viewID, 40u);
    EXPECT_EQ(UnitsText(variables.snapshot), "[Begin String(hi) End][Begin DWord(1) End]");

    // Entry 3 is CloseView with view id 7; the handler's 0x13 comes back through the transport as
    // the operation's own result.
    EXPECT_EQ(Methods()[3].call(proxy, variables).GetCode(), 0x13u);
  }
  {
    std::lock_guard<std::mutex> lock(handler.mutex);
    EXPECT_EQ(handler.methods, (std::vector<uint32_t>{27101, 27104}));
    ASSERT_EQ(handler.packets.size(), 2u);
    EXPECT_EQ(handler.packets[0], Golden("OpenDynamicView_request.xml"));
    EXPECT_EQ(handler.packets[1], Golden("CloseView_request.xml"));
  }
  point.reset();
  server.reset();
  unsetenv(Parvel::kSocketDirVariable);
}

}  // namespace
}  // namespace Dml::ViewManagement
