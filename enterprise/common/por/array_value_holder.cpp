// The in-memory array.
#include "enterprise/common/por/array_value_holder.h"

#include <utility>

#include "enterprise/common/por/copy_unit.h"
#include "enterprise/common/por/in_memory_unit_factory.h"
#include "enterprise/common/por/module_error.h"

namespace Por {
namespace {

// Holds the elements in a vector of owning pointers and checks the index or the unit before
// touching it, so a refused call leaves the vector as it was. Reads through all three interfaces
// end in Element, First, Last or a plain loop and differ in the type that the processor receives.
// Additions split by pointer type: View pointers pass through CopyOf, Construction pointers are
// moved in. Both refuse null, and the reads rely on that when they dereference.
constexpr char kSource[] = "enterprise/common/por/array_value_holder";

template <class Unit>
void CheckNotNull(const Unit* unit, const char* function, uint32_t line) {
  // The caller passes its own name and line, so the error names the public operation and not this
  // helper.
  if (!unit) {
    Detail::RaiseModuleError(ErrorCodes::NullUnit, Common::Msg::PorNullUnit,
                             Common::MakeLineTag(kSource, function, line));
  }
}

// A unit whose Accept visits no kind copies to nothing; the array must not store that.
std::unique_ptr<Construction::Unit> CopyOf(const View::Unit* unit, const char* function,
                                           uint32_t line) {
  CheckNotNull(unit, function, line);
  // The factory dies when this function returns, so the copy must not depend on it afterwards.
  auto factory = Construction::CreateInMemoryUnitFactory();
  std::unique_ptr<Construction::Unit> copy = Util::CopyUnit(*unit, *factory);
  CheckNotNull(copy.get(), function, line);
  return copy;
}

}  // namespace

ArrayValueHolder::~ArrayValueHolder() { Clear(); }

void ArrayValueHolder::CheckOutOfRange(uint64_t index, uint64_t limit) {
  // The limit is exclusive. Access to an element passes the size, an insertion the size plus 1:
  // with two elements, Insert accepts index 2, which appends, and refuses 3.
  if (index >= limit) {
    Detail::RaiseModuleError(ErrorCodes::OutOfRange, Common::Msg::PorOutOfRange,
                             Common::MakeLineTag(kSource, "CheckOutOfRange", 53));
  }
}

Construction::Unit& ArrayValueHolder::Element(uint64_t index) const {
  CheckOutOfRange(index, elements_.size());
  return *elements_[index];
}

// An empty array has no first or last slot to hand out.
Construction::Unit& ArrayValueHolder::First() const { return Element(0); }

Construction::Unit& ArrayValueHolder::Last() const {
  // With limit 0 even index 0 is refused, so back() is not reached on an empty vector, where it
  // would be undefined.
  CheckOutOfRange(0, elements_.size());
  return *elements_.back();
}

void ArrayValueHolder::Place(uint64_t index, std::unique_ptr<Construction::Unit> unit) {
  elements_.insert(elements_.begin() + static_cast<Sequence::difference_type>(index),
                   std::move(unit));
}

void ArrayValueHolder::Front(ItemProcessor<const View::Unit>& processor) const {
  processor.Process(First());
}

void ArrayValueHolder::Back(ItemProcessor<const View::Unit>& processor) const {
  processor.Process(Last());
}

void ArrayValueHolder::At(uint64_t index, ItemProcessor<const View::Unit>& processor) const {
  processor.Process(Element(index));
}

void ArrayValueHolder::ForEach(ItemProcessor<const View::Unit>& processor) const {
  // The processor must not add or remove elements of this array, since that would invalidate the
  // loop's iterators.
  for (const auto& element : elements_) {
    if (processor.Process(*element)) return;
  }
}

void ArrayValueHolder::Clear() {
  // Destroys the elements from first to last; the standard leaves that order open for vector's own
  // clear.
  for (auto& element : elements_) element.reset();
  elements_.clear();
}

void ArrayValueHolder::Insert(uint64_t index, std::unique_ptr<const View::Unit> unit) {
  CheckOutOfRange(index, elements_.size() + 1);
  // The copy is finished before Place changes the vector, so a failed copy leaves the array as it
  // was.
  Place(index, CopyOf(unit.get(), "Insert", __LINE__));
}

void ArrayValueHolder::Erase(uint64_t index) {
  CheckOutOfRange(index, elements_.size());
  // Moved out first, so the element's destructor runs on return, when the vector has already
  // closed the gap.
  std::unique_ptr<Construction::Unit> removed = std::move(elements_[index]);
  elements_.erase(elements_.begin() + static_cast<Sequence::difference_type>(index));
}

void ArrayValueHolder::Front(ItemProcessor<Modification::Unit>& processor) {
  processor.Process(First());
}

void ArrayValueHolder::Back(ItemProcessor<Modification::Unit>& processor) {
  processor.Process(Last());
}

void ArrayValueHolder::PushBack(std::unique_ptr<const View::Unit> unit) {
  elements_.push_back(CopyOf(unit.get(), "PushBack", __LINE__));
}

void ArrayValueHolder::PushFront(std::unique_ptr<const View::Unit> unit) {
  Place(0, CopyOf(unit.get(), "PushFront", __LINE__));
}

void ArrayValueHolder::PopBack() {
  if (elements_.empty()) return;
  std::unique_ptr<Construction::Unit> removed = std::move(elements_.back());
  elements_.pop_back();
}

void ArrayValueHolder::PopFront() {
  // Without this test Erase would raise on an empty array, where PopFront must do nothing.
  if (elements_.empty()) return;
  Erase(0);
}

void ArrayValueHolder::At(uint64_t index, ItemProcessor<Modification::Unit>& processor) {
  processor.Process(Element(index));
}

void ArrayValueHolder::ForEach(ItemProcessor<Modification::Unit>& processor) {
  for (auto& element : elements_) {
    if (processor.Process(*element)) return;
  }
}

void ArrayValueHolder::Insert(uint64_t index, std::unique_ptr<Construction::Unit> unit) {
  // The index is checked before the unit, so a bad index with a null unit gives the range error. A
  // refused unit is destroyed with the parameter and does not go back to the caller.
  CheckOutOfRange(index, elements_.size() + 1);
  CheckNotNull(unit.get(), "Insert", __LINE__);
  Place(index, std::move(unit));
}

void ArrayValueHolder::Front(ItemProcessor<Construction::Unit>& processor) {
  processor.Process(First());
}

void ArrayValueHolder::Back(ItemProcessor<Construction::Unit>& processor) {
  processor.Process(Last());
}

void ArrayValueHolder::PushBack(std::unique_ptr<Construction::Unit> unit) {
  CheckNotNull(unit.get(), "PushBack", __LINE__);
  elements_.push_back(std::move(unit));
}

void ArrayValueHolder::PushFront(std::unique_ptr<Construction::Unit> unit) {
  CheckNotNull(unit.get(), "PushFront", __LINE__);
  Place(0, std::move(unit));
}

void ArrayValueHolder::At(uint64_t index, ItemProcessor<Construction::Unit>& processor) {
  processor.Process(Element(index));
}

void ArrayValueHolder::ForEach(ItemProcessor<Construction::Unit>& processor) {
  for (auto& element : elements_) {
    if (processor.Process(*element)) return;
  }
}

}  // namespace Por
