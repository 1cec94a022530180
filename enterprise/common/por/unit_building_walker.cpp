// Decoding the canonical byte encoding: the byte reader drives an accumulator through the
// building walker.
#include "enterprise/common/por/unit_building_walker.h"

#include "enterprise/common/por/blob_walking_route.h"
#include "enterprise/common/por/unit_accumulator.h"

namespace Por::Util {
namespace {

class AccumulatorGauge : public NestingGauge {
 public:
  explicit AccumulatorGauge(const UnitAccumulator& accumulator) : accumulator_(accumulator) {}
  uint64_t Depth() const override { return accumulator_.Depth(); }

 private:
  const UnitAccumulator& accumulator_;
};

}  // namespace

std::unique_ptr<Construction::Unit> BuildUnitFromBytes(const uint8_t* data, uint64_t length,
                                                       const Construction::UnitFactory& factory) {
  UnitAccumulator accumulator(factory);
  UnitBuildingWalker walker(accumulator);
  const AccumulatorGauge gauge(accumulator);
  BlobWalkingRoute{data, length}.Follow(walker, gauge, kMaxDecodedNesting);
  return accumulator.GetUnit();
}

std::unique_ptr<Construction::Unit> BlobToUnit(const BlobValue& bytes,
                                               const Construction::UnitFactory& factory) {
  if (bytes.empty()) return nullptr;
  return BuildUnitFromBytes(bytes.data(), bytes.size(), factory);
}

}  // namespace Por::Util
