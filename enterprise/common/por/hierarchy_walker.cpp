// The hierarchy walk: crossroads, processors and reader adaptors live on each level's stack.
#include "enterprise/common/por/hierarchy_walker.h"

#include "enterprise/common/por/unit_visitors.h"

namespace Por::Util {
namespace {

// Turns a unit tree into walk events by mutual recursion. WalkUnit brackets a unit with BeginUnit
// and End and hands the guide a crossroad; the crossroad sends the unit's value or traits into a
// HierarchyWalker, which reports them and calls WalkUnit again for each nested unit. The guide is
// therefore asked anew at every level. All levels share one guide and one walker by reference, and
// the C++ stack grows with the depth of the tree.
class HierarchyWalker : public ItemProcessor<const View::Unit>,
                        public ItemProcessor<const View::Property>,
                        public ItemProcessor<const View::Trait> {
 public:
  HierarchyWalker(TraitValueGuide& guide, UnitWalker& walker, bool deep)
      : guide_(guide), walker_(walker), deep_(deep) {}

  bool Process(const View::Unit& element) override {
    WalkUnit(element, guide_, walker_);
    // False lets the enumeration go on to the next element; the same holds for properties and
    // traits below.
    return false;
  }
  bool Process(const View::Property& property) override {
    // The name has to precede the walk of the value, since a UnitWalker takes the next unit begun
    // to be the value of the name just reported.
    walker_.Property(property.Name());
    WalkUnit(property.Value(), guide_, walker_);
    return false;
  }
  bool Process(const View::Trait& trait) override {
    walker_.Trait(trait.Name());
    WalkUnit(trait.Value(), guide_, walker_);
    return false;
  }

  void Visit(const View::NilValue&) { walker_.Nil(); }
  void Visit(const View::ScalarValue<bool>& v) { walker_.Boolean(v.Get()); }
  void Visit(const View::ScalarValue<unsigned char>& v) { walker_.Byte(v.Get()); }
  void Visit(const View::ScalarValue<signed char>& v) { walker_.SByte(v.Get()); }
  void Visit(const View::ScalarValue<unsigned short>& v) { walker_.Word(v.Get()); }
  void Visit(const View::ScalarValue<short>& v) { walker_.SWord(v.Get()); }
  void Visit(const View::ScalarValue<unsigned int>& v) { walker_.DWord(v.Get()); }
  void Visit(const View::ScalarValue<int>& v) { walker_.SDWord(v.Get()); }
  void Visit(const View::ScalarValue<unsigned long long>& v) { walker_.QWord(v.Get()); }
  void Visit(const View::ScalarValue<long long>& v) { walker_.SQWord(v.Get()); }
  void Visit(const View::ScalarValue<double>& v) { walker_.Double(v.Get()); }
  void Visit(const View::ComplexValue<BlobValue>& v) { walker_.Blob(v.Get()); }
  void Visit(const View::ComplexValue<GuidValue>& v) { walker_.Guid(v.Get()); }
  void Visit(const View::ComplexValue<StringValue>& v) { walker_.String(v.Get()); }
  void Visit(const View::ComplexValue<Common::Error>& v) { walker_.Error(v.Get()); }
  void Visit(const View::ArrayValue& v) {
    // The container is reported before its contents, and also when the walk is shallow. An array
    // holding DWord 1 gives Array, BeginUnit, DWord(1), End when deep, and just Array when not.
    walker_.Array(v);
    if (deep_) v.ForEach(static_cast<ItemProcessor<const View::Unit>&>(*this));
  }
  void Visit(const View::CompositeValue& v) {
    walker_.Composite(v);
    if (deep_) v.ForEach(static_cast<ItemProcessor<const View::Property>&>(*this));
  }

 private:
  TraitValueGuide& guide_;
  UnitWalker& walker_;
  // Governs only the container visited by this object. Nested units get a new HierarchyWalker,
  // whose depth the guide chooses.
  bool deep_;
};

class HierarchyWalkerCrossroad : public TraitValueCrossroad {
 public:
  HierarchyWalkerCrossroad(TraitValueGuide& guide, UnitWalker& walker, const View::Unit& unit)
      : guide_(guide), walker_(walker), unit_(unit) {}

  // The adaptor passes the unit's kind on to the matching Visit of HierarchyWalker. A unit whose
  // Accept visits no kind produces no value event.
  void WalkValue(bool deep) override {
    HierarchyWalker values(guide_, walker_, deep);
    View::Detail::UnitVisitorAdaptor<HierarchyWalker> adaptor(values);
    unit_.Accept(adaptor);
  }
  void WalkTraits() override {
    // The flag has no effect here: only the Visit methods of containers read it, and this object
    // receives nothing but traits.
    HierarchyWalker traits(guide_, walker_, true);
    unit_.Traits().ForEach(static_cast<ItemProcessor<const View::Trait>&>(traits));
  }

 private:
  TraitValueGuide& guide_;
  UnitWalker& walker_;
  const View::Unit& unit_;
};

}  // namespace

// This order is part of the event format; swapping the two calls would change what is derived from
// the events, such as the byte encoding.
void WalkValueFirstGuide::Guide(TraitValueCrossroad& crossroad) {
  crossroad.WalkValue(true);
  crossroad.WalkTraits();
}

void WalkUnit(const View::Unit& unit, TraitValueGuide& guide, UnitWalker& walker) {
  walker.BeginUnit();
  WalkUnitContent(unit, guide, walker);
  // Not reached when the content throws, so a walker that raises sees no closing End for the units
  // still open.
  walker.End();
}

void WalkUnitContent(const View::Unit& unit, TraitValueGuide& guide, UnitWalker& walker) {
  // Lives only for this call, so a guide must not keep a reference to it.
  HierarchyWalkerCrossroad crossroad(guide, walker, unit);
  guide.Guide(crossroad);
}

}  // namespace Por::Util
