// Assignment in two passes over the same pair of units: a check pass that raises the first
// mismatch and writes nothing, then a perform pass that writes.
#include "enterprise/common/por/assign.h"

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "enterprise/common/por/binary_value_operation.h"
#include "enterprise/common/por/copy_unit.h"
#include "enterprise/common/por/module_error.h"
#include "enterprise/common/por/units_equal.h"

namespace Por::Util {
namespace {

// Writes the values of a source unit into an existing target of matching kinds. Assign first looks
// for value objects that both trees contain and, if there are some, works from a copy of the
// source. AssignDisjoint then compares traits and dispatches the pair once with each strategy.
// Both strategies walk arrays and composites with the same item processors, and their hooks decide
// whether a step checks or writes. Composites are matched by property name and keep their
// structure, while arrays are emptied and refilled with copies.
constexpr char kSource[] = "enterprise/common/por/assign";

[[noreturn]] void Raise(unsigned code, unsigned message, const char* function, uint32_t line) {
  Por::Detail::RaiseModuleError(code, message, Common::MakeLineTag(kSource, function, line));
}

void EnsureUnitsCanBeAssigned(const View::Unit& target, const View::Unit& source) {
  // The perform pass does not write the target's own traits, so a difference has to be refused
  // here.
  if (!TraitsIncluded(source, target)) {
    Raise(ErrorCodes::AssignTraitsDiffer, Common::Msg::PorAssignDifferentTraits,
          "EnsureUnitsCanBeAssigned", 152);
  }
}

// Declared early because the two are mutually recursive: the perform strategy calls this for each
// property, and this creates a perform strategy.
void AssignDisjoint(Modification::Unit& target, const View::Unit& source,
                    const Construction::UnitFactory& factory);

// The steps in which checking and writing differ. The walks below call these hooks and do not know
// which pass is running.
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
    // Find supplies the target property, the constructor the source property of the same name;
    // here they meet as a pair.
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
    // A false result is taken to mean that the target has no such property. With source {a, b} and
    // target {a}, b raises; with source {a} and target {a, b}, b is never visited and keeps its
    // value.
    if (!target_.Find(source.Name(), setter)) {
      Raise(ErrorCodes::AssignPropertiesDiffer, Common::Msg::PorAssignDifferentProperties,
            "Process", 94);
    }
    // False keeps the enumeration going, so all the source's properties get their turn.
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
  // Must come before the elements: clearing later would remove the new ones, and not clearing
  // would append them to the old.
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
  // Elements need no check, because the old ones are discarded and the new ones are copies; their
  // kinds and number may differ from the target's.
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
  // Overload resolution picks this when no closer match exists: different kinds, or two scalars
  // with different T, for which the template above cannot deduce a single T.
  template <class L, class R>
  [[noreturn]] void Apply(L&, const R&) {
    RaiseKindsDiffer();
  }
};

void CheckAssignStrategy::AssignProperty(Modification::Property& target,
                                         const View::Property& source) {
  Modification::Unit& t = target.Value();
  const View::Unit& s = source.Value();
  // Traits are compared before kinds, as at the root. The dispatch below comes back here for
  // nested composites, so the root's check pass covers the properties at every depth before
  // anything is written.
  EnsureUnitsCanBeAssigned(t, s);
  CheckAssignStrategy check;
  BinaryValueOperation::DispatchModification(check, t, s);
}

class PerformAssignStrategy : public AssignStrategy {
 public:
  explicit PerformAssignStrategy(const Construction::UnitFactory& factory) : factory_(&factory) {}

  void ClearArray(Modification::ArrayValue& target) override { target.Clear(); }
  void AppendElement(Modification::ArrayValue& target, const View::Unit& element) override {
    // The source is only borrowed, so the target needs copies that it can own.
    target.PushBack(CopyUnit(element, *factory_));
  }
  // A complete assignment of the pair; parts of disjoint units are disjoint too.
  void AssignProperty(Modification::Property& target, const View::Property& source) override {
    // Each level checks its own subtree again before writing: a value two levels below the root is
    // checked three times.
    AssignDisjoint(target.Value(), source.Value(), *factory_);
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
  // Lets the dispatch compile for pairs that do not match; the check pass has already raised for
  // them by the time this strategy runs.
  template <class L, class R>
  [[noreturn]] void Apply(L&, const R&) {
    RaiseKindsDiffer();
  }

 private:
  const Construction::UnitFactory* factory_;
};

// Calls `onValue` with every value object of a tree (the values of the unit, of its elements and
// property values, and of all traits) until it returns true. A view that forwards to another
// unit shows that unit's value objects.
template <class OnValue>
class TreeValues : public ItemProcessor<const View::Unit>,
                   public ItemProcessor<const View::Property>,
                   public ItemProcessor<const View::Trait> {
 public:
  explicit TreeValues(OnValue& onValue) : onValue_(onValue) {}

  bool Process(const View::Unit& unit) override {
    View::Detail::UnitVisitorAdaptor<TreeValues> adaptor(*this);
    unit.Accept(adaptor);
    // Traits follow the unit's own values and are skipped once onValue has asked to stop. The flag
    // is passed up as each Process result, which ends the enclosing enumerations too.
    if (!stopped) unit.Traits().ForEach(static_cast<ItemProcessor<const View::Trait>&>(*this));
    return stopped;
  }
  bool Process(const View::Property& property) override { return Process(property.Value()); }
  bool Process(const View::Trait& trait) override { return Process(trait.Value()); }

  template <class Value>
  void Visit(const Value& value) {
    stopped = onValue_(static_cast<const void*>(&value));
  }
  void Visit(const View::ArrayValue& value) {
    // The address of the value is reported, not that of the unit. Both trees are walked through
    // the same View types, so one object gives one address in both.
    stopped = onValue_(static_cast<const void*>(&value));
    if (!stopped) value.ForEach(static_cast<ItemProcessor<const View::Unit>&>(*this));
  }
  void Visit(const View::CompositeValue& value) {
    stopped = onValue_(static_cast<const void*>(&value));
    if (!stopped) value.ForEach(static_cast<ItemProcessor<const View::Property>&>(*this));
  }

  bool stopped = false;

 private:
  OnValue& onValue_;
};

template <class OnValue>
void VisitTreeValues(const View::Unit& unit, OnValue onValue) {
  TreeValues<OnValue> walker(onValue);
  walker.Process(unit);
}

// Emptying a target array destroys its elements; a source that shares any value object with the
// target (the target itself, a part of it, or a view of a part) could be read after that.
bool SharesValues(const View::Unit& target, const View::Unit& source) {
  std::vector<const void*> targetValues;
  VisitTreeValues(target, [&](const void* value) {
    targetValues.push_back(value);
    // False makes the walk go through the whole target, since the source may share any part of it.
    return false;
  });
  // binary_search needs sorted input; sorting once spares a scan of the whole list for each source
  // value.
  std::sort(targetValues.begin(), targetValues.end());
  bool shared = false;
  VisitTreeValues(source, [&](const void* value) {
    shared = std::binary_search(targetValues.begin(), targetValues.end(), value);
    // One shared object settles the question, so the source walk ends there.
    return shared;
  });
  return shared;
}

void AssignDisjoint(Modification::Unit& target, const View::Unit& source,
                    const Construction::UnitFactory& factory) {
  EnsureUnitsCanBeAssigned(target, source);
  // This pass must finish before the perform strategy starts; a mismatch found deep in the source
  // then raises while the target is still unchanged.
  CheckAssignStrategy check;
  BinaryValueOperation::DispatchModification(check, target, source);
  PerformAssignStrategy perform(factory);
  BinaryValueOperation::DispatchModification(perform, target, source);
}

}  // namespace

void Assign(Modification::Unit& target, const View::Unit& source,
            const Construction::UnitFactory& factory) {
  if (SharesValues(target, source)) {
    // Assigning an array's own element to that array would otherwise destroy the source in Clear
    // before it is read. The copy has value objects of its own and lives until the assignment
    // returns.
    const std::unique_ptr<Construction::Unit> copy = CopyUnit(source, factory);
    AssignDisjoint(target, *copy, factory);
    return;
  }
  AssignDisjoint(target, source, factory);
}

}  // namespace Por::Util
