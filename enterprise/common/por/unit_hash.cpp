// The unit hash over the streamed encoding.
#include "enterprise/common/por/unit_hash.h"

namespace Por::Util {

MD5HashConsumer::MD5HashConsumer() { Common::Md5Init(context_); }

void MD5HashConsumer::Consume(const void* data, uint32_t length) {
  Common::Md5Update(context_, static_cast<const uint8_t*>(data), length);
}

std::array<uint8_t, 16> MD5HashConsumer::Digest() {
  std::array<uint8_t, 16> digest{};
  Common::Md5Final(context_, digest.data());
  return digest;
}

std::array<uint8_t, 16> UnitHash(const View::Unit& unit) {
  MD5HashConsumer consumer;
  BinaryDataProvider provider(consumer);
  WalkValueFirstGuide guide;
  WalkUnit(unit, guide, provider);
  return consumer.Digest();
}

}  // namespace Por::Util
