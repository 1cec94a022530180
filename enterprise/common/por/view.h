// The read-only layer of the unit interfaces: values of the seventeen kinds, properties, traits,
// units and the reader that visits them. Every operation is const.
#pragma once

#include <cstdint>

#include "core/common/error.h"
#include "core/common/noncopyable.h"
#include "enterprise/common/por/item_processor.h"
#include "enterprise/common/por/name_key.h"
#include "enterprise/common/por/unit_fwd.h"

namespace Por::View {

// The value of a Nil unit.
class NilValue : private Common::NonCopyable {
 public:
  virtual ~NilValue() = default;
};

// The value of the ten scalar kinds (bool, unsigned char, signed char, unsigned short, short,
// unsigned int, int, unsigned long long, long long, double).
template <class T>
class ScalarValue : private Common::NonCopyable {
 public:
  virtual ~ScalarValue() = default;
  virtual T Get() const = 0;
};

// The value of Blob, Guid, String and Error units. The reference stays valid until the value is
// changed or destroyed.
template <class T>
class ComplexValue : private Common::NonCopyable {
 public:
  virtual ~ComplexValue() = default;
  virtual const T& Get() const = 0;
};

// An ordered sequence of units, indexed from 0. Units handed to processors are borrowed for the
// call. At raises the out-of-range error for an index at or past the end, Front and Back for an
// empty array.
class ArrayValue : private Common::NonCopyable {
 public:
  virtual ~ArrayValue() = default;
  virtual bool IsEmpty() const = 0;
  virtual uint64_t Size() const = 0;
  virtual void Front(ItemProcessor<const Unit>& processor) const = 0;
  virtual void Back(ItemProcessor<const Unit>& processor) const = 0;
  virtual void At(uint64_t index, ItemProcessor<const Unit>& processor) const = 0;
  // Each element from the first, until the processor returns true.
  virtual void ForEach(ItemProcessor<const Unit>& processor) const = 0;
};

// Units named by keys, at most one per name.
class CompositeValue : private Common::NonCopyable {
 public:
  virtual ~CompositeValue() = default;
  // Each property in the composite's order (by name in memory), until the processor returns true.
  virtual void ForEach(ItemProcessor<const Property>& processor) const = 0;
  // Hands the property of that name to the processor once and returns true; false without a call
  // when there is none.
  virtual bool Find(const NameKey& name, ItemProcessor<const Property>& processor) const = 0;
  virtual PropertyIterator<const Property> GetIterator() const = 0;
};

// A named unit inside a composite; it owns its value unit.
class Property : private Common::NonCopyable {
 public:
  virtual ~Property() = default;
  virtual const NameKey& Name() const = 0;
  virtual const Unit& Value() const = 0;
};

// A named unit attached to a unit; it owns its value unit, which is never changed in place.
class Trait : private Common::NonCopyable {
 public:
  virtual ~Trait() = default;
  virtual const NameKey& Name() const = 0;
  virtual const Unit& Value() const = 0;
};

// The traits of a unit, ordered by name; several traits may share a name.
class Traits : private Common::NonCopyable {
 public:
  virtual ~Traits() = default;
  // Each trait in order, until the processor returns true.
  virtual void ForEach(ItemProcessor<const Trait>& processor) const = 0;
  // Each trait of that name in order, until the processor returns true.
  virtual void Find(const NameKey& name, ItemProcessor<const Trait>& processor) const = 0;
};

// A unit: one value of one kind plus its traits. Never copied, only deep-copied. Units carry no
// locks: several threads may read one tree while nobody changes it.
class Unit : private Common::NonCopyable {
 public:
  virtual ~Unit() = default;
  // Calls the reader's Visit of this unit's kind exactly once with the value.
  virtual void Accept(UnitReader& reader) const = 0;
  virtual const View::Traits& Traits() const = 0;
};

// Visits a value of each kind, in kind order. Values are borrowed for the call.
class UnitReader : private Common::NonCopyable {
 public:
  virtual ~UnitReader() = default;
  virtual void Visit(const NilValue& value) = 0;
  virtual void Visit(const ScalarValue<bool>& value) = 0;
  virtual void Visit(const ScalarValue<unsigned char>& value) = 0;
  virtual void Visit(const ScalarValue<signed char>& value) = 0;
  virtual void Visit(const ScalarValue<unsigned short>& value) = 0;
  virtual void Visit(const ScalarValue<short>& value) = 0;
  virtual void Visit(const ScalarValue<unsigned int>& value) = 0;
  virtual void Visit(const ScalarValue<int>& value) = 0;
  virtual void Visit(const ScalarValue<unsigned long long>& value) = 0;
  virtual void Visit(const ScalarValue<long long>& value) = 0;
  virtual void Visit(const ScalarValue<double>& value) = 0;
  virtual void Visit(const ComplexValue<BlobValue>& value) = 0;
  virtual void Visit(const ComplexValue<GuidValue>& value) = 0;
  virtual void Visit(const ComplexValue<StringValue>& value) = 0;
  virtual void Visit(const ComplexValue<Common::Error>& value) = 0;
  virtual void Visit(const ArrayValue& value) = 0;
  virtual void Visit(const CompositeValue& value) = 0;
};

}  // namespace Por::View
