// Typed reading and writing of a unit's value for implementation classes of the visitor
// adaptors: the value when the unit has the expected kind, a handler's answer otherwise.
#pragma once

#include "enterprise/common/por/modification.h"
#include "enterprise/common/por/types_mismatch.h"
#include "enterprise/common/por/value_type.h"

namespace Por::Util {

namespace Detail {
// The value is read by copy (scalar kinds) or by pointer (Blob, Guid, String, Error).
struct ScalarValueTag {};
struct ComplexValueTag {};
}  // namespace Detail

// What a UnitValueGetter does when the unit has another kind.
namespace TypeMismatchHandlers {

// Raises Por::ModuleError 0xfa000a naming T's kind and the visited kind.
template <class T>
struct Throw {
  template <class Result>
  [[noreturn]] void operator()(Result&, ValueTypeIndex expected, ValueTypeIndex actual) const {
    Detail::ThrowTypeMismatch(expected, actual);
  }
};

// Yields the fail-safe value, which the caller owns and keeps alive while the result is used.
template <class T>
struct ReturnFailSafeValue {
  explicit ReturnFailSafeValue(const T& value) : failSafe(&value) {}
  void operator()(T& result, ValueTypeIndex, ValueTypeIndex) const { result = *failSafe; }
  void operator()(const T*& result, ValueTypeIndex, ValueTypeIndex) const { result = failSafe; }
  const T* failSafe;
};

}  // namespace TypeMismatchHandlers

namespace Detail {

// Reads the value of a unit of T's kind through a View::Detail::UnitVisitorAdaptor; any other
// kind goes to the handler. Until a Visit runs the result is T() or null.
template <class T, class Tag, class Handler>
class UnitValueGetter;

template <class T, class Handler>
class UnitValueGetter<T, ScalarValueTag, Handler> {
 public:
  explicit UnitValueGetter(Handler handler = Handler()) : handler_(handler) {}

  void Visit(const View::ScalarValue<T>& value) { result_ = value.Get(); }
  template <class Other>
  void Visit(const Other& value) {
    handler_(result_, KindOfType<View::ScalarValue<T>>(), KindOfValue(value));
  }

  // A copy of the value.
  T GetResult() const { return result_; }

 private:
  Handler handler_;
  T result_{};
};

template <class T, class Handler>
class UnitValueGetter<T, ComplexValueTag, Handler> {
 public:
  explicit UnitValueGetter(Handler handler = Handler()) : handler_(handler) {}

  void Visit(const View::ComplexValue<T>& value) { result_ = &value.Get(); }
  template <class Other>
  void Visit(const Other& value) {
    handler_(result_, KindOfType<View::ComplexValue<T>>(), KindOfValue(value));
  }

  // Borrowed: valid while the unit and its value live unchanged (or the fail-safe value lives).
  const T* GetResult() const { return result_; }

 private:
  Handler handler_;
  const T* result_ = nullptr;
};

// Stores a value into a unit of T's kind through a Modification::Detail::UnitVisitorAdaptor;
// any other kind raises Por::ModuleError 0xfa000a "POR: Object internal structure mismatch.".
template <class T, class Value = Modification::ScalarValue<T>>
class ValueSetter {
 public:
  explicit ValueSetter(T value) : value_(value) {}

  void Visit(Value& target) { target.Set(value_); }
  template <class Other>
  void Visit(Other&) {
    ThrowStructureMismatch();
  }

 private:
  T value_;
};

}  // namespace Detail
}  // namespace Por::Util
