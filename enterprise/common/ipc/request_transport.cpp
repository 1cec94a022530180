// Hands the system's requests to the IPC client library: a request travels as its request element
// in an XML packet, and the reply packet is read back through the request's reply element.
#include <memory>
#include <string>

#include "core/common/catalogue.h"
#include "core/common/line_tag.h"
#include "enterprise/common/ipc/request.h"
#include "enterprise/serialize/xml_serializer.h"
#include "platform/parvel/ipc_error.h"
#include "platform/parvel/request_codec.h"

namespace Binding {
namespace {

// Owns one request from Wrap until its reply has been decoded, and offers it to the library as
// bytes. The ids and the deadline are copied when it is made, so a later SetDeadline on the
// request would not show in GetDeadlineMs.
class RequestCall : public Parvel::CallBody {
 public:
  // `request` must not be null, which Wrap checks first. The ids are read through request_ because
  // the parameter has already been moved from.
  explicit RequestCall(std::unique_ptr<Request> request)
      : request_(std::move(request)),
        component_(request_->GetComponentId()),
        method_(request_->GetMethodNumber()),
        deadline_(request_->GetDeadline()) {}

  uint32_t GetComponentId() const override { return component_; }
  uint32_t GetMethodNumber() const override { return method_; }
  uint32_t GetDeadlineMs() const override { return deadline_; }

  // Turns a Common::Error thrown by the serializer into a returned one; exceptions of other types
  // pass through. `bytes` is assigned only once the packet is finished, so a serializer error
  // leaves it as it was.
  Common::Error Encode(std::string& bytes) override {
    try {
      std::unique_ptr<Serialization::Serializer> out = Serialization::XMLPacketSerializer::Create(
          2, static_cast<uint32_t>(request_->GetFilter()));
      request_->WriteRequest(*out);
      Serialization::ByteVector packet;
      out->Finish(packet);
      bytes.assign(packet.begin(), packet.end());
    } catch (const Common::Error& error) {
      return error;
    }
    return Common::Error();
  }

  // The reply is read at the request's own interface version, unlike Encode, which always writes
  // with 2. Results go straight into the caller's variables, so an error midway can leave the
  // earlier ones already changed.
  Common::Error Decode(const uint8_t* data, size_t size) override {
    try {
      std::unique_ptr<Serialization::Deserializer> in =
          Serialization::XMLPacketDeserializer::Create(data, size, request_->GetInterfaceVersion());
      request_->ReadReply(*in);
    } catch (const Common::Error& error) {
      return error;
    }
    return Common::Error();
  }

 private:
  // Must stay declared before the three numbers: members are initialized in declaration order, and
  // the constructor reads each of them through request_.
  const std::unique_ptr<Request> request_;
  const uint32_t component_;
  const uint32_t method_;
  const uint32_t deadline_;
};

class XmlRequestCodec : public Parvel::RequestCodec {
 public:
  // An empty request gives kErrorNoRequest and leaves `body` alone. On success the body takes the
  // request over and the caller's pointer is empty.
  Common::Error Wrap(std::unique_ptr<Request>& request,
                     std::unique_ptr<Parvel::CallBody>& body) override {
    if (!request) {
      return Common::Error(
          Parvel::kErrorNoRequest, Common::LookupMessage(Common::Msg::ParvelNoRequest),
          Common::MakeLineTag("enterprise/common/ipc/request_transport", "Wrap", __LINE__));
    }
    body = std::make_unique<RequestCall>(std::move(request));
    return Common::Error();
  }
};

// Registered while the library loads, so every access point can send requests.
struct Registrar {
  // The codec member is fully built before this body runs, so the address handed over is that of a
  // complete object.
  Registrar() { Parvel::SetRequestCodec(&codec); }
  XmlRequestCodec codec;
};
// Nothing refers to this object by name: its constructor's call is its whole purpose, so it must
// not be removed as unused.
Registrar registrar;

}  // namespace
}  // namespace Binding
