// A request: one call of one method of a service interface, ready for the IPC client library. It
// writes its request element into a serializer and reads its reply element from a deserializer.
//
//   class Ping : public Binding::Detail::RequestBase {
//    public:
//     Ping() : RequestBase(kPingDescriptor) {}
//     void WriteArguments(Serialization::Serializer& out) override { ... }
//     void ReadResults(Serialization::Deserializer& in) override { ... }
//   };
//   std::unique_ptr<Binding::Request> request = std::make_unique<Ping>();
//   Common::Error result = Binding::ExecuteRequest(*point, request);
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "core/common/noncopyable.h"
#include "enterprise/common/ipc/call_descriptor.h"
#include "enterprise/serialize/dynamic_caster.h"
#include "enterprise/serialize/serializer.h"

namespace Binding {

// The named text parameters of a request, in ascending byte order of their names.
using RequestParameters = std::map<std::string, std::u16string>;

// The element names of the request frame.
extern const char kRequestElement[];  // "request"
extern const char kReplyElement[];    // "reply"
extern const char kResultElement[];   // "result"
extern const char kNameSeparator[];   // "_"

// One call, used by one thread at a time: its maker, then the library.
class Request : public virtual Common::DynamicCasterImpl {
 public:
  ~Request() override = default;
  // Inserts `name` or replaces its value.
  virtual void SetParameter(const std::string& name, const std::u16string& value) = 0;
  virtual uint64_t GetFilter() = 0;
  virtual uint32_t GetComponentId() = 0;
  virtual uint32_t GetMethodNumber() = 0;
  // A reader over the request's own packet (the request element written as an XML packet),
  // with `version` as its subject version. Owned by the caller.
  virtual std::unique_ptr<Serialization::Deserializer> MakeRequestReader(uint32_t version) = 0;
  virtual RequestParameters GetParameters() = 0;
  virtual uint64_t GetInterfaceVersion() = 0;
  // Writes the request element with the arguments. Serializer errors pass as thrown
  // Common::Error values.
  virtual void WriteRequest(Serialization::Serializer& out) = 0;
  // Reads the reply element; the results only when its "result" is a success. The result itself
  // is not kept: the call's outcome reaches the caller through the pending call.
  virtual void ReadReply(Serialization::Deserializer& in) = 0;
  // How long the call may take, in milliseconds from its execution, before the IPC library gives
  // it and its connection up (see Binding::PendingCall); 0, as made: the library's default. Set
  // before the request is executed.
  virtual void SetDeadline(uint32_t milliseconds) = 0;
  virtual uint32_t GetDeadline() = 0;
};

// The per-method argument writing and result reading of a request.
class RequestSerializer : private Common::NonCopyable {
 public:
  virtual ~RequestSerializer() = default;
  virtual void WriteArguments(Serialization::Serializer& out) = 0;
  virtual void ReadResults(Serialization::Deserializer& in) = 0;
};

namespace Detail {

// The key under which a request base offers itself by CastByName.
extern const char kRequestBaseKey[];  // "PN7Binding6Detail11RequestBaseE"

// The descriptor's fields, the parameters and the request frame; the arguments and results are
// the derived request's (both empty here).
class RequestBase : public Request, public RequestSerializer {
 public:
  explicit RequestBase(const CallDescriptor& descriptor);

  void SetParameter(const std::string& name, const std::u16string& value) override;
  uint64_t GetFilter() override { return filter_; }
  uint32_t GetComponentId() override { return componentId_; }
  uint32_t GetMethodNumber() override { return methodNumber_; }
  std::unique_ptr<Serialization::Deserializer> MakeRequestReader(uint32_t version) override;
  RequestParameters GetParameters() override { return parameters_; }
  uint64_t GetInterfaceVersion() override { return interfaceVersion_; }
  void WriteRequest(Serialization::Serializer& out) override;
  void ReadReply(Serialization::Deserializer& in) override;
  void SetDeadline(uint32_t milliseconds) override { deadline_ = milliseconds; }
  uint32_t GetDeadline() override { return deadline_; }
  void WriteArguments(Serialization::Serializer&) override {}
  void ReadResults(Serialization::Deserializer&) override {}

  const std::string& GetInterfaceName() const { return interfaceName_; }
  const std::string& GetMethodName() const { return methodName_; }
  uint64_t GetMethodVersion() const { return methodVersion_; }

 private:
  uint32_t componentId_;
  uint32_t methodNumber_;
  std::string interfaceName_;
  std::string methodName_;
  uint64_t interfaceVersion_;
  uint64_t methodVersion_;
  uint64_t filter_;
  RequestParameters parameters_;
  uint32_t deadline_ = 0;
};

}  // namespace Detail
}  // namespace Binding
