// The unit hash: the MD5 digest of a unit's canonical byte encoding, computed as it is written.
#pragma once

#include <array>
#include <cstdint>

#include "core/common/md5.h"
#include "enterprise/common/por/binary_data_provider.h"

namespace Por::Util {

// Feeds what it consumes to one MD5 digest. The first bytes wait in a buffer of its own, so that
// a short encoding (a key's, say) is hashed by one call when the digest is taken. A local object
// of one hash computation.
class MD5HashConsumer : public BinaryDataConsumer {
 public:
  MD5HashConsumer();
  static constexpr uint32_t kBufferBytes = 256;

  void Consume(const void* data, uint32_t length) override;
  // Where the next `count` bytes (at most kBufferBytes) may be written in place; Used says how
  // many were.
  uint8_t* Room(uint32_t count) {
    if (count > kBufferBytes - buffered_) Spill();
    return buffer_ + buffered_;
  }
  void Used(uint32_t count) { buffered_ += count; }
  // The digest of everything consumed, in MD5's byte order; uses the consumer up.
  std::array<uint8_t, 16> Digest();

 private:
  // Moves the buffer into the context, which is started on first use.
  void Spill();

  uint8_t buffer_[kBufferBytes];
  uint32_t buffered_ = 0;
  bool started_ = false;  // the context holds the bytes before the buffer's
  Common::Md5Context context_;
};

// The MD5 digest of the bytes UnitToBlob writes for the unit, without storing them. Errors of the
// walk pass through. Any thread, while nobody changes the unit.
std::array<uint8_t, 16> UnitHash(const View::Unit& unit);

}  // namespace Por::Util
