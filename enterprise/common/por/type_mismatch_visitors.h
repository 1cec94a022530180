// Visitors that raise the type-mismatch error for every kind they do not expect.
#pragma once

#include "enterprise/common/por/types_mismatch.h"
#include "enterprise/common/por/unit_visitors.h"
#include "enterprise/common/por/value_type.h"

namespace Por {

namespace Util {

// Raises the type-mismatch error (expected kind, visited kind) as a plain Common::Error for every
// value it visits, of any layer.
class TypeMismatchThrowingVisitor {
 public:
  explicit TypeMismatchThrowingVisitor(ValueTypeIndex expected) : expected_(expected) {}

  template <class Value>
  [[noreturn]] void Visit(Value& value) const {
    throw Common::Error(Detail::MakeTypeMismatchError(expected_, KindOfValue(value)));
  }

 private:
  ValueTypeIndex expected_;
};

namespace Detail {
// Holds the implementation so that it is built before the adaptor that refers to it.
struct MismatchImplementation {
  explicit MismatchImplementation(ValueTypeIndex expected) : mismatch(expected) {}
  TypeMismatchThrowingVisitor mismatch;
};
}  // namespace Detail

}  // namespace Util

namespace View {

// A reader whose every Visit raises the type-mismatch error for `expected`.
class TypeMismatchThrowingVisitor
    : private Util::Detail::MismatchImplementation,
      public Detail::UnitVisitorAdaptor<Util::TypeMismatchThrowingVisitor> {
 public:
  explicit TypeMismatchThrowingVisitor(Util::ValueTypeIndex expected)
      : MismatchImplementation(expected), UnitVisitorAdaptor(mismatch) {}
};

// Expects an array: derived classes give the Visit of an array; every other kind raises.
class ArrayVisitor : public TypeMismatchThrowingVisitor {
 public:
  ArrayVisitor() : TypeMismatchThrowingVisitor(Util::ValueKind::Array) {}
  using TypeMismatchThrowingVisitor::Visit;
  void Visit(const ArrayValue& value) override = 0;
};

}  // namespace View

namespace Construction {

// A builder whose every Visit raises the type-mismatch error for `expected`.
class TypeMismatchThrowingVisitor
    : private Util::Detail::MismatchImplementation,
      public Detail::UnitVisitorAdaptor<Util::TypeMismatchThrowingVisitor> {
 public:
  explicit TypeMismatchThrowingVisitor(Util::ValueTypeIndex expected)
      : MismatchImplementation(expected), UnitVisitorAdaptor(mismatch) {}
};

// Expects an array: its Visit of an array does nothing until a derived class overrides it; every
// other kind raises.
class ArrayVisitor : public TypeMismatchThrowingVisitor {
 public:
  ArrayVisitor() : TypeMismatchThrowingVisitor(Util::ValueKind::Array) {}
  using TypeMismatchThrowingVisitor::Visit;
  void Visit(ArrayValue&) override {}
};

// Expects a composite: its Visit of a composite does nothing until a derived class overrides it;
// every other kind raises.
class CompositeVisitor : public TypeMismatchThrowingVisitor {
 public:
  CompositeVisitor() : TypeMismatchThrowingVisitor(Util::ValueKind::Composite) {}
  using TypeMismatchThrowingVisitor::Visit;
  void Visit(CompositeValue&) override {}
};

}  // namespace Construction
}  // namespace Por
