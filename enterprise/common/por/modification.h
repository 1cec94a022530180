// The changing layer of the unit interfaces: values set in place, array contents changed by
// storing copies, properties and elements reached for change. Traits are read-only here.
#pragma once

#include <cstdint>
#include <memory>

#include "enterprise/common/por/view.h"

namespace Por::Modification {

class NilValue : public View::NilValue {};

template <class T>
class ScalarValue : public View::ScalarValue<T> {
 public:
  virtual void Set(T value) = 0;
};

template <class T>
class ComplexValue : public View::ComplexValue<T> {
 public:
  // Replaces the value by a copy of the argument (an Error value shares the argument's chain).
  virtual void Set(const T& value) = 0;
};

// Inserts and pushes store deep copies: the unit handed in is destroyed when the call returns.
// Insert, Erase and At raise the out-of-range error for a bad index, Front and Back for an empty
// array, the copying operations the null-unit error for a null unit.
class ArrayValue : public View::ArrayValue {
 public:
  using View::ArrayValue::At;
  using View::ArrayValue::Back;
  using View::ArrayValue::ForEach;
  using View::ArrayValue::Front;

  // Destroys every element, first to last.
  virtual void Clear() = 0;
  // A copy of the unit before element[index]; index may equal the size (append).
  virtual void Insert(uint64_t index, std::unique_ptr<const View::Unit> unit) = 0;
  // Destroys element[index]; the following elements move down by one.
  virtual void Erase(uint64_t index) = 0;
  virtual void Front(ItemProcessor<Unit>& processor) = 0;
  virtual void Back(ItemProcessor<Unit>& processor) = 0;
  virtual void PushBack(std::unique_ptr<const View::Unit> unit) = 0;
  virtual void PushFront(std::unique_ptr<const View::Unit> unit) = 0;
  // Remove the last or first element; nothing on an empty array.
  virtual void PopBack() = 0;
  virtual void PopFront() = 0;
  virtual void At(uint64_t index, ItemProcessor<Unit>& processor) = 0;
  virtual void ForEach(ItemProcessor<Unit>& processor) = 0;
};

class CompositeValue : public View::CompositeValue {
 public:
  using View::CompositeValue::Find;
  using View::CompositeValue::ForEach;

  virtual void ForEach(ItemProcessor<Property>& processor) = 0;
  virtual bool Find(const NameKey& name, ItemProcessor<Property>& processor) = 0;
};

// A property whose value may be changed in place.
class Property : public View::Property {
 public:
  using View::Property::Value;
  virtual Unit& Value() = 0;
};

class Traits : public View::Traits {};

class Unit : public View::Unit {
 public:
  using View::Unit::Accept;
  // Calls the writer's Visit of this unit's kind exactly once with the changeable value.
  virtual void Accept(UnitWriter& writer) = 0;
};

// Visits a changeable value of each kind, in kind order. Values are borrowed for the call.
class UnitWriter : private Common::NonCopyable {
 public:
  virtual ~UnitWriter() = default;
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

}  // namespace Por::Modification
