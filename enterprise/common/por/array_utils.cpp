// Array helpers, each one visitor on the caller's stack.
#include "enterprise/common/por/array_utils.h"

#include <utility>

#include "enterprise/common/por/units_equal.h"

namespace Por {
namespace {

// Answers questions about a unit whose kind is unknown by sending it a short-lived visitor. Accept
// calls back for the unit's kind, and the visitors defined here override just the array case, so
// another kind leaves the result field at its initial null, 0 or false. Index reads and searches
// add a second object, an item processor that the array calls with an element and that keeps the
// element's address or the verdict. The wrapper functions then return what the visitor holds.
class AddConstructionUnit : public Construction::NullVisitor {
 public:
  explicit AddConstructionUnit(std::unique_ptr<Construction::Unit> element)
      : element_(std::move(element)) {}
  using Construction::NullVisitor::Visit;
  // The Construction pointer selects the PushBack that takes the unit over, not the copying one.
  // After the move element_ is null, so one adder serves one Accept; if no array is visited,
  // element_ destroys the unit along with the adder.
  void Visit(Construction::ArrayValue& array) override { array.PushBack(std::move(element_)); }

 private:
  std::unique_ptr<Construction::Unit> element_;
};

template <class Unit>
class UnitResolver : public ItemProcessor<Unit> {
 public:
  bool Process(Unit& unit) override {
    // Keeps the address and makes no copy, so the result is good only while the array still holds
    // the element.
    result = &unit;
    return true;
  }
  Unit* result = nullptr;
};

class ConstArrayReader : public View::NullVisitor {
 public:
  explicit ConstArrayReader(uint64_t index) : index_(index) {}
  using View::NullVisitor::Visit;
  void Visit(const View::ArrayValue& array) override {
    UnitResolver<const View::Unit> resolver;
    array.At(index_, resolver);
    result = resolver.result;
  }
  const View::Unit* result = nullptr;

 private:
  uint64_t index_;
};

class ArrayReader : public Construction::NullVisitor {
 public:
  explicit ArrayReader(uint64_t index) : index_(index) {}
  using Construction::NullVisitor::Visit;
  void Visit(Construction::ArrayValue& array) override {
    UnitResolver<Construction::Unit> resolver;
    array.At(index_, resolver);
    result = resolver.result;
  }
  Construction::Unit* result = nullptr;

 private:
  uint64_t index_;
};

class ArrayMeter : public View::NullVisitor {
 public:
  using View::NullVisitor::Visit;
  void Visit(const View::ArrayValue& array) override { size = array.Size(); }
  uint64_t size = 0;
};

// Equal is UnitsEqual or ValuesEqual.
template <bool (*Equal)(const View::Unit&, const View::Unit&)>
class EqualUnitFinder : public ItemProcessor<const View::Unit> {
 public:
  explicit EqualUnitFinder(const View::Unit& sought) : sought_(sought) {}
  bool Process(const View::Unit& element) override {
    found = Equal(sought_, element);
    // Returning the verdict ends the array's ForEach at the first match, so a later element cannot
    // overwrite a true.
    return found;
  }
  bool found = false;

 private:
  const View::Unit& sought_;
};

template <bool (*Equal)(const View::Unit&, const View::Unit&)>
class ArrayInclusionChecker : public View::NullVisitor {
 public:
  explicit ArrayInclusionChecker(const View::Unit& sought) : sought_(sought) {}
  using View::NullVisitor::Visit;
  void Visit(const View::ArrayValue& array) override {
    EqualUnitFinder<Equal> finder(sought_);
    array.ForEach(finder);
    found = finder.found;
  }
  bool found = false;

 private:
  const View::Unit& sought_;
};

}  // namespace

void AddArrayElement(Construction::Unit& array, std::unique_ptr<Construction::Unit> element) {
  AddConstructionUnit adder(std::move(element));
  array.Accept(adder);
}

const View::Unit* GetConstArrayElement(const View::Unit& unit, uint64_t index) {
  // Two failures stay distinct: index 5 on a string gives null because no array is visited and the
  // index is never checked, while index 2 on a two-element array raises.
  ConstArrayReader reader(index);
  unit.Accept(reader);
  return reader.result;
}

Construction::Unit* GetArrayElement(Construction::Unit& unit, uint64_t index) {
  ArrayReader reader(index);
  unit.Accept(reader);
  return reader.result;
}

uint64_t GetArraySize(const View::Unit& unit) {
  // An empty array and a unit of another kind both give 0.
  ArrayMeter meter;
  unit.Accept(meter);
  return meter.size;
}

bool ArrayContainsUnit(const View::Unit& array, const View::Unit& unit) {
  ArrayInclusionChecker<Util::UnitsEqual> checker(unit);
  array.Accept(checker);
  return checker.found;
}

bool ArrayContainsValue(const View::Unit& array, const View::Unit& unit) {
  ArrayInclusionChecker<Util::ValuesEqual> checker(unit);
  array.Accept(checker);
  return checker.found;
}

void ForEachArrayElement(const View::Unit& unit, ItemProcessor<const View::Unit>& processor) {
  View::ForEachArrayElementVisitor visitor(processor);
  unit.Accept(visitor);
}

}  // namespace Por
