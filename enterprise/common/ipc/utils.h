// The argument records of a request: one per parameter of a method, each with the copy that is
// written, the variable that a result is read into, its element name and its mode.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/common/error.h"
#include "enterprise/serialize/containers.h"
#include "enterprise/serialize/serializer.h"

namespace Binding::Detail {

// The mode tests of one argument: whether it is written, whether it is read. An argument that
// asks for encryption (mode 4 to 7) is reported through the assertion facility and passed over.
bool IsWritten(uint32_t mode);
bool IsRead(uint32_t mode);

template <class Value>
inline constexpr bool kIsVector = false;
template <class Element>
inline constexpr bool kIsVector<std::vector<Element>> = true;

// Writes one argument as the element `name`: a u32 as its decimal value, a vector in the
// container form, a record as its fields. Errors of the serializer leave the call.
template <class Value>
void WriteArgument(Serialization::Serializer& out, const std::string& name, const Value& value) {
  if constexpr (std::is_same_v<Value, uint32_t>) {
    out.Write(Serialization::Tag(name), value);
  } else if constexpr (kIsVector<Value>) {
    Serialization::WriteValue(out, Serialization::Tag(name), value);
  } else {
    Serialization::ScopedTagWriter element(out, Serialization::Tag(name));
    WriteValue(out, value);  // the record's writer, found beside the serializer
  }
}

// Reads one result from the element `name`, which must be the next child. A result that is
// missing, out of order or broken leaves the variable as it was or as far as it was read.
template <class Value>
void ReadArgument(Serialization::Deserializer& in, const std::string& name, Value& variable) {
  const Serialization::Tag tag(name, true);
  try {
    if constexpr (std::is_same_v<Value, uint32_t>) {
      in.Read(tag, variable);
    } else {
      Serialization::ScopedTagReader element(in, tag);
      ReadValue(in, variable);  // a record's or a vector's reader
    }
  } catch (const Common::Error&) {
    // A reply may lack a result or hold it out of order; the call itself still succeeded, so
    // the error is dropped and the next result is read.
  }
}

// One parameter `Param` of a method's signature. Writing uses only the copy taken when the
// request was made; a non-constant reference parameter is read back into the caller's variable,
// which must outlive the request's reading of the reply. Used by one thread at a time.
template <class Param>
struct Argument {
  using Value = std::remove_cvref_t<Param>;
  // Only non-constant references are results.
  static constexpr bool kIsResult =
      std::is_lvalue_reference_v<Param> && !std::is_const_v<std::remove_reference_t<Param>>;
  // A reference only where a result is read into it: a constant reference may name a
  // temporary of the maker's caller, so it is kept as a copy like a value.
  using Variable = std::conditional_t<kIsResult, Value&, Value>;

  Argument(std::string argumentName, Param argument)
      : value(argument), variable(argument), name(std::move(argumentName)) {}

  void Write(Serialization::Serializer& out) const {
    if (IsWritten(mode)) WriteArgument(out, name, value);
  }
  void Read(Serialization::Deserializer& in) {
    if constexpr (kIsResult) {
      if (IsRead(mode)) ReadArgument(in, name, variable);
    }
  }

  Value value;
  Variable variable;
  std::string name;
  // 0 when made; see IsWritten and IsRead.
  uint32_t mode = 0;
};

// The argument records of a signature's parameters in parameter order. Members are destroyed in
// reverse declaration order, so the records go in reverse parameter order.
template <class... Params>
struct ArgumentList {
  explicit ArgumentList(const std::string*) {}
  void Write(Serialization::Serializer&) const {}
  void Read(Serialization::Deserializer&) {}
};

template <class Param, class... Rest>
struct ArgumentList<Param, Rest...> {
  ArgumentList(const std::string* names, Param argument, Rest... rest)
      : first(names[0], std::forward<Param>(argument)),
        rest(names + 1, std::forward<Rest>(rest)...) {}
  void Write(Serialization::Serializer& out) const {
    first.Write(out);
    rest.Write(out);
  }
  void Read(Serialization::Deserializer& in) {
    first.Read(in);
    rest.Read(in);
  }

  Argument<Param> first;
  ArgumentList<Rest...> rest;
};

}  // namespace Binding::Detail
