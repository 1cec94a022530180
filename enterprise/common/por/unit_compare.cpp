// Unit order on the double dispatch and the pair walks.
#include "enterprise/common/por/unit_compare.h"

#include <cstring>

#include "enterprise/common/por/binary_value_operation.h"
#include "enterprise/common/por/compare_errors.h"
#include "enterprise/common/por/pair_walks.h"
#include "enterprise/common/por/value_type.h"

namespace Por::Util {
namespace {

template <class T>
int32_t Order(const T& l, const T& r) {
  // Uses nothing but < and ==, so a value for which both are false falls through to 1. For -0.0
  // against 0.0 the second test holds and the result is 0.
  if (l < r) return -1;
  if (l == r) return 0;
  return 1;  // also every comparison with a NaN
}

// The library comparisons promise no more than a sign, while Less tests for exactly -1, so their
// results are brought to -1, 0 or 1 here.
int32_t Sign(int value) { return value < 0 ? -1 : (value > 0 ? 1 : 0); }

int32_t CompareBlobs(const BlobValue& l, const BlobValue& r) {
  const size_t common = l.size() < r.size() ? l.size() : r.size();
  // With an empty side memcmp is skipped, because data() may then be null. {01} against {01 00}
  // ties over the one shared byte, and the sizes 1 and 2 give -1.
  const int c = common ? std::memcmp(l.data(), r.data(), common) : 0;
  if (c != 0) return Sign(c);
  return Order(l.size(), r.size());
}

// The order of the canonical text forms.
int32_t CompareGuids(const GuidValue& l, const GuidValue& r) {
  // The numeric fields are compared as numbers: a memcmp over them would start at the low byte on
  // a little-endian machine and sort 0x100 before 0xff.
  if (l.data1 != r.data1) return Order(l.data1, r.data1);
  if (l.data2 != r.data2) return Order(l.data2, r.data2);
  if (l.data3 != r.data3) return Order(l.data3, r.data3);
  return Sign(std::memcmp(l.data4, r.data4, sizeof l.data4));
}

// Overload resolution picks the comparison: two scalars of one type T match the ScalarValue
// overload, while Byte against SByte cannot deduce a single T and falls to the generic pair at the
// end. The outcome stays in result, where CompareValues reads it.
class PerformValueCompare {
 public:
  int32_t result = 0;

  void Apply(const View::NilValue&, const View::NilValue&) { result = 0; }
  template <class T>
  void Apply(const View::ScalarValue<T>& l, const View::ScalarValue<T>& r) {
    result = Order(l.Get(), r.Get());
  }
  void Apply(const View::ComplexValue<BlobValue>& l, const View::ComplexValue<BlobValue>& r) {
    result = CompareBlobs(l.Get(), r.Get());
  }
  void Apply(const View::ComplexValue<GuidValue>& l, const View::ComplexValue<GuidValue>& r) {
    result = CompareGuids(l.Get(), r.Get());
  }
  // Code units as unsigned 16-bit numbers, not code points.
  void Apply(const View::ComplexValue<StringValue>& l, const View::ComplexValue<StringValue>& r) {
    // U+1F600 starts with the unit D83D and so sorts before U+FF21, although its code point is
    // larger.
    result = Sign(l.Get().compare(r.Get()));
  }
  void Apply(const View::ComplexValue<Common::Error>& l,
             const View::ComplexValue<Common::Error>& r) {
    result = CompareErrors(l.Get(), r.Get());
  }
  void Apply(const View::ArrayValue& l, const View::ArrayValue& r) { result = CompareArrays(l, r); }
  void Apply(const View::CompositeValue& l, const View::CompositeValue& r) {
    result = CompareComposites(l, r);
  }
  // Different kinds order by their kind numbers and are never equal.
  template <class L, class R>
  void Apply(const L& l, const R& r) {
    GetValueTypeIndexVisitor left, right;
    left.Visit(l);
    right.Visit(r);
    // There is no branch for equal indexes, so this relies on pairs of one kind being caught by
    // the overloads above.
    result = left.index < right.index ? -1 : 1;
  }
};

class ArrayComparisonWalker : public ArrayElementsWalker {
 public:
  bool Pair(const View::Unit& l, const View::Unit& r) override {
    result = Compare(l, r);
    // True ends the walk, so a later element cannot overwrite the first difference.
    return result != 0;
  }
  bool LeftOverflow(const View::Unit&) override {
    result = 1;
    return true;
  }
  bool RightOverflow(const View::Unit&) override {
    result = -1;
    return true;
  }
  int32_t result = 0;
};

// An empty text doubles as "no name yet", so a one-sided property with an empty name leaves no
// mark in the composite walk.
bool Recorded(const NameKey& name) { return name.Text()[0] != '\0'; }

// Names outrank values, so a value difference is only remembered while the walk looks for
// one-sided names. {a:2} against {a:1,b:0} first stores 1 for a, then records b on the right, and
// CompareComposites answers -1 from the names.
class CompositeComparisonWalker : public CompositePropertyWalker {
 public:
  bool Pair(const View::Property& l, const View::Property& r) override {
    if (Recorded(leftOnly) || Recorded(rightOnly)) return false;
    const int32_t c = Compare(l.Value(), r.Value());
    if (result == 0) result = c;
    // Goes on even after a difference, because a one-sided name further on still overrides it.
    return false;
  }
  bool LeftOverflow(const View::Property& l) override {
    if (Recorded(leftOnly)) return false;
    leftOnly = l.Name();
    return Recorded(rightOnly);
  }
  bool RightOverflow(const View::Property& r) override {
    if (Recorded(rightOnly)) return false;
    rightOnly = r.Name();
    return Recorded(leftOnly);
  }

  int32_t result = 0;
  NameKey leftOnly;
  NameKey rightOnly;
};

// Equal pairs leave no trace; what decides is one candidate per side, the first unmatched name
// with its least value. The candidates point into the compared units and must not outlive them.
class TraitsComparisonWalker : public UnitTraitsWalker {
 public:
  bool Pair(const View::Trait& l, const View::Trait& r) override {
    if (leftCandidate || rightCandidate) return false;
    result = Compare(l.Value(), r.Value());
    return result != 0;
  }
  bool LeftOverflow(const View::Trait& l) override {
    // A closed side has its final candidate, so the walk goes on just for the other side and stops
    // when both are closed.
    if (leftClosed) return rightClosed;
    if (Consider(l, leftCandidate, leftClosed)) return rightClosed;
    return false;
  }
  bool RightOverflow(const View::Trait& r) override {
    if (rightClosed) return leftClosed && rightClosed;
    if (Consider(r, rightCandidate, rightClosed)) return leftClosed && rightClosed;
    return false;
  }

  int32_t result = 0;
  bool leftClosed = false;
  bool rightClosed = false;
  const View::Trait* leftCandidate = nullptr;
  const View::Trait* rightCandidate = nullptr;

 private:
  // Keeps the least-valued trait of the first unmatched name; true once another name shows up.
  static bool Consider(const View::Trait& trait, const View::Trait*& candidate, bool& closed) {
    if (!candidate) {
      candidate = &trait;
      return false;
    }
    if (std::strcmp(trait.Name().Text(), candidate->Name().Text()) == 0) {
      // Traits may share a name, so unmatched t:3 followed by t:1 moves the candidate to t:1.
      if (Less(trait.Value(), candidate->Value())) candidate = &trait;
      return false;
    }
    closed = true;
    return true;
  }
};

}  // namespace

int32_t Compare(const View::Unit& a, const View::Unit& b) {
  // Without this shortcut a unit holding a NaN would differ from itself.
  if (&a == &b) return 0;
  return CompareValueAndTraits(a, b);
}

bool Less(const View::Unit& a, const View::Unit& b) {
  if (&a == &b) return false;
  return CompareValueAndTraits(a, b) == -1;
}

int32_t CompareValueAndTraits(const View::Unit& a, const View::Unit& b) {
  const int32_t c = CompareValues(a, b);
  return c != 0 ? c : CompareTraits(a, b);
}

int32_t CompareValues(const View::Unit& a, const View::Unit& b) {
  PerformValueCompare op;
  BinaryValueOperation::Dispatch(op, a, b);
  return op.result;
}

int32_t CompareTraits(const View::Unit& a, const View::Unit& b) {
  TraitsComparisonWalker walker;
  WalkUnitTraits(a, b, walker);
  // Names come before values: {x:1} against {y:0} is -1 by x < y, and the values 1 and 0 are
  // compared just when the names tie.
  if (walker.leftCandidate && walker.rightCandidate) {
    const int c =
        std::strcmp(walker.leftCandidate->Name().Text(), walker.rightCandidate->Name().Text());
    if (c != 0) return c < 0 ? -1 : 1;
    return Compare(walker.leftCandidate->Value(), walker.rightCandidate->Value());
  }
  if (walker.leftCandidate) return 1;
  if (walker.rightCandidate) return -1;
  return walker.result;
}

int32_t CompareArrays(const View::ArrayValue& a, const View::ArrayValue& b) {
  const uint64_t sizeA = a.Size();
  const uint64_t sizeB = b.Size();
  if (sizeA != sizeB) return sizeA < sizeB ? -1 : 1;
  ArrayComparisonWalker walker;
  WalkArrayElements(a, b, walker);
  return walker.result;
}

int32_t CompareComposites(const View::CompositeValue& a, const View::CompositeValue& b) {
  CompositeComparisonWalker walker;
  WalkCompositeProperties(a, b, walker);
  if (!Recorded(walker.leftOnly) && !Recorded(walker.rightOnly)) return walker.result;
  // A side without a recorded name contributes the empty text, which sorts first: {b:0} against
  // {a:0,b:0} compares "" with "a" and gives -1.
  return Sign(std::strcmp(walker.leftOnly.Text(), walker.rightOnly.Text()));
}

}  // namespace Por::Util
