// Decoding the canonical byte encoding from a blob.
#include "enterprise/common/por/unit_building_walker.h"

namespace Por::Util {

// BuildUnitFromBytes lives with the byte reader, which feeds the accumulator without a walker.

std::unique_ptr<Construction::Unit> BlobToUnit(const BlobValue& bytes,
                                               const Construction::UnitFactory& factory) {
  if (bytes.empty()) return nullptr;
  return BuildUnitFromBytes(bytes.data(), bytes.size(), factory);
}

}  // namespace Por::Util
