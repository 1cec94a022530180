// Double dispatch over the value kinds of two units: the left unit is visited, and the visit of
// its value visits the right unit, so that an operation's Apply receives both values with their
// exact static types. Nothing is allocated and nothing is kept between dispatches.
#pragma once

#include "enterprise/common/por/unit_visitors.h"

namespace Por::Util::BinaryValueOperation {

// Calls op.Apply(left value, right value) for the right unit's kind.
template <class Operation, class LeftValue>
class RightResolver {
 public:
  RightResolver(Operation& op, LeftValue& left) : op_(op), left_(left) {}

  template <class RightValue>
  void Visit(const RightValue& right) {
    op_.Apply(left_, right);
  }

 private:
  Operation& op_;
  LeftValue& left_;
};

// Visits the right unit with the resolver of the left value's static type. LeftValue is a const
// View value interface for a View left unit, a Modification one for a Modification left unit.
template <class Operation, class RightUnit = const View::Unit>
class LeftResolver {
 public:
  LeftResolver(Operation& op, RightUnit& right) : op_(op), right_(right) {}

  template <class LeftValue>
  void Visit(LeftValue& left) {
    RightResolver<Operation, LeftValue> resolver(op_, left);
    View::Detail::UnitVisitorAdaptor<RightResolver<Operation, LeftValue>> adaptor(resolver);
    right_.Accept(adaptor);
  }

 private:
  Operation& op_;
  RightUnit& right_;
};

// Runs exactly one op.Apply for the pair of kinds; the outcome is in `op`. Exceptions of Apply
// pass through.
template <class Operation>
void Dispatch(Operation& op, const View::Unit& left, const View::Unit& right) {
  LeftResolver<Operation> resolver(op, right);
  View::Detail::UnitVisitorAdaptor<LeftResolver<Operation>> adaptor(resolver);
  left.Accept(adaptor);
}

// The same with a changeable left unit, whose values reach Apply as Modification interfaces. A
// name of its own, so that a non-const unit handed to Dispatch is still read as a View unit.
template <class Operation>
void DispatchModification(Operation& op, Modification::Unit& left, const View::Unit& right) {
  LeftResolver<Operation> resolver(op, right);
  Modification::Detail::UnitVisitorAdaptor<LeftResolver<Operation>> adaptor(resolver);
  left.Accept(adaptor);
}

}  // namespace Por::Util::BinaryValueOperation
