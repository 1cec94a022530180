// The in-memory composite value: properties kept sorted by name, at most one per name.
#pragma once

#include <memory>
#include <vector>

#include "enterprise/common/por/construction.h"
#include "enterprise/common/por/unit_pool.h"

namespace Por {

// Owns its properties. Lookups are binary searches by strcmp of the names; every enumeration is
// in name order. Not locked: the owner serializes changes.
class CompositeValueHolder : public Construction::CompositeValue {
 public:
  using Sequence = std::vector<std::unique_ptr<Construction::Property>,
                               Detail::PoolAllocator<std::unique_ptr<Construction::Property>>>;

  // The state behind an iterator: an index into the live sequence, which it does not keep alive.
  template <class P>
  struct IteratorState {
    uint64_t index = 0;
    const Sequence& properties;
  };

  CompositeValueHolder() = default;
  ~CompositeValueHolder() override;

  void ForEach(ItemProcessor<const View::Property>& processor) const override;
  bool Find(const NameKey& name, ItemProcessor<const View::Property>& processor) const override;
  PropertyIterator<const View::Property> GetIterator() const override;
  void ForEach(ItemProcessor<Modification::Property>& processor) override;
  bool Find(const NameKey& name, ItemProcessor<Modification::Property>& processor) override;
  void ForEach(ItemProcessor<Construction::Property>& processor) override;
  bool Find(const NameKey& name, ItemProcessor<Construction::Property>& processor) override;
  void Set(std::unique_ptr<Construction::Property> property) override;
  void Remove(const NameKey& name) override;
  PropertyIterator<Construction::Property> GetIterator() override;

  // The property of that name, or null; what Find hands over, without the processor.
  Construction::Property* Lookup(const NameKey& name) const;

 private:
  Sequence properties_;
};

}  // namespace Por
