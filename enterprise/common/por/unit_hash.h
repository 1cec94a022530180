// The unit hash: the MD5 digest of a unit's canonical byte encoding, computed as it is written.
#pragma once

#include <array>
#include <cstdint>

#include "core/common/md5.h"
#include "enterprise/common/por/binary_data_provider.h"

namespace Por::Util {

// Feeds what it consumes to one MD5 context. A local object of one hash computation.
class MD5HashConsumer : public BinaryDataConsumer {
 public:
  MD5HashConsumer();
  void Consume(const void* data, uint32_t length) override;
  // The digest of everything consumed, in MD5's byte order; uses the context up.
  std::array<uint8_t, 16> Digest();

 private:
  Common::Md5Context context_;
};

// The MD5 digest of the bytes UnitToBlob writes for the unit, without storing them. Errors of the
// walk pass through. Any thread, while nobody changes the unit.
std::array<uint8_t, 16> UnitHash(const View::Unit& unit);

}  // namespace Por::Util
