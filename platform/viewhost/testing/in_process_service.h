// Test support: the service called in this process as the transport calls it, over a store with
// the store's own post office, for the tests of static views, dynamic views and channels.
#pragma once

#include <memory>
#include <stop_token>
#include <string>

#include "core/common/error.h"
#include "core/common/error_text.h"
#include "core/common/utf.h"
#include "enterprise/common/ipc/request.h"
#include "enterprise/common/por/in_memory_unit_factory.h"
#include "enterprise/serialize/xml_serializer.h"
#include "platform/storrow/store_core.h"
#include "platform/viewhost/view_service.h"

namespace ViewhostTesting {

inline const Por::Construction::UnitFactory& InProcessFactory() {
  static const auto* factory = Por::Construction::CreateInMemoryUnitFactory().release();
  return *factory;
}

inline std::string ErrorText(const Common::Error& error) {
  return Common::Utf16ToUtf8(Common::GetErrorText(error));
}

// Settings for quick tests: service 46, a long poll of 200 ms.
inline Viewhost::ServiceSettings QuickSettings() {
  Viewhost::ServiceSettings settings;
  settings.services = {46};
  settings.longPollMs = 200;
  return settings;
}

// Calls `service` as the transport does, on connection `connection`, with the cancel `cancel`,
// and reads the reply into the request's variables; `bytes` gets the reply packet's size.
inline Common::Error CallInProcess(Parvel::Server::ServiceHandler& service,
                                   std::unique_ptr<Binding::Request> request,
                                   std::stop_token cancel = {}, size_t* bytes = nullptr,
                                   uint32_t connection = 1) {
  if (!request) return Common::Error(1, u"no request", {});
  const std::unique_ptr<Serialization::Serializer> out =
      Serialization::XMLPacketSerializer::Create(2, 0);
  request->WriteRequest(*out);
  Serialization::ByteVector written;
  out->Finish(written);
  const std::string packet(written.begin(), written.end());
  Parvel::Server::CallContext call;
  call.connectionId = connection;
  call.component = Viewhost::kComponent;
  call.method = request->GetMethodNumber();
  call.packet = packet;
  call.cancel = std::move(cancel);
  const Parvel::Server::CallResult result = service.HandleCall(call);
  if (bytes) *bytes = result.packet.size();
  if (result.result.GetCode() != 0) return result.result;
  try {
    const std::unique_ptr<Serialization::Deserializer> in =
        Serialization::XMLPacketDeserializer::Create(result.packet.data(), result.packet.size(), 2);
    request->ReadReply(*in);
  } catch (const Common::Error& error) {
    return error;
  }
  return Common::Error();
}

// The service over the store at `store`, with the store's own post office.
class StoreService {
 public:
  StoreService(const std::string& store, const Viewhost::ServiceSettings& settings)
      : office_(Storrow::StoreCore(store, InProcessFactory()).CreatePostOffice()),
        reports_(store, InProcessFactory(), 4),
        service_(settings, *office_, reports_, InProcessFactory()) {}
  Viewhost::ViewService& Service() { return service_; }

 private:
  std::unique_ptr<Dml::PostOffice> office_;
  Viewhost::StoreReports reports_;
  Viewhost::ViewService service_;  // goes first, with its subscriptions
};

}  // namespace ViewhostTesting
