// Unit equality on the double dispatch and the pair walks.
#include "enterprise/common/por/units_equal.h"

#include <cstring>

#include "enterprise/common/por/binary_value_operation.h"
#include "enterprise/common/por/compare_errors.h"
#include "enterprise/common/por/pair_walks.h"

namespace Por::Util {
namespace {

// Decides equality by recursion: UnitsEqual checks traits and then values, and containers lead
// back to UnitsEqual for each nested unit, so stack use grows with the depth of the tree. Traits
// are compared by inclusion in both directions, values by a dispatch on the pair of kinds. The
// processors and walkers report through a public flag and return true from their callbacks to end
// the walk at the first decisive item.
class TargetTraitsProcessor : public ItemProcessor<const View::Trait> {
 public:
  explicit TargetTraitsProcessor(const View::Unit& wanted) : wanted_(wanted) {}
  bool Process(const View::Trait& candidate) override {
    // Overwriting the flag is enough because a match ends the search; after a mismatch the next
    // trait of the same name gets its turn.
    equal = UnitsEqual(wanted_, candidate.Value());
    return equal;
  }
  bool equal = false;

 private:
  const View::Unit& wanted_;
};

class SourceTraitsIncludeProcessor : public ItemProcessor<const View::Trait> {
 public:
  explicit SourceTraitsIncludeProcessor(const View::Traits& target) : target_(target) {}
  bool Process(const View::Trait& trait) override {
    // A fresh finder for each source trait starts at false, so a name that the target lacks counts
    // as not found.
    TargetTraitsProcessor finder(trait.Value());
    target_.Find(trait.Name(), finder);
    found = finder.equal;
    // Stopping at the first miss is needed for the result too: a later trait that does match would
    // set the flag back to true.
    return !found;
  }
  // Starts true, so a unit without traits is included in every other.
  bool found = true;

 private:
  const View::Traits& target_;
};

class ValueComparator {
 public:
  explicit ValueComparator(bool& result) : result_(result) {}

  void Apply(const View::NilValue&, const View::NilValue&) { result_ = true; }
  template <class T>
  void Apply(const View::ScalarValue<T>& l, const View::ScalarValue<T>& r) {
    // Two doubles that are both NaN differ here, while 0.0 and -0.0 are equal.
    result_ = l.Get() == r.Get();
  }
  void Apply(const View::ComplexValue<BlobValue>& l, const View::ComplexValue<BlobValue>& r) {
    result_ = l.Get() == r.Get();
  }
  void Apply(const View::ComplexValue<GuidValue>& l, const View::ComplexValue<GuidValue>& r) {
    // Compares the bytes of the whole object, which relies on GuidValue having no padding.
    result_ = std::memcmp(&l.Get(), &r.Get(), sizeof(GuidValue)) == 0;
  }
  void Apply(const View::ComplexValue<StringValue>& l, const View::ComplexValue<StringValue>& r) {
    result_ = l.Get() == r.Get();
  }
  void Apply(const View::ComplexValue<Common::Error>& l,
             const View::ComplexValue<Common::Error>& r) {
    result_ = CompareErrors(l.Get(), r.Get()) == 0;
  }
  void Apply(const View::ArrayValue& l, const View::ArrayValue& r) { result_ = ArraysEqual(l, r); }
  void Apply(const View::CompositeValue& l, const View::CompositeValue& r) {
    result_ = CompositesEqual(l, r);
  }
  template <class L, class R>
  void Apply(const L&, const R&) {
    result_ = false;
  }

 private:
  bool& result_;
};

class ArrayEqualityChecker : public ArrayElementsWalker {
 public:
  bool Pair(const View::Unit& l, const View::Unit& r) override {
    equal = UnitsEqual(l, r);
    return !equal;
  }
  // An element without a partner settles the matter whatever its value is.
  bool LeftOverflow(const View::Unit&) override { return Unequal(); }
  bool RightOverflow(const View::Unit&) override { return Unequal(); }
  bool equal = true;

 private:
  bool Unequal() {
    equal = false;
    return true;
  }
};

class CompositeEqualityChecker : public CompositePropertyWalker {
 public:
  bool Pair(const View::Property& l, const View::Property& r) override {
    // Compares just the values, so it depends on the walk pairing properties by name.
    equal = UnitsEqual(l.Value(), r.Value());
    return !equal;
  }
  bool LeftOverflow(const View::Property&) override { return Unequal(); }
  bool RightOverflow(const View::Property&) override { return Unequal(); }
  bool equal = true;

 private:
  bool Unequal() {
    equal = false;
    return true;
  }
};

}  // namespace

bool UnitsEqual(const View::Unit& a, const View::Unit& b) {
  // Besides saving work, this makes a NaN unit equal to itself, which ValuesEqual alone would
  // deny.
  if (&a == &b) return true;
  return TraitsEqual(a, b) && ValuesEqual(a, b);
}

bool TraitsEqual(const View::Unit& a, const View::Unit& b) {
  // One direction is not enough: no traits are included in {t}, but not the reverse.
  return TraitsIncluded(a, b) && TraitsIncluded(b, a);
}

bool TraitsIncluded(const View::Unit& a, const View::Unit& b) {
  SourceTraitsIncludeProcessor processor(b.Traits());
  a.Traits().ForEach(processor);
  return processor.found;
}

bool ValuesEqual(const View::Unit& a, const View::Unit& b) {
  bool result = false;
  ValueComparator comparator(result);
  BinaryValueOperation::Dispatch(comparator, a, b);
  return result;
}

bool ArraysEqual(const View::ArrayValue& a, const View::ArrayValue& b) {
  ArrayEqualityChecker checker;
  WalkArrayElements(a, b, checker);
  return checker.equal;
}

bool CompositesEqual(const View::CompositeValue& a, const View::CompositeValue& b) {
  CompositeEqualityChecker checker;
  WalkCompositeProperties(a, b, checker);
  return checker.equal;
}

}  // namespace Por::Util
