// The request frame: the request element around the arguments and the reply element around the
// call's result and the results.
#include <utility>

#include "core/common/assert.h"
#include "enterprise/common/ipc/request.h"
#include "enterprise/serialize/xml_serializer.h"

namespace Binding {

const char kRequestElement[] = "request";
const char kReplyElement[] = "reply";
const char kResultElement[] = "result";
const char kNameSeparator[] = "_";

namespace Detail {

const char kRequestBaseKey[] = "PN7Binding6Detail11RequestBaseE";

namespace {

constexpr char kSource[] = "enterprise/common/ipc/request_impl";

// Joins the three parts with the separator: "request", "ViewManager" and "AcquireUpdates" give
// "request_ViewManager_AcquireUpdates". The first part is made a std::string so that the +
// operators join strings and do not add pointers.
std::string ElementName(const char* kind, const std::string& interfaceName,
                        const std::string& methodName) {
  return std::string(kind) + kNameSeparator + interfaceName + kNameSeparator + methodName;
}

}  // namespace

RequestBase::RequestBase(const CallDescriptor& descriptor)
    : componentId_(descriptor.componentId),
      methodNumber_(descriptor.methodNumber),
      interfaceName_(descriptor.interfaceName),
      methodName_(descriptor.methodName),
      interfaceVersion_(descriptor.interfaceVersion),
      methodVersion_(descriptor.methodVersion),
      filter_(descriptor.filter) {
  // Lets CastByName(kRequestBaseKey) find this object. The pointer entered is a RequestBase*, so a
  // caller must cast the result back to exactly that type.
  RegisterCast(kRequestBaseKey, this);
}

void RequestBase::SetParameter(const std::string& name, const std::u16string& value) {
  parameters_[name] = value;
}

void RequestBase::WriteRequest(Serialization::Serializer& out) {
  const Serialization::Tag tag(ElementName(kRequestElement, interfaceName_, methodName_));
  out.BeginTag(tag);
  // The derived request's hook runs between the two tag calls, so whatever it writes becomes a
  // child of the request element.
  WriteArguments(out);
  out.EndTag(tag);
}

// The result is read before anything else, and a failed one skips ReadResults, so the caller's
// variables keep their values. An error thrown after EnterChild also skips LeaveChild and reaches
// the caller with the deserializer still inside the reply element.
void RequestBase::ReadReply(Serialization::Deserializer& in) {
  const Serialization::Tag tag(ElementName(kReplyElement, interfaceName_, methodName_));
  in.EnterChild(tag);
  Common::Error result;
  in.Read(Serialization::Tag(kResultElement, true), result);
  if (result.GetCode() == Common::NoError.GetCode()) ReadResults(in);
  in.LeaveChild(tag);
}

std::unique_ptr<Serialization::Deserializer> RequestBase::MakeRequestReader(uint32_t version) {
  // Only the low 32 bits of the filter are passed on, so a filter of all ones becomes 0xFFFFFFFF.
  // RequestCall::Encode creates its serializer with the same arguments, so this reader sees the
  // element as it would be sent.
  std::unique_ptr<Serialization::Serializer> out =
      Serialization::XMLPacketSerializer::Create(2, static_cast<uint32_t>(filter_));
  WriteRequest(*out);
  Serialization::ByteVector data;
  out->Finish(data);
  Common::Verify(!data.empty(), "data.size()", kSource, 70);
  out.reset();
  return Serialization::XMLPacketDeserializer::Create(data.data(), data.size(),
                                                      static_cast<uint64_t>(version));
}

}  // namespace Detail
}  // namespace Binding
