// Array helpers over units that may or may not be arrays: append, read by index, count, search
// and enumerate without a visitor of the caller's own.
#pragma once

#include <cstdint>
#include <memory>

#include "enterprise/common/por/type_mismatch_visitors.h"

namespace Por {

// All functions run on the caller's thread and keep nothing between calls. Index errors are the
// array's own (0xfa000f); errors of processors and of the equality tests pass through.

// Appends the element (taken over) when the unit is an array; otherwise the element is destroyed
// and nothing changes.
void AddArrayElement(Construction::Unit& array, std::unique_ptr<Construction::Unit> element);
// The element at `index`, borrowed from the array; null when the unit is no array.
const View::Unit* GetConstArrayElement(const View::Unit& unit, uint64_t index);
Construction::Unit* GetArrayElement(Construction::Unit& unit, uint64_t index);
// The element count; 0 when the unit is no array.
uint64_t GetArraySize(const View::Unit& unit);
// Some element is UnitsEqual to `unit` (traits count); false when `array` is no array.
bool ArrayContainsUnit(const View::Unit& array, const View::Unit& unit);
// Some element has a value ValuesEqual to `unit`'s (traits ignored); false when no array.
bool ArrayContainsValue(const View::Unit& array, const View::Unit& unit);
// Hands the elements in index order to the processor until it returns true; a unit that is no
// array raises the type-mismatch error (expected array).
void ForEachArrayElement(const View::Unit& unit, ItemProcessor<const View::Unit>& processor);

namespace View {

// The array's ForEach with the caller's processor (borrowed); other kinds raise the type
// mismatch.
class ForEachArrayElementVisitor : public ArrayVisitor {
 public:
  explicit ForEachArrayElementVisitor(ItemProcessor<const Unit>& processor)
      : processor_(processor) {}
  using ArrayVisitor::Visit;
  void Visit(const ArrayValue& array) override { array.ForEach(processor_); }

 private:
  ItemProcessor<const Unit>& processor_;
};

}  // namespace View
}  // namespace Por
