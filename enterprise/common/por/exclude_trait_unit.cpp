// The trait sieve: the wrapped enumerations through a filter on the names.
#include "enterprise/common/por/exclude_trait_unit.h"

#include <cstring>

namespace Por::View {
namespace {

class FilteringTraitProcessor : public ItemProcessor<const Trait> {
 public:
  FilteringTraitProcessor(const NameKey& name, bool exclude, ItemProcessor<const Trait>& processor)
      : name_(name), exclude_(exclude), processor_(processor) {}

  bool Process(const Trait& trait) override {
    const bool same = std::strcmp(trait.Name().Text(), name_.Text()) == 0;
    if (same == exclude_) return false;  // sieved out; the enumeration goes on
    return processor_.Process(trait);
  }

 private:
  const NameKey& name_;
  bool exclude_;
  ItemProcessor<const Trait>& processor_;
};

}  // namespace

void SieveTraits::ForEach(ItemProcessor<const Trait>& processor) const {
  FilteringTraitProcessor filter(name_, exclude_, processor);
  traits_.ForEach(filter);
}

void SieveTraits::Find(const NameKey& name, ItemProcessor<const Trait>& processor) const {
  FilteringTraitProcessor filter(name_, exclude_, processor);
  traits_.Find(name, filter);
}

}  // namespace Por::View
