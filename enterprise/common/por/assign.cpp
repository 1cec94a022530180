// Assignment in two passes over the same pair of units: a check pass that raises the first
// mismatch and writes nothing, then a perform pass that writes.
#include "enterprise/common/por/assign.h"

#include <memory>
#include <utility>

#include "enterprise/common/por/binary_value_operation.h"
#include "enterprise/common/por/copy_unit.h"
#include "enterprise/common/por/module_error.h"
#include "enterprise/common/por/units_equal.h"

namespace Por::Util {
namespace {

constexpr char kSource[] = "enterprise/common/por/assign";

[[noreturn]] void Raise(unsigned code, unsigned message, const char* function, uint32_t line) {
  Por::Detail::RaiseModuleError(code, message, Common::MakeLineTag(kSource, function, line));
}

void EnsureUnitsCanBeAssigned(const View::Unit& target, const View::Unit& source) {
  if (!TraitsIncluded(source, target)) {
    Raise(ErrorCodes::AssignTraitsDiffer, Common::Msg::PorAssignDifferentTraits,
          "EnsureUnitsCanBeAssigned", 152);
  }
}

class AssignStrategy {
 public:
  virtual ~AssignStrategy() = default;
  // Prepares a target array before the source's elements arrive.
  virtual void ClearArray(Modification::ArrayValue& target) = 0;
  virtual void AppendElement(Modification::ArrayValue& target, const View::Unit& element) = 0;
  virtual void AssignProperty(Modification::Property& target, const View::Property& source) = 0;
};

class PropertyValueSetter : public ItemProcessor<Modification::Property> {
 public:
  PropertyValueSetter(const View::Property& source, AssignStrategy& strategy)
      : source_(source), strategy_(strategy) {}
  bool Process(Modification::Property& target) override {
    strategy_.AssignProperty(target, source_);
    return true;
  }

 private:
  const View::Property& source_;
  AssignStrategy& strategy_;
};

class AssignPropertyFilter : public ItemProcessor<const View::Property> {
 public:
  AssignPropertyFilter(Modification::CompositeValue& target, AssignStrategy& strategy)
      : target_(target), strategy_(strategy) {}
  bool Process(const View::Property& source) override {
    PropertyValueSetter setter(source, strategy_);
    if (!target_.Find(source.Name(), setter)) {
      Raise(ErrorCodes::AssignPropertiesDiffer, Common::Msg::PorAssignDifferentProperties,
            "Process", 94);
    }
    return false;
  }

 private:
  Modification::CompositeValue& target_;
  AssignStrategy& strategy_;
};

class ArrayElementsCopier : public ItemProcessor<const View::Unit> {
 public:
  ArrayElementsCopier(Modification::ArrayValue& target, AssignStrategy& strategy)
      : target_(target), strategy_(strategy) {}
  bool Process(const View::Unit& element) override {
    strategy_.AppendElement(target_, element);
    return false;
  }

 private:
  Modification::ArrayValue& target_;
  AssignStrategy& strategy_;
};

// The cells that both strategies share; their hooks make the difference.
void ApplyArrays(AssignStrategy& strategy, Modification::ArrayValue& target,
                 const View::ArrayValue& source) {
  strategy.ClearArray(target);
  ArrayElementsCopier copier(target, strategy);
  source.ForEach(copier);
}

void ApplyComposites(AssignStrategy& strategy, Modification::CompositeValue& target,
                     const View::CompositeValue& source) {
  AssignPropertyFilter filter(target, strategy);
  source.ForEach(filter);
}

[[noreturn]] void RaiseKindsDiffer() {
  Raise(ErrorCodes::AssignKindsDiffer, Common::Msg::PorAssignDifferentTypes, "Apply", 178);
}

class CheckAssignStrategy : public AssignStrategy {
 public:
  void ClearArray(Modification::ArrayValue&) override {}
  void AppendElement(Modification::ArrayValue&, const View::Unit&) override {}
  void AssignProperty(Modification::Property& target, const View::Property& source) override;

  void Apply(Modification::NilValue&, const View::NilValue&) {}
  template <class T>
  void Apply(Modification::ScalarValue<T>&, const View::ScalarValue<T>&) {}
  template <class T>
  void Apply(Modification::ComplexValue<T>&, const View::ComplexValue<T>&) {}
  void Apply(Modification::ArrayValue& target, const View::ArrayValue& source) {
    ApplyArrays(*this, target, source);
  }
  void Apply(Modification::CompositeValue& target, const View::CompositeValue& source) {
    ApplyComposites(*this, target, source);
  }
  template <class L, class R>
  [[noreturn]] void Apply(L&, const R&) {
    RaiseKindsDiffer();
  }
};

void CheckAssignStrategy::AssignProperty(Modification::Property& target,
                                         const View::Property& source) {
  Modification::Unit& t = target.Value();
  const View::Unit& s = source.Value();
  EnsureUnitsCanBeAssigned(t, s);
  CheckAssignStrategy check;
  BinaryValueOperation::DispatchModification(check, t, s);
}

class PerformAssignStrategy : public AssignStrategy {
 public:
  explicit PerformAssignStrategy(const Construction::UnitFactory& factory) : factory_(&factory) {}

  void ClearArray(Modification::ArrayValue& target) override { target.Clear(); }
  void AppendElement(Modification::ArrayValue& target, const View::Unit& element) override {
    target.PushBack(CopyUnit(element, *factory_));
  }
  void AssignProperty(Modification::Property& target, const View::Property& source) override {
    Assign(target.Value(), source.Value(), *factory_);
  }

  void Apply(Modification::NilValue&, const View::NilValue&) {}
  template <class T>
  void Apply(Modification::ScalarValue<T>& target, const View::ScalarValue<T>& source) {
    target.Set(source.Get());
  }
  template <class T>
  void Apply(Modification::ComplexValue<T>& target, const View::ComplexValue<T>& source) {
    target.Set(source.Get());
  }
  void Apply(Modification::ArrayValue& target, const View::ArrayValue& source) {
    ApplyArrays(*this, target, source);
  }
  void Apply(Modification::CompositeValue& target, const View::CompositeValue& source) {
    ApplyComposites(*this, target, source);
  }
  template <class L, class R>
  [[noreturn]] void Apply(L&, const R&) {
    RaiseKindsDiffer();
  }

 private:
  const Construction::UnitFactory* factory_;
};

// The value object a unit hands to readers. A view that forwards to another unit shows that
// unit's value, so overlap is found through decorators too.
class ValueAddress {
 public:
  template <class Value>
  void Visit(const Value& value) {
    address = &value;
  }
  const void* address = nullptr;
};

const void* ValueAddressOf(const View::Unit& unit) {
  ValueAddress recorder;
  View::Detail::UnitVisitorAdaptor<ValueAddress> adaptor(recorder);
  unit.Accept(adaptor);
  return recorder.address;
}

// Searches a whole tree (values, elements, properties and traits) for a value object.
class ValueFinder : public ItemProcessor<const View::Unit>,
                    public ItemProcessor<const View::Property>,
                    public ItemProcessor<const View::Trait> {
 public:
  explicit ValueFinder(const void* sought) : sought_(sought) {}

  bool Process(const View::Unit& unit) override {
    View::Detail::UnitVisitorAdaptor<ValueFinder> adaptor(*this);
    unit.Accept(adaptor);
    if (!found) unit.Traits().ForEach(static_cast<ItemProcessor<const View::Trait>&>(*this));
    return found;
  }
  bool Process(const View::Property& property) override { return Process(property.Value()); }
  bool Process(const View::Trait& trait) override { return Process(trait.Value()); }

  template <class Value>
  void Visit(const Value& value) {
    found = &value == sought_;
  }
  void Visit(const View::ArrayValue& value) {
    found = &value == sought_;
    if (!found) value.ForEach(static_cast<ItemProcessor<const View::Unit>&>(*this));
  }
  void Visit(const View::CompositeValue& value) {
    found = &value == sought_;
    if (!found) value.ForEach(static_cast<ItemProcessor<const View::Property>&>(*this));
  }

  bool found = false;

 private:
  const void* sought_;
};

// Emptying a target array would destroy a source that is the target or lies inside it before
// it is read.
bool SourceWithinTarget(const View::Unit& target, const View::Unit& source) {
  ValueFinder finder(ValueAddressOf(source));
  finder.Process(target);
  return finder.found;
}

void AssignDisjoint(Modification::Unit& target, const View::Unit& source,
                    const Construction::UnitFactory& factory) {
  EnsureUnitsCanBeAssigned(target, source);
  CheckAssignStrategy check;
  BinaryValueOperation::DispatchModification(check, target, source);
  PerformAssignStrategy perform(factory);
  BinaryValueOperation::DispatchModification(perform, target, source);
}

}  // namespace

void Assign(Modification::Unit& target, const View::Unit& source,
            const Construction::UnitFactory& factory) {
  if (SourceWithinTarget(target, source)) {
    const std::unique_ptr<Construction::Unit> copy = CopyUnit(source, factory);
    AssignDisjoint(target, *copy, factory);
    return;
  }
  AssignDisjoint(target, source, factory);
}

}  // namespace Por::Util
