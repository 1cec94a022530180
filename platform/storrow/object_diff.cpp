// Building the difference of two versions of an object.
#include "platform/storrow/object_diff.h"

#include "enterprise/common/por/copy_unit.h"
#include "enterprise/common/por/unit_visitors.h"
#include "enterprise/common/por/units_equal.h"
#include "enterprise/common/por/utils.h"

namespace Storrow {
namespace {

// The composite value of a unit, or null for every other kind.
const Por::View::CompositeValue* CompositeOf(const Por::View::Unit& unit) {
  // The using declaration keeps the inherited Visit overloads visible; overriding one alone would
  // hide the others.
  struct Finder : Por::View::NullVisitor {
    using Por::View::NullVisitor::Visit;
    void Visit(const Por::View::CompositeValue& value) override { found = &value; }
    // Stays null unless the composite overload runs; otherwise points into the visited unit, so it
    // must not outlive that unit.
    const Por::View::CompositeValue* found = nullptr;
  } finder;
  unit.Accept(finder);
  return finder.found;
}

// Calls `action` with each property of a composite.
template <class F>
void ForEachProperty(const Por::View::CompositeValue& composite, F action) {
  struct Each : Por::ItemProcessor<const Por::View::Property> {
    explicit Each(F& action) : action(action) {}
    bool Process(const Por::View::Property& property) override {
      action(property);
      return false;
    }
    F& action;
  } each(action);
  composite.ForEach(each);
}

// A null result from CopyUnit becomes a nil unit, so callers need no null check for it.
std::unique_ptr<Por::Construction::Unit> WholeCopy(const Por::View::Unit& after,
                                                   const Por::Construction::UnitFactory& factory) {
  std::unique_ptr<Por::Construction::Unit> copy = Por::Util::CopyUnit(after, factory);
  return copy ? std::move(copy) : factory.CreateNil();
}

}  // namespace

// With before {A:1, B:2, C:3} and after {A:1, B:5, D:4}, the first pass sets B:5 and D:4 and the
// second adds C as a marked nil; A is left out. Equal composites give a composite without
// properties.
std::unique_ptr<Por::Construction::Unit> MakeObjectDiff(
    const Por::View::Unit& before, const Por::View::Unit& after,
    const Por::Construction::UnitFactory& factory) {
  const Por::View::CompositeValue* old = CompositeOf(before);
  const Por::View::CompositeValue* now = CompositeOf(after);
  // The passes below compare properties only, so a change in the unit's own traits would be lost
  // in a diff; the whole new version is returned instead.
  if (old == nullptr || now == nullptr || !Por::Util::TraitsEqual(before, after)) {
    return WholeCopy(after, factory);
  }
  std::unique_ptr<Por::Construction::Unit> diff = factory.CreateComposite();
  ForEachProperty(*now, [&](const Por::View::Property& property) {
    const Por::View::Property* previous = Por::Util::FindConstProperty(*old, property.Name());
    // A changed value is stored whole, even when it is itself a composite: there is no nested
    // diff.
    if (previous == nullptr || !Por::Util::UnitsEqual(previous->Value(), property.Value())) {
      Por::Util::SetProperty(*diff, property.Name(), property.Value(), factory);
    }
  });
  ForEachProperty(*old, [&](const Por::View::Property& property) {
    if (Por::Util::FindConstProperty(*now, property.Name()) != nullptr) return;
    // The trait tells a removed property from one whose new value is simply nil.
    std::unique_ptr<Por::Construction::Unit> removed = factory.CreateNil();
    Por::Util::AddTrait(*removed, "Removed", factory.CreateBoolean(true), factory);
    Por::Util::SetProperty(*diff, property.Name(), std::move(removed), factory);
  });
  return diff;
}

}  // namespace Storrow
