// Fuzz target of the unit decoder: arbitrary bytes must decode or raise the unit model's error,
// and whatever decodes must encode to bytes that decode and encode to the same bytes again.
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "core/common/error.h"
#include "enterprise/common/por/binary_data_provider.h"
#include "enterprise/common/por/in_memory_unit_factory.h"
#include "enterprise/common/por/unit_building_walker.h"

namespace {

const Por::Construction::UnitFactory& Factory() {
  static const auto factory = Por::Construction::CreateInMemoryUnitFactory();
  return *factory;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::unique_ptr<Por::Construction::Unit> unit;
  try {
    unit = Por::Util::BuildUnitFromBytes(data, size, Factory());
  } catch (const Common::Error&) {
    return 0;  // rejected input is the expected outcome for most bytes
  }
  if (!unit) return 0;
  Por::BlobValue first;
  Por::Util::UnitToBlob(*unit, first);
  const auto again = Por::Util::BlobToUnit(first, Factory());
  if (!again) std::abort();
  Por::BlobValue second;
  Por::Util::UnitToBlob(*again, second);
  if (second != first) std::abort();
  return 0;
}
