// The traits of an in-memory unit, ordered by name and, within a name, by value.
#pragma once

#include <memory>
#include <vector>

#include "enterprise/common/por/construction.h"
#include "enterprise/common/por/unit_pool.h"

namespace Por {

// Owns its traits. No sequence exists until the second trait, so a unit with one trait or none
// allocates nothing for them. Traits of one name are kept in Util::Less order of their values where
// that order decides; values that it cannot tell apart (NaN, or values that compare 0 without being
// equal) keep the order in which they were added. Only a trait equal in name and by UnitsEqual to
// one already held is dropped. Not locked: the owner serializes changes.
class TraitsHolder : public Construction::Traits {
 public:
  TraitsHolder() = default;
  // Inline, so that the many units without traits destroy theirs without a call.
  ~TraitsHolder() override {
    if (single_ || traits_) Clear();
  }

  void ForEach(ItemProcessor<const View::Trait>& processor) const override;
  void Find(const NameKey& name, ItemProcessor<const View::Trait>& processor) const override;
  void Add(std::unique_ptr<View::Trait> trait) override;
  uint32_t Remove(const NameKey& name) override;

 private:
  // Destroys every trait, in order.
  void Clear() noexcept;

  using Sequence = std::vector<std::unique_ptr<View::Trait>,
                               Detail::PoolAllocator<std::unique_ptr<View::Trait>>>;
  struct PooledSequence : Detail::Pooled {
    Sequence items;
  };

  // Most units carry no trait or one: a lone trait is held here, and only a second one makes the
  // sequence, which then holds them all. At most one of the two is set.
  std::unique_ptr<View::Trait> single_;
  std::unique_ptr<PooledSequence> traits_;
};

}  // namespace Por
