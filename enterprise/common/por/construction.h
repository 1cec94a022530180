// The building layer of the unit interfaces: containers take over the units handed to them, and
// properties and traits are set, added and removed.
#pragma once

#include <cstdint>
#include <memory>

#include "enterprise/common/por/modification.h"

namespace Por::Construction {

class NilValue : public Modification::NilValue {};

template <class T>
class ScalarValue : public Modification::ScalarValue<T> {};

template <class T>
class ComplexValue : public Modification::ComplexValue<T> {};

// The traits of a unit under construction.
class Traits : public Modification::Traits {
 public:
  // Takes the trait over and inserts it in order; a trait equal in name and value to one already
  // held is destroyed instead. A null trait raises the null-unit error.
  virtual void Add(std::unique_ptr<View::Trait> trait) = 0;
  // Destroys every trait of that name; returns how many.
  virtual uint32_t Remove(const NameKey& name) = 0;
};

class Unit : public Modification::Unit {
 public:
  using Modification::Unit::Accept;
  using Modification::Unit::Traits;
  // Calls the builder's Visit of this unit's kind exactly once with the buildable value.
  virtual void Accept(UnitBuilder& builder) = 0;
  virtual Construction::Traits& Traits() = 0;
};

// A property of a composite under construction; its value is always a Construction unit.
class Property : public Modification::Property {
 public:
  using Modification::Property::Value;
  Unit& Value() override = 0;
};

// The taking operations store the very unit handed in; a null unit raises the null-unit error.
class ArrayValue : public Modification::ArrayValue {
 public:
  using Modification::ArrayValue::At;
  using Modification::ArrayValue::Back;
  using Modification::ArrayValue::ForEach;
  using Modification::ArrayValue::Front;
  using Modification::ArrayValue::Insert;
  using Modification::ArrayValue::PushBack;
  using Modification::ArrayValue::PushFront;

  virtual void Insert(uint64_t index, std::unique_ptr<Unit> unit) = 0;
  virtual void Front(ItemProcessor<Unit>& processor) = 0;
  virtual void Back(ItemProcessor<Unit>& processor) = 0;
  virtual void PushBack(std::unique_ptr<Unit> unit) = 0;
  virtual void PushFront(std::unique_ptr<Unit> unit) = 0;
  virtual void At(uint64_t index, ItemProcessor<Unit>& processor) = 0;
  virtual void ForEach(ItemProcessor<Unit>& processor) = 0;
};

class CompositeValue : public Modification::CompositeValue {
 public:
  using Modification::CompositeValue::Find;
  using Modification::CompositeValue::ForEach;
  using Modification::CompositeValue::GetIterator;

  virtual void ForEach(ItemProcessor<Property>& processor) = 0;
  virtual bool Find(const NameKey& name, ItemProcessor<Property>& processor) = 0;
  // Takes the property over, replacing one of the same name. A null property raises the
  // null-unit error.
  virtual void Set(std::unique_ptr<Property> property) = 0;
  // Destroys the property of that name, if there is one.
  virtual void Remove(const NameKey& name) = 0;
  virtual PropertyIterator<Property> GetIterator() = 0;
};

// Visits a buildable value of each kind, in kind order. Values are borrowed for the call.
class UnitBuilder : private Common::NonCopyable {
 public:
  virtual ~UnitBuilder() = default;
  virtual void Visit(NilValue& value) = 0;
  virtual void Visit(ScalarValue<bool>& value) = 0;
  virtual void Visit(ScalarValue<unsigned char>& value) = 0;
  virtual void Visit(ScalarValue<signed char>& value) = 0;
  virtual void Visit(ScalarValue<unsigned short>& value) = 0;
  virtual void Visit(ScalarValue<short>& value) = 0;
  virtual void Visit(ScalarValue<unsigned int>& value) = 0;
  virtual void Visit(ScalarValue<int>& value) = 0;
  virtual void Visit(ScalarValue<unsigned long long>& value) = 0;
  virtual void Visit(ScalarValue<long long>& value) = 0;
  virtual void Visit(ScalarValue<double>& value) = 0;
  virtual void Visit(ComplexValue<BlobValue>& value) = 0;
  virtual void Visit(ComplexValue<GuidValue>& value) = 0;
  virtual void Visit(ComplexValue<StringValue>& value) = 0;
  virtual void Visit(ComplexValue<Common::Error>& value) = 0;
  virtual void Visit(ArrayValue& value) = 0;
  virtual void Visit(CompositeValue& value) = 0;
};

}  // namespace Por::Construction
