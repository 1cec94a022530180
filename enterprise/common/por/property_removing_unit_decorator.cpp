// The property-removing view: readers get the wrapped value, a composite through a filter.
#include "enterprise/common/por/property_removing_unit_decorator.h"

#include <cstring>
#include <memory>

#include "enterprise/common/por/unit_visitors.h"

namespace Por::View {
namespace {

// Hides one named property of a composite by wrapping what a reader passes through: Accept puts a
// filter in front of the caller's reader, the filter swaps a composite for a filtered view, and
// that view drops the name from enumeration, lookup and iteration. Names match when strcmp finds
// their text equal, so case counts. The filter and the view live on the stack and borrow the name,
// while an iterator owns its state.
bool SameName(const NameKey& a, const NameKey& b) { return std::strcmp(a.Text(), b.Text()) == 0; }

// Forwards every value unchanged but a composite, which it shows without the removed property.
class Reader : public Detail::UnitVisitorAdaptor<UnitReader> {
 public:
  Reader(UnitReader& reader, const NameKey& removed)
      : UnitVisitorAdaptor(reader), reader_(reader), removed_(removed) {}
  using UnitVisitorAdaptor::Visit;
  void Visit(const CompositeValue& composite) override {
    // Lives only for this Visit, so a reader must not keep a reference to the composite it is
    // shown.
    const PropertyRemovingUnitDecorator::Value filtered(composite, removed_);
    reader_.Visit(filtered);
  }

 private:
  UnitReader& reader_;
  const NameKey& removed_;
};

class SkippingProcessor : public ItemProcessor<const Property> {
 public:
  SkippingProcessor(ItemProcessor<const Property>& processor, const NameKey& removed)
      : processor_(processor), removed_(removed) {}
  bool Process(const Property& property) override {
    // False means go on: the hidden property neither reaches the processor nor ends the
    // enumeration.
    if (SameName(property.Name(), removed_)) return false;
    return processor_.Process(property);
  }

 private:
  ItemProcessor<const Property>& processor_;
  const NameKey& removed_;
};

// The wrapped composite's iterator, moved past the removed property whenever it stands on it.
struct IteratorState {
  // A copy, because an iterator may outlive the Value it came from, which holds the name only by
  // reference.
  NameKey removed;
  PropertyIterator<const Property> wrapped;

  bool Valid() const { return wrapped.valid(wrapped.state.get()); }
  const Property* Current() const { return wrapped.current(wrapped.state.get()); }
  void Skip() {
    while (Valid() && SameName(Current()->Name(), removed)) wrapped.next(wrapped.state.get());
  }
};

}  // namespace

void PropertyRemovingUnitDecorator::Accept(UnitReader& reader) const {
  Reader filter(reader, removed_);
  unit_.Accept(filter);
}

void PropertyRemovingUnitDecorator::Value::ForEach(ItemProcessor<const Property>& processor) const {
  SkippingProcessor skipping(processor, removed_);
  composite_.ForEach(skipping);
}

bool PropertyRemovingUnitDecorator::Value::Find(const NameKey& name,
                                                ItemProcessor<const Property>& processor) const {
  if (SameName(name, removed_)) return false;
  return composite_.Find(name, processor);
}

PropertyIterator<const Property> PropertyRemovingUnitDecorator::Value::GetIterator() const {
  auto state = std::make_shared<IteratorState>(IteratorState{removed_, composite_.GetIterator()});
  // The first property may be the hidden one: for a, b with a removed, the iterator must start on
  // b.
  state->Skip();
  PropertyIterator<const Property> iterator;
  iterator.state = state;
  iterator.current = [](void* s) { return static_cast<IteratorState*>(s)->Current(); };
  iterator.next = [](void* s) {
    auto* self = static_cast<IteratorState*>(s);
    if (!self->Valid()) return;
    self->wrapped.next(self->wrapped.state.get());
    self->Skip();
  };
  iterator.valid = [](void* s) { return static_cast<IteratorState*>(s)->Valid(); };
  return iterator;
}

}  // namespace Por::View
