// Fuzz target of the unit decoder: arbitrary bytes must decode or raise the unit model's error,
// and whatever decodes must encode to bytes that decode and encode to the same bytes again. The
// decoder's short road (reader straight into the accumulator, holders made directly) must agree
// with the long one (reader, building walker, gauge, a factory called for every unit).
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "core/common/error.h"
#include "enterprise/common/por/binary_data_provider.h"
#include "enterprise/common/por/blob_walking_route.h"
#include "enterprise/common/por/in_memory_unit_factory.h"
#include "enterprise/common/por/unit_accumulator.h"
#include "enterprise/common/por/unit_building_walker.h"

namespace {

const Por::Construction::UnitFactory& Factory() {
  static const auto factory = Por::Construction::CreateInMemoryUnitFactory();
  return *factory;
}

// Not the in-memory factory itself, so the accumulator calls it for every unit.
struct PlainFactory : Por::Construction::InMemoryUnitFactory {};

class AccumulatorGauge : public Por::Util::NestingGauge {
 public:
  explicit AccumulatorGauge(const Por::Util::UnitAccumulator& accumulator)
      : accumulator_(accumulator) {}
  uint64_t Depth() const override { return accumulator_.Depth(); }

 private:
  const Por::Util::UnitAccumulator& accumulator_;
};

// The long road's outcome: the encoding of what it decodes ("" for nothing), or the error code.
struct Outcome {
  bool raised = false;
  unsigned code = 0;
  bool decoded = false;
  Por::BlobValue bytes;
  bool operator==(const Outcome&) const = default;
};

Outcome LongRoad(const uint8_t* data, size_t size) {
  static const PlainFactory factory;
  Outcome outcome;
  try {
    Por::Util::UnitAccumulator accumulator(factory);
    Por::Util::UnitBuildingWalker walker(accumulator);
    const AccumulatorGauge gauge(accumulator);
    Por::Util::BlobWalkingRoute{data, size}.Follow(walker, gauge, Por::Util::kMaxDecodedNesting);
    if (auto unit = accumulator.GetUnit()) {
      outcome.decoded = true;
      Por::Util::UnitToBlob(*unit, outcome.bytes);
    }
  } catch (const Common::Error& error) {
    outcome.raised = true;
    outcome.code = error.GetCode();
  }
  return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::unique_ptr<Por::Construction::Unit> unit;
  Outcome shortRoad;
  try {
    unit = Por::Util::BuildUnitFromBytes(data, size, Factory());
  } catch (const Common::Error& error) {
    shortRoad.raised = true;
    shortRoad.code = error.GetCode();
  }
  if (unit) {
    shortRoad.decoded = true;
    Por::Util::UnitToBlob(*unit, shortRoad.bytes);
  }
  if (!(shortRoad == LongRoad(data, size))) std::abort();
  if (!unit) return 0;  // rejected input is the expected outcome for most bytes
  Por::BlobValue first;
  Por::Util::UnitToBlob(*unit, first);
  const auto again = Por::Util::BlobToUnit(first, Factory());
  if (!again) std::abort();
  Por::BlobValue second;
  Por::Util::UnitToBlob(*again, second);
  if (second != first) std::abort();
  return 0;
}
