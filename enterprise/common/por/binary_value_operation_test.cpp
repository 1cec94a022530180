// Double dispatch: every pair of kinds reaches exactly one Apply with both typed values.
#include "enterprise/common/por/binary_value_operation.h"

#include <gtest/gtest.h>

#include <vector>

#include "enterprise/common/por/test_units.h"
#include "enterprise/common/por/value_type.h"

namespace Por {
namespace {

using namespace Testing;

// Checks that dispatching on two units calls Apply once, with both values in their static types.
// The first test runs all pairs of the units built here through a CellRecorder, and the second
// uses IntAssigner to write through a changeable left value. The units must stay in the order of
// the kind indices, from Nil at 0 to Composite at 16, because the first test compares a unit's
// position with its recorded kind.
std::vector<UnitPtr> OnePerKind() {
  const Construction::UnitFactory& f = Factory();
  std::vector<UnitPtr> units;
  units.push_back(f.CreateNil());
  units.push_back(f.CreateBoolean(true));
  units.push_back(f.CreateByte(1));
  units.push_back(f.CreateSByte(1));
  units.push_back(f.CreateWord(1));
  units.push_back(f.CreateSWord(1));
  units.push_back(f.CreateDWord(1));
  units.push_back(f.CreateSDWord(1));
  units.push_back(f.CreateQWord(1));
  units.push_back(f.CreateSQWord(1));
  units.push_back(f.CreateDouble(1));
  units.push_back(f.CreateBlob({1}));
  units.push_back(f.CreateGuid({}));
  units.push_back(f.CreateString(u"1"));
  units.push_back(f.CreateError(Common::NoError));
  units.push_back(f.CreateArray());
  units.push_back(f.CreateComposite());
  return units;
}

struct CellRecorder {
  int calls = 0;
  Util::ValueTypeIndex left = Util::ValueKind::None;
  Util::ValueTypeIndex right = Util::ValueKind::None;
  bool sameKindOverload = false;

  // Viable only when both sides have one static type, and then preferred as the more specialized
  // template; a mixed pair falls to the overload below.
  template <class V>
  void Apply(const V& l, const V& r) {
    Record(l, r, true);
  }
  template <class L, class R>
  void Apply(const L& l, const R& r) {
    Record(l, r, false);
  }

 private:
  template <class L, class R>
  void Record(const L&, const R&, bool same) {
    ++calls;
    left = Util::KindOfType<L>();
    right = Util::KindOfType<R>();
    sameKindOverload = same;
  }
};

TEST(BinaryValueOperationTest, EveryCellIsReachedOnce) {
  const std::vector<UnitPtr> units = OnePerKind();
  // Covers 17 by 17 kinds, 289 pairs, with a fresh recorder for each so that calls must be exactly
  // 1.
  for (uint32_t l = 0; l < units.size(); ++l) {
    for (uint32_t r = 0; r < units.size(); ++r) {
      CellRecorder op;
      Util::BinaryValueOperation::Dispatch(op, *units[l], *units[r]);
      EXPECT_EQ(op.calls, 1);
      EXPECT_EQ(op.left, l);
      EXPECT_EQ(op.right, r);
      EXPECT_EQ(op.sameKindOverload, l == r) << l << "," << r;
    }
  }
  // One unit may stand on both sides of a dispatch.
  CellRecorder self;
  Util::BinaryValueOperation::Dispatch(self, *units[0], *units[0]);
  EXPECT_EQ(self.calls, 1);
  EXPECT_TRUE(self.sameKindOverload);
}

// A changing left value meets the View value of the same kind in the same-kind overload.
struct IntAssigner {
  int sameKind = 0;
  int differing = 0;
  void Apply(Modification::ScalarValue<int>& l, const View::ScalarValue<int>& r) {
    ++sameKind;
    l.Set(r.Get());
  }
  // Needed even for pairs that do not occur at run time, since the resolvers instantiate Apply for
  // each combination of kinds.
  template <class L, class R>
  void Apply(L&, const R&) {
    ++differing;
  }
};

TEST(BinaryValueOperationTest, ModificationLeftUnits) {
  UnitPtr target = SDWord(1);
  IntAssigner op;
  Util::BinaryValueOperation::DispatchModification(op, *target, *SDWord(42));
  // The right side has another kind, so the general overload only counts the call and the target
  // keeps the 42 written before.
  Util::BinaryValueOperation::DispatchModification(op, *target, *DWord(5));
  EXPECT_EQ(op.sameKind, 1);
  EXPECT_EQ(op.differing, 1);
  EXPECT_EQ(Describe(*target), "Begin SDWord(42) End");
}

}  // namespace
}  // namespace Por
