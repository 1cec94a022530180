// The layered walk: one pass from the root per level, handing over the units of that level.
#include "enterprise/common/por/layered_unit_walk.h"

#include <cstdint>

#include "enterprise/common/por/unit_visitors.h"

namespace Por {
namespace {

// Sets the flag for an array or a composite, even an empty one.
class UnderLayerProbe {
 public:
  explicit UnderLayerProbe(bool* below) : below_(below) {}
  void Visit(const View::ArrayValue&) { *below_ = true; }
  void Visit(const View::CompositeValue&) { *below_ = true; }
  template <class Value>
  void Visit(const Value&) {}

 private:
  bool* below_;
};

class UnitShuttle : public ItemProcessor<const View::Unit>,
                    public ItemProcessor<const View::Property> {
 public:
  explicit UnitShuttle(ItemProcessor<const View::Unit>& processor) : processor_(processor) {}

  bool Process(const View::Unit& unit) override;
  bool Process(const View::Property& property) override {
    stop_ = Process(property.Value());
    return stop_;
  }

  // Whether a container was met on the level just visited; cleared for the next pass.
  bool TakeBelow() {
    bool below = below_;
    below_ = false;
    return below;
  }
  void Deeper() { ++limit_; }

 private:
  ItemProcessor<const View::Unit>& processor_;
  uint32_t limit_ = 0;
  uint32_t depth_ = 0;
  bool below_ = false;
  bool stop_ = false;
};

// Enters the elements or properties of a container through the shuttle.
class ValueShuttle {
 public:
  explicit ValueShuttle(UnitShuttle& shuttle) : shuttle_(shuttle) {}
  void Visit(const View::ArrayValue& array) {
    array.ForEach(static_cast<ItemProcessor<const View::Unit>&>(shuttle_));
  }
  void Visit(const View::CompositeValue& composite) {
    composite.ForEach(static_cast<ItemProcessor<const View::Property>&>(shuttle_));
  }
  template <class Value>
  void Visit(const Value&) {}

 private:
  UnitShuttle& shuttle_;
};

bool UnitShuttle::Process(const View::Unit& unit) {
  if (depth_ >= limit_) {
    bool done = processor_.Process(unit);
    if (done) stop_ = true;
    if (!below_) {
      UnderLayerProbe probe(&below_);
      View::Detail::UnitVisitorAdaptor<UnderLayerProbe> adaptor(probe);
      unit.Accept(adaptor);
    }
    return done;
  }
  ++depth_;
  ValueShuttle values(*this);
  View::Detail::UnitVisitorAdaptor<ValueShuttle> adaptor(values);
  unit.Accept(adaptor);
  --depth_;
  return stop_;
}

}  // namespace

void LayeredUnitWalk(const View::Unit& unit, ItemProcessor<const View::Unit>& processor) {
  UnitShuttle shuttle(processor);
  while (!static_cast<ItemProcessor<const View::Unit>&>(shuttle).Process(unit) &&
         shuttle.TakeBelow()) {
    shuttle.Deeper();
  }
}

}  // namespace Por
