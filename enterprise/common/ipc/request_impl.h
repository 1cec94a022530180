// The request of one method signature: the request frame with one argument record per
// parameter, bound to the caller's variables.
//
//   uint32_t viewID = 0;
//   std::vector<std::shared_ptr<const Por::View::Unit>> snapshot;
//   auto request = std::make_unique<Binding::Detail::RequestImpl<void(
//       const Dml::ViewSpec&, uint32_t&, std::vector<std::shared_ptr<const Por::View::Unit>>&)>>(
//       descriptor, {"specification", "viewID", "snapshot"}, query, viewID, snapshot);
//   // After the reply has been read, viewID and snapshot hold the results.
#pragma once

#include <array>
#include <cstddef>
#include <string>

#include "enterprise/common/ipc/call_descriptor.h"
#include "enterprise/common/ipc/request.h"
#include "enterprise/common/ipc/utils.h"

namespace Binding::Detail {

template <class Signature>
class RequestImpl;

// Takes a copy of every argument when made, keeps a reference to every non-constant reference
// argument, and reads the results into those when the reply is read. Used by one thread at a
// time: its maker, then the library.
template <class... Params>
class RequestImpl<void(Params...)> : public RequestBase {
 public:
  using Names = std::array<std::string, sizeof...(Params)>;

  // `names` are the arguments' element names in parameter order.
  RequestImpl(const CallDescriptor& descriptor, const Names& names, Params... arguments)
      : RequestBase(descriptor), arguments_(names.data(), std::forward<Params>(arguments)...) {}

  // Every argument in parameter order into the element that the frame has opened.
  void WriteArguments(Serialization::Serializer& out) override { arguments_.Write(out); }
  // Every non-constant reference argument, in parameter order, from the entered reply element.
  void ReadResults(Serialization::Deserializer& in) override { arguments_.Read(in); }

  // The argument records, for the binding code.
  ArgumentList<Params...>& Arguments() { return arguments_; }

 private:
  ArgumentList<Params...> arguments_;
};

}  // namespace Binding::Detail
