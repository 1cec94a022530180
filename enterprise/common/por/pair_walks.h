// Side-by-side walks over two arrays (by index), two composites (by name) and the traits of two
// units (by name and equal value), reporting pairs and unpartnered items to a walker.
#pragma once

#include "enterprise/common/por/view.h"

namespace Por::Util {

// Receivers of the pair walks; every event returns true to stop the walk. Items are borrowed for
// the call. Called synchronously on the walking thread.
class ArrayElementsWalker : private Common::NonCopyable {
 public:
  virtual ~ArrayElementsWalker() = default;
  virtual bool Pair(const View::Unit& left, const View::Unit& right) = 0;
  virtual bool LeftOverflow(const View::Unit& left) = 0;
  virtual bool RightOverflow(const View::Unit& right) = 0;
};

class CompositePropertyWalker : private Common::NonCopyable {
 public:
  virtual ~CompositePropertyWalker() = default;
  virtual bool Pair(const View::Property& left, const View::Property& right) = 0;
  virtual bool LeftOverflow(const View::Property& left) = 0;
  virtual bool RightOverflow(const View::Property& right) = 0;
};

class UnitTraitsWalker : private Common::NonCopyable {
 public:
  virtual ~UnitTraitsWalker() = default;
  virtual bool Pair(const View::Trait& left, const View::Trait& right) = 0;
  virtual bool LeftOverflow(const View::Trait& left) = 0;
  virtual bool RightOverflow(const View::Trait& right) = 0;
};

// Pairs elements of equal index, then the surplus of the longer array as its side's overflow.
void WalkArrayElements(const View::ArrayValue& left, const View::ArrayValue& right,
                       ArrayElementsWalker& walker);

// Left pass: each left property paired with the right one of its name, or left overflow. Right
// pass: each right property whose name the left lacks, as right overflow.
void WalkCompositeProperties(const View::CompositeValue& left, const View::CompositeValue& right,
                             CompositePropertyWalker& walker);

// Left pass: each left trait paired with the first right trait of its name and an equal value
// unit, or left overflow. Right pass: each right trait without an equal left partner.
void WalkUnitTraits(const View::Unit& left, const View::Unit& right, UnitTraitsWalker& walker);

}  // namespace Por::Util
