// One in-memory property: a name and an owned value unit.
#pragma once

#include <memory>
#include <utility>

#include "enterprise/common/por/construction.h"
#include "enterprise/common/por/object.h"
#include "enterprise/common/por/unit_pool.h"

namespace Por {

// Owns its value unit, which is never null and may be changed in place. Pooled memory.
class PropertyHolder : public Construction::Property, public Detail::Pooled {
 public:
  // Copies the name and takes the value over; a null value raises 0xfa000b.
  PropertyHolder(const NameKey& name, std::unique_ptr<Construction::Unit> value);
  // The same, taking the name over.
  PropertyHolder(NameKey&& name, std::unique_ptr<Construction::Unit> value);

  const NameKey& Name() const override { return name_; }
  const View::Unit& Value() const override { return *value_; }
  Construction::Unit& Value() override { return *value_; }

 private:
  NameKey name_;
  std::unique_ptr<Construction::Unit> value_;
};

// A property whose value unit lives inside it, made by decoding: one block for both instead of
// two. Behaves as a PropertyHolder holding an Object<H>; the value is changed in place.
template <class H>
class InlinePropertyHolder : public Construction::Property, public Detail::Pooled {
 public:
  template <class... Args>
  explicit InlinePropertyHolder(const NameKey& name, Args&&... args)
      : name_(name), value_(std::forward<Args>(args)...) {}

  const NameKey& Name() const override { return name_; }
  const View::Unit& Value() const override { return value_; }
  Construction::Unit& Value() override { return value_; }
  Object<H>& Unit() { return value_; }

 private:
  NameKey name_;
  Object<H> value_;
};

}  // namespace Por
