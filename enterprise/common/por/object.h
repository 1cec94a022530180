// The in-memory unit: a value holder and the unit's traits in one object.
#pragma once

#include <utility>

#include "enterprise/common/por/traits_holder.h"
#include "enterprise/common/por/unit_fwd.h"
#include "enterprise/common/por/unit_pool.h"

namespace Por {

// A unit whose value is the holder H; one instantiation per value kind. Owns the holder (and with
// it everything below) and the traits; the traits are destroyed first. Its memory comes from the
// thread's unit pool. Not locked.
template <class H>
class Object : public Construction::Unit, public Detail::Pooled {
 public:
  template <class... Args>
  explicit Object(Args&&... args) : holder_(std::forward<Args>(args)...) {}

  void Accept(View::UnitReader& reader) const override { reader.Visit(holder_); }
  const View::Traits& Traits() const override { return traits_; }
  void Accept(Modification::UnitWriter& writer) override { writer.Visit(holder_); }
  void Accept(Construction::UnitBuilder& builder) override { builder.Visit(holder_); }
  Construction::Traits& Traits() override { return traits_; }
  // The value, for the builders that made this unit and know its kind.
  H& Holder() { return holder_; }

 private:
  H holder_;
  TraitsHolder traits_;
};

}  // namespace Por
