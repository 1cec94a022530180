// The three pair walks, each driven by item processors on the walk's stack.
#include "enterprise/common/por/pair_walks.h"

#include "enterprise/common/por/units_equal.h"

namespace Por::Util {
namespace {

// ---- arrays

class SecondArrayProcessor : public ItemProcessor<const View::Unit> {
 public:
  SecondArrayProcessor(const View::Unit& left, ArrayElementsWalker& walker)
      : left_(left), walker_(walker) {}
  // The return value only tells the array that the item was dealt with. The walker's wish to stop
  // travels in `result`, which the enclosing processor reads.
  bool Process(const View::Unit& right) override {
    result = walker_.Pair(left_, right);
    return true;
  }
  bool result = false;

 private:
  const View::Unit& left_;
  ArrayElementsWalker& walker_;
};

// Fetches the right element from inside the callback for the left one, because items are borrowed
// for the call: only while both callbacks are on the stack are both elements valid for Pair.
class FirstArrayProcessor : public ItemProcessor<const View::Unit> {
 public:
  FirstArrayProcessor(const View::ArrayValue& right, ArrayElementsWalker& walker)
      : right_(right), walker_(walker) {}
  bool Process(const View::Unit& left) override {
    SecondArrayProcessor second(left, walker_);
    right_.At(index, second);
    ++index;
    stop = second.result;
    return true;
  }
  // Index of the right element to fetch. It advances once per processed left element, so the
  // caller has to visit the left array from 0 upwards without gaps to keep the two in step.
  uint64_t index = 0;
  bool stop = false;

 private:
  const View::ArrayValue& right_;
  ArrayElementsWalker& walker_;
};

// Holds what the two sides share, so that WalkFrom can watch `stop` without knowing which overflow
// event is being sent.
class OverflowProcessor : public ItemProcessor<const View::Unit> {
 public:
  explicit OverflowProcessor(ArrayElementsWalker& walker) : walker_(walker) {}
  bool stop = false;

 protected:
  ArrayElementsWalker& walker_;
};

class LeftOverflowProcessor : public OverflowProcessor {
 public:
  using OverflowProcessor::OverflowProcessor;
  bool Process(const View::Unit& element) override {
    stop = walker_.LeftOverflow(element);
    return true;
  }
};

class RightOverflowProcessor : public OverflowProcessor {
 public:
  using OverflowProcessor::OverflowProcessor;
  bool Process(const View::Unit& element) override {
    stop = walker_.RightOverflow(element);
    return true;
  }
};

// Checks `stop` before each fetch, so nothing is sent after the walker has asked to stop. A start
// equal to the size sends nothing. The size is read once, so the array must keep its length during
// the walk.
void WalkFrom(const View::ArrayValue& array, uint64_t start, OverflowProcessor& processor) {
  const uint64_t size = array.Size();
  for (uint64_t i = start; i < size && !processor.stop; ++i) array.At(i, processor);
}

// ---- composites

class PairProcessor : public ItemProcessor<const View::Property> {
 public:
  PairProcessor(const View::Property& left, CompositePropertyWalker& walker)
      : left_(left), walker_(walker) {}
  bool Process(const View::Property& right) override {
    result = walker_.Pair(left_, right);
    return true;
  }
  bool result = false;

 private:
  const View::Property& left_;
  CompositePropertyWalker& walker_;
};

// Drives the left pass by looking up each left property's name in the right composite. Its answer
// goes two ways: the return value ends ForEach, and `stop` tells WalkCompositeProperties to skip
// the right pass.
class LeftPropertyProcessor : public ItemProcessor<const View::Property> {
 public:
  LeftPropertyProcessor(const View::CompositeValue& right, CompositePropertyWalker& walker)
      : right_(right), walker_(walker) {}
  bool Process(const View::Property& left) override {
    PairProcessor pair(left, walker_);
    // `pair.result` means something only when Find met the name; otherwise the property has no
    // partner. With left {a, b} and right {b, d}, a goes to LeftOverflow and b to Pair.
    stop = right_.Find(left.Name(), pair) ? pair.result : walker_.LeftOverflow(left);
    return stop;
  }
  bool stop = false;

 private:
  const View::CompositeValue& right_;
  CompositePropertyWalker& walker_;
};

// Find needs a processor even when only its return value, whether the name exists, is wanted.
class StubProcessor : public ItemProcessor<const View::Property> {
 public:
  bool Process(const View::Property&) override { return true; }
};

class RightPropertyOverflowProcessor : public ItemProcessor<const View::Property> {
 public:
  RightPropertyOverflowProcessor(const View::CompositeValue& left, CompositePropertyWalker& walker)
      : left_(left), walker_(walker) {}
  bool Process(const View::Property& right) override {
    StubProcessor stub;
    // A shared name was already reported as a pair by the left pass, so it is passed over here;
    // false lets the iteration go on.
    if (left_.Find(right.Name(), stub)) return false;
    return walker_.RightOverflow(right);
  }

 private:
  const View::CompositeValue& left_;
  CompositePropertyWalker& walker_;
};

// ---- traits

class RightTraitResolver : public ItemProcessor<const View::Trait> {
 public:
  // Three outcomes, because a bool could not tell "no equal trait found" from "paired, and the
  // walker wants more".
  enum State { kNone, kGoOn, kStop };

  RightTraitResolver(const View::Trait& left, UnitTraitsWalker& walker)
      : left_(left), walker_(walker) {}
  bool Process(const View::Trait& right) override {
    // A trait name may occur with several values, so an unequal one does not end the lookup. Left
    // x=2 against right x=1, x=2 passes over the first and pairs with the second.
    if (!UnitsEqual(left_.Value(), right.Value())) return false;
    state = walker_.Pair(left_, right) ? kStop : kGoOn;
    return true;
  }
  State state = kNone;

 private:
  const View::Trait& left_;
  UnitTraitsWalker& walker_;
};

class LeftTraitsProcessor : public ItemProcessor<const View::Trait> {
 public:
  LeftTraitsProcessor(const View::Traits& right, UnitTraitsWalker& walker)
      : right_(right), walker_(walker) {}
  bool Process(const View::Trait& left) override {
    RightTraitResolver resolver(left, walker_);
    // The outcome is read from the resolver's state, since being handed a trait of this name does
    // not yet mean that its value was equal.
    right_.Find(left.Name(), resolver);
    if (resolver.state == RightTraitResolver::kNone) {
      stop = walker_.LeftOverflow(left);
    } else {
      stop = resolver.state == RightTraitResolver::kStop;
    }
    return stop;
  }
  bool stop = false;

 private:
  const View::Traits& right_;
  UnitTraitsWalker& walker_;
};

// The lookup in the other direction. It has no walker, because the left pass has already reported
// the pairs and only the existence of an equal trait matters.
class LeftTraitResolver : public ItemProcessor<const View::Trait> {
 public:
  explicit LeftTraitResolver(const View::Trait& right) : right_(right) {}
  bool Process(const View::Trait& left) override {
    // Each candidate overwrites `found`, so returning true on a match has to end the lookup, or a
    // later unequal trait of the name would reset it.
    found = UnitsEqual(right_.Value(), left.Value());
    return found;
  }
  bool found = false;

 private:
  const View::Trait& right_;
};

class RightTraitsProcessor : public ItemProcessor<const View::Trait> {
 public:
  RightTraitsProcessor(const View::Traits& left, UnitTraitsWalker& walker)
      : left_(left), walker_(walker) {}
  bool Process(const View::Trait& right) override {
    LeftTraitResolver resolver(right);
    left_.Find(right.Name(), resolver);
    // An equal left trait exists, so the left pass has reported this one's value in a pair or
    // passed over it for an earlier equal one.
    if (resolver.found) return false;
    return walker_.RightOverflow(right);
  }

 private:
  const View::Traits& left_;
  UnitTraitsWalker& walker_;
};

}  // namespace

void WalkArrayElements(const View::ArrayValue& left, const View::ArrayValue& right,
                       ArrayElementsWalker& walker) {
  const uint64_t leftSize = left.Size();
  const uint64_t rightSize = right.Size();
  const uint64_t common = leftSize < rightSize ? leftSize : rightSize;
  FirstArrayProcessor first(right, walker);
  for (uint64_t i = 0; i < common; ++i) {
    left.At(i, first);
    // Leaves before the surplus is looked at, so a stop during the pairs also suppresses the
    // overflow events.
    if (first.stop) return;
  }
  // At most one side has a surplus. Sizes 2 and 5 give right overflow for indexes 2 to 4; equal
  // sizes take this branch too, but start at the end and send nothing.
  if (leftSize <= rightSize) {
    RightOverflowProcessor overflow(walker);
    WalkFrom(right, common, overflow);
  } else {
    LeftOverflowProcessor overflow(walker);
    WalkFrom(left, common, overflow);
  }
}

void WalkCompositeProperties(const View::CompositeValue& left, const View::CompositeValue& right,
                             CompositePropertyWalker& walker) {
  LeftPropertyProcessor leftPass(right, walker);
  left.ForEach(leftPass);
  // ForEach ending does not say why it ended. Without this check the right pass would send events
  // to a walker that had asked to stop.
  if (leftPass.stop) return;
  RightPropertyOverflowProcessor rightPass(left, walker);
  right.ForEach(rightPass);
}

// Looks only at the traits of the two units; their own values are not compared. The order is that
// of the composites: the whole left pass, then the right one.
void WalkUnitTraits(const View::Unit& left, const View::Unit& right, UnitTraitsWalker& walker) {
  LeftTraitsProcessor leftPass(right.Traits(), walker);
  left.Traits().ForEach(leftPass);
  if (leftPass.stop) return;
  RightTraitsProcessor rightPass(left.Traits(), walker);
  right.Traits().ForEach(rightPass);
}

}  // namespace Por::Util
