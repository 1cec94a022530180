// Requests: the request and reply elements, parameters, the reader over the request's own
// packet, the synchronous execution, and a request's whole road over the local transport.
#include "enterprise/common/ipc/request.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "core/common/testing/scratch_dir.h"
#include "enterprise/common/ipc/component_registry.h"
#include "enterprise/serialize/xml_serializer.h"
#include "platform/parvel/ipc_error.h"
#include "platform/parvel/server/service_server.h"
#include "platform/parvel/settings.h"
#include "platform/parvel/testing/transport_test_support.h"

namespace {

// Component 271, method 4, interface version 2 and method version 1. No filter is given, and the
// first test expects the descriptor to supply one with all 64 bits set.
const Binding::CallDescriptor kAcquire(271, 4, "ViewManager", "AcquireUpdates", 2, 1);

// Writes one argument "count" and reads one result "total".
class CountRequest : public Binding::Detail::RequestBase {
 public:
  // `total` may be null only for a request whose results are not read, since ReadResults writes
  // through it unchecked. Otherwise it must outlive the reading of the reply.
  CountRequest(uint32_t count, uint32_t* total)
      : RequestBase(kAcquire), count_(count), total_(total) {}
  void WriteArguments(Serialization::Serializer& out) override {
    out.Write(Serialization::Tag("count"), count_);
  }
  void ReadResults(Serialization::Deserializer& in) override {
    ++readResults;
    in.Read(Serialization::Tag("total", true), *total_);
  }
  // Shows whether the frame called ReadResults at all, which an unchanged total alone would not
  // prove.
  int readResults = 0;

 private:
  const uint32_t count_;
  uint32_t* const total_;
};

// Runs `write` on a fresh serializer and returns the finished packet as text. The bytes are taken
// only after Finish, which completes the packet.
std::string Packet(const std::function<void(Serialization::Serializer&)>& write) {
  auto out = Serialization::XMLPacketSerializer::Create(2, 0);
  write(*out);
  Serialization::ByteVector bytes;
  out->Finish(bytes);
  return std::string(bytes.begin(), bytes.end());
}

// A reply element as a service writes it.
std::string Reply(const Common::Error& result, uint32_t total) {
  // "result" goes first because RequestBase::ReadReply reads it before anything else. The total is
  // written even beside a failed result, so a test can show that the reader leaves it alone.
  return Packet([&](Serialization::Serializer& out) {
    const Serialization::Tag tag("reply_ViewManager_AcquireUpdates");
    out.BeginTag(tag);
    out.Write(Serialization::Tag("result"), result);
    out.Write(Serialization::Tag("total"), total);
    out.EndTag(tag);
  });
}

void ReadReply(Binding::Request& request, const std::string& packet) {
  auto in = Serialization::XMLPacketDeserializer::Create(packet.data(), packet.size(), 2);
  request.ReadReply(*in);
}

TEST(RequestTest, RequestElementJoinsKindInterfaceAndMethod) {
  uint32_t total = 0;
  CountRequest request(7, &total);
  const std::string packet =
      Packet([&](Serialization::Serializer& out) { request.WriteRequest(out); });
  // The packet starts with the three bytes of the UTF-8 byte order mark. The whole text is
  // compared, so any change to the root element, the joined name or the spacing fails here.
  EXPECT_EQ(packet,
            "\xEF\xBB\xBF<XML_SERIALIZER><request_ViewManager_AcquireUpdates><count>7</count>"
            "</request_ViewManager_AcquireUpdates></XML_SERIALIZER>");
  EXPECT_EQ(request.GetComponentId(), 271u);
  EXPECT_EQ(request.GetMethodNumber(), 4u);
  EXPECT_EQ(request.GetInterfaceVersion(), 2u);
  EXPECT_EQ(request.GetMethodVersion(), 1u);
  EXPECT_EQ(request.GetFilter(), ~uint64_t{0});
  // RequestBase inherits from several bases, one of them virtual, so addresses may differ between
  // them; the cast makes the comparison use the RequestBase address that the constructor
  // registered.
  EXPECT_EQ(request.CastByName(Binding::Detail::kRequestBaseKey),
            static_cast<Binding::Detail::RequestBase*>(&request));
}

TEST(RequestTest, ReaderOverTheOwnPacketSeesTheArgumentsAtTheGivenVersion) {
  uint32_t total = 0;
  CountRequest request(9, &total);
  std::unique_ptr<Serialization::Deserializer> in = request.MakeRequestReader(5);
  ASSERT_NE(in, nullptr);
  // The version comes from the argument: the packet itself is written with 2, yet the reader
  // reports 5.
  EXPECT_EQ(in->GetSubjectVersion(), 5u);
  in->EnterChild(Serialization::Tag("request_ViewManager_AcquireUpdates", true));
  uint32_t count = 0;
  in->Read(Serialization::Tag("count", true), count);
  EXPECT_EQ(count, 9u);
}

TEST(RequestTest, ReplyResultsAreReadOnlyAfterASuccessfulResult) {
  uint32_t total = 0;
  CountRequest request(1, &total);
  ReadReply(request, Reply(Common::Error(), 42));
  EXPECT_EQ(total, 42u);
  EXPECT_EQ(request.readResults, 1);

  // 5 is neither the 42 read before nor the 43 in the next packet, so both a stale and an unwanted
  // read would show.
  total = 5;
  ReadReply(request, Reply(Common::Error(0x123, "failed", Common::LineTag{}), 43));
  EXPECT_EQ(total, 5u);  // a failed call leaves the results untouched
  EXPECT_EQ(request.readResults, 1);

  // "result" must be the reply element's first child.
  const std::string misplaced = Packet([&](Serialization::Serializer& out) {
    const Serialization::Tag tag("reply_ViewManager_AcquireUpdates");
    out.BeginTag(tag);
    out.Write(Serialization::Tag("total"), uint32_t{1});
    out.Write(Serialization::Tag("result"), Common::Error());
    out.EndTag(tag);
  });
  // Here "total" stands where "result" is expected, and the error leaves ReadReply as an
  // exception. On the transport's path RequestCall::Decode catches it and returns it as a value.
  EXPECT_THROW(ReadReply(request, misplaced), Common::Error);
}

// Four calls with three distinct names leave three entries, and the second "b" replaces the first.
// In byte order "B" (0x42) comes before "a" (0x61) and "b" (0x62). The null total is fine because
// no reply is read.
TEST(RequestTest, ParametersKeepOneValuePerNameInByteOrder) {
  CountRequest request(1, nullptr);
  request.SetParameter("b", u"1");
  request.SetParameter("a", u"2");
  request.SetParameter("b", u"3");
  request.SetParameter("B", u"4");
  const Binding::RequestParameters parameters = request.GetParameters();
  ASSERT_EQ(parameters.size(), 3u);
  auto it = parameters.begin();
  EXPECT_EQ(it->first, "B");
  EXPECT_EQ((++it)->first, "a");
  EXPECT_EQ((++it)->first, "b");
  EXPECT_EQ(it->second, u"3");
}

// An access point whose Execute is scripted.
class ScriptedPoint : public Binding::AccessPoint {
 public:
  // `take` decides whether Execute empties the request it is given. The pending call is left unset
  // in either case, so ExecuteRequest sees the null it started with.
  ScriptedPoint(Common::Error result, bool take) : result_(result), take_(take) {}
  Common::Error Execute(std::unique_ptr<Binding::Request>& request,
                        Binding::PendingCall**) override {
    if (take_) request.reset();
    return result_;
  }
  uint32_t GetConnectionId() override { return 1; }
  Common::Error GetComponentVersion(uint32_t, uint32_t*, uint32_t*) override {
    return Common::Error();
  }

 private:
  const Common::Error result_;
  const bool take_;
};

TEST(ExecuteRequestTest, FailedOrEmptyExecutionsAreReturnedAndTheOwnerIsEmptied) {
  // ExecuteRequest moves the request into a local owner before it calls the point, so the caller's
  // pointer ends up empty even when the point refuses without taking the request.
  for (bool take : {false, true}) {
    ScriptedPoint failing(Common::Error(0x77, "refused", Common::LineTag{}), take);
    std::unique_ptr<Binding::Request> request = std::make_unique<CountRequest>(1, nullptr);
    EXPECT_EQ(Binding::ExecuteRequest(failing, request).GetCode(), 0x77u);
    EXPECT_EQ(request, nullptr);
  }
  // A success code with no pending call: ExecuteRequest must turn it into its own error, since
  // there is nothing to wait on.
  ScriptedPoint hollow(Common::Error(), true);
  std::unique_ptr<Binding::Request> request = std::make_unique<CountRequest>(1, nullptr);
  EXPECT_EQ(Binding::ExecuteRequest(hollow, request).GetCode(), Binding::kErrorNoPendingCall);
  EXPECT_EQ(request, nullptr);
}

// Reads the count argument and replies with twice its value; a count of 13 fails.
class DoublingHandler : public ParvelTesting::TestHandler {
 public:
  // Reads the packet as a service would. A packet that cannot be read gives its error as the
  // result, with no reply packet; otherwise the reply repeats the result and carries the doubled
  // count.
  Parvel::Server::CallResult HandleCall(const Parvel::Server::CallContext& call) override {
    // Counted before the packet is read, so a call with a broken packet counts too.
    calls.fetch_add(1);
    Parvel::Server::CallResult result;
    uint32_t count = 0;
    try {
      auto in =
          Serialization::XMLPacketDeserializer::Create(call.packet.data(), call.packet.size(), 2);
      in->EnterChild(Serialization::Tag("request_ViewManager_AcquireUpdates", true));
      in->Read(Serialization::Tag("count", true), count);
    } catch (const Common::Error& error) {
      result.result = error;
      return result;
    }
    if (count == 13) result.result = Common::Error(0x13, "unlucky", Common::LineTag{});
    // 99 is never answered, unless the call is canceled (or 10 s have passed).
    for (int i = 0; count == 99 && i < 1000 && !call.cancel.stop_requested(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The failed count of 13 still sends a total of 26, so the road test can see that the client
    // ignores it.
    result.packet = Reply(result.result, count * 2);
    return result;
  }
};

TEST(RequestRoadTest, RequestCrossesTheLocalTransportAndItsReplyComesBack) {
  Testing::ScratchDir dir("ipc_request_test");
  const std::string sockets = dir.Path("sockets");
  // The variable is set before the server starts and the client connects, and the server gets the
  // same directory through its options. The scratch directory keeps the sockets apart from those
  // of other runs.
  setenv(Parvel::kSocketDirVariable, sockets.c_str(), 1);
  DoublingHandler handler;
  Parvel::Server::ServerOptions options;
  options.socketDirectory = sockets;
  options.localServices = {ParvelTesting::kService};
  std::unique_ptr<Parvel::Server::ServiceServer> server;
  ASSERT_EQ(Parvel::Server::ServiceServer::Start(options, handler, server).GetCode(), 0u);
  std::unique_ptr<Binding::AccessPoint> point;
  ASSERT_EQ(ParvelTesting::ConnectLocal(ParvelTesting::kService, point).GetCode(), 0u);

  uint32_t total = 0;
  std::unique_ptr<Binding::Request> request = std::make_unique<CountRequest>(21, &total);
  EXPECT_EQ(Binding::ExecuteRequest(*point, request).GetCode(), 0u);
  // 21 doubled by the handler, read back into the caller's variable before ExecuteRequest
  // returned.
  EXPECT_EQ(total, 42u);
  EXPECT_EQ(request, nullptr);

  total = 0;
  request = std::make_unique<CountRequest>(13, &total);
  EXPECT_EQ(Binding::ExecuteRequest(*point, request).GetCode(), 0x13u);
  // The reply held 26, but its result was 0x13, so the frame did not read the total.
  EXPECT_EQ(total, 0u);

  // An empty request is refused and nothing is sent.
  const int calls = handler.calls.load();
  std::unique_ptr<Binding::Request> none;
  Binding::PendingCall* call = nullptr;
  EXPECT_EQ(point->Execute(none, &call).GetCode(), Parvel::kErrorNoRequest);
  EXPECT_EQ(call, nullptr);
  // The requests with counts 21 and 13. The number was taken before the empty request, so the next
  // check shows that the handler saw no further call.
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(handler.calls.load(), calls);

  // The request's deadline bounds its call; the connection is given up with it.
  request = std::make_unique<CountRequest>(99, &total);
  // For a count of 99 the handler holds its answer back for about 10 s unless canceled, so a wait
  // that ends much earlier was ended by this deadline of 300 ms.
  request->SetDeadline(300);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Binding::ExecuteRequest(*point, request).GetCode(), Parvel::kErrorConnectionLost);
  const auto took = std::chrono::steady_clock::now() - start;
  // The lower bound leaves 50 ms of slack under the deadline; the upper one allows for a slow
  // machine and still lies well under the handler's 10 s.
  EXPECT_GE(took, std::chrono::milliseconds(250));
  EXPECT_LT(took, std::chrono::seconds(5));
  // The client's end goes first, then the server, and the variable is cleared only when both are
  // gone. The handler is declared before the server, so it outlives it even if an assertion ends
  // the test early.
  point.reset();
  server.reset();
  unsetenv(Parvel::kSocketDirVariable);
}

}  // namespace
