// One in-memory trait: a name and an owned value unit.
#pragma once

#include <memory>

#include "enterprise/common/por/construction.h"
#include "enterprise/common/por/unit_pool.h"

namespace Por {

// Owns its value unit, which is never null and never changed in place. Pooled memory.
class TraitHolder : public View::Trait, public Detail::Pooled {
 public:
  // Copies the name and takes the value over; a null value raises 0xfa000b.
  TraitHolder(const NameKey& name, std::unique_ptr<Construction::Unit> value);
  // The same, taking the name over.
  TraitHolder(NameKey&& name, std::unique_ptr<Construction::Unit> value);

  const NameKey& Name() const override { return name_; }
  const View::Unit& Value() const override { return *value_; }

 private:
  NameKey name_;
  std::unique_ptr<Construction::Unit> value_;
};

}  // namespace Por
