// A view of a unit in which one property of its composite value is absent, without copying it.
#pragma once

#include "enterprise/common/por/view.h"

namespace Por::View {

// The wrapped unit with the property of one name hidden from its composite value; a value of
// another kind, and the traits, read exactly as the wrapped unit's. Borrows the unit, which must
// outlive the decorator and every iterator taken from it; changes to it show through. Copies the
// name. Readable from any thread that may read the wrapped unit.
class PropertyRemovingUnitDecorator : public Unit {
 public:
  PropertyRemovingUnitDecorator(const Unit& unit, const NameKey& name)
      : unit_(unit), removed_(name) {}

  void Accept(UnitReader& reader) const override;
  const View::Traits& Traits() const override { return unit_.Traits(); }

  // The filtered composite, handed to readers for the length of one Accept.
  class Value : public CompositeValue {
   public:
    Value(const CompositeValue& composite, const NameKey& removed)
        : composite_(composite), removed_(removed) {}

    void ForEach(ItemProcessor<const Property>& processor) const override;
    // False without looking for the removed name.
    bool Find(const NameKey& name, ItemProcessor<const Property>& processor) const override;
    PropertyIterator<const Property> GetIterator() const override;

   private:
    const CompositeValue& composite_;
    const NameKey& removed_;
  };

 private:
  const Unit& unit_;
  NameKey removed_;
};

}  // namespace Por::View
