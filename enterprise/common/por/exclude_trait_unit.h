// Views of a unit that show its traits through a sieve by name, without copying the unit.
#pragma once

#include "enterprise/common/por/view.h"

namespace Por::View {

// A view that reads another unit's value. Borrows the unit, which must outlive the view; changes
// to it show through. Readable from any thread that may read the wrapped unit.
class DelegatingUnit : public Unit {
 public:
  explicit DelegatingUnit(const Unit& unit) : unit_(unit) {}
  ~DelegatingUnit() override {}
  void Accept(UnitReader& reader) const override { unit_.Accept(reader); }

 protected:
  const Unit& unit_;
};

// Shows the wrapped traits whose name differs from `name` (exclude) or equals it (otherwise);
// names compare by their texts. Borrows the traits; copies the name.
class SieveTraits : public Traits {
 public:
  SieveTraits(const Traits& traits, const NameKey& name, bool exclude)
      : traits_(traits), name_(name), exclude_(exclude) {}

  void ForEach(ItemProcessor<const Trait>& processor) const override;
  void Find(const NameKey& name, ItemProcessor<const Trait>& processor) const override;

 private:
  const Traits& traits_;
  NameKey name_;
  bool exclude_;
};

// The wrapped unit's value with its traits seen through a SieveTraits.
class SieveTraitsUnit : public DelegatingUnit {
 public:
  SieveTraitsUnit(const Unit& unit, const NameKey& name, bool exclude)
      : DelegatingUnit(unit), sieve_(unit.Traits(), name, exclude) {}
  const View::Traits& Traits() const override { return sieve_; }

 private:
  SieveTraits sieve_;
};

// The wrapped unit without its traits of one name.
class ExcludeTraitUnit : public SieveTraitsUnit {
 public:
  ExcludeTraitUnit(const Unit& unit, const NameKey& name) : SieveTraitsUnit(unit, name, true) {}
};

}  // namespace Por::View
